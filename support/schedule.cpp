/*
 * Turns slot numbers into steady-clock times, rounding each result once to a whole nanosecond.
 */
#include "support/schedule.h"

#include <cmath>

namespace support {

// `rate` must be positive: it is the divisor here and in due.
Schedule::Schedule(std::chrono::steady_clock::time_point start, double rate,
                   std::optional<std::uint64_t> count)
    : start_(start),
      rate_(rate),
      period_(std::chrono::nanoseconds(std::llround(1e9 / rate))),
      count_(count) {}

std::chrono::steady_clock::time_point Schedule::due(std::uint64_t k) const noexcept {
    return start_ + std::chrono::nanoseconds(std::llround(static_cast<double>(k) * 1e9 / rate_));
}

bool Schedule::late(std::uint64_t k, std::chrono::steady_clock::time_point at) const noexcept {
    // For a slot taken early the difference is negative, so it is not late.
    return at - due(k) >= period_;
}

}  // namespace support
