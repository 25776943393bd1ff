// When a tool's loop runs: at a fixed rate, either in slots that are never skipped (a recording)
// or at a pace that starts again at once after a stall without making up for it (a redraw, a
// simulated driver cycle).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace support {

/// The slots of a recording: slot k is due at start + k / rate, computed from the start each
/// time so that rounding never accumulates. A slot taken a whole period or more after it was due
/// is late; it is taken all the same, never skipped.
class Schedule {
  public:
    /// `count` slots (none: without end) at `rate` per second from `start`.
    Schedule(std::chrono::steady_clock::time_point start, double rate,
             std::optional<std::uint64_t> count);

    /// The time slot `k` is due.
    std::chrono::steady_clock::time_point due(std::uint64_t k) const noexcept;
    /// True when slot `k` taken at `at` is late.
    bool late(std::uint64_t k, std::chrono::steady_clock::time_point at) const noexcept;
    /// True when slot `k` is past the last one.
    bool done(std::uint64_t k) const noexcept { return count_ && k >= *count_; }

  private:
    std::chrono::steady_clock::time_point start_;
    double rate_;
    std::chrono::nanoseconds period_;
    std::optional<std::uint64_t> count_;
};

/// A loop's pace: one run per period; after a stall the next run is due at once, with no burst
/// of runs to catch up.
class Pace {
  public:
    Pace(std::chrono::nanoseconds period, std::chrono::steady_clock::time_point start) noexcept
        : period_(period), next_(start) {}

    /// When the run after the one at `now` is due: a period after the last one, or `now` when
    /// that has passed.
    std::chrono::steady_clock::time_point next(std::chrono::steady_clock::time_point now) noexcept {
        next_ = next_ + period_ > now ? next_ + period_ : now;
        return next_;
    }

  private:
    std::chrono::nanoseconds period_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace support
