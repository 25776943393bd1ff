// Giving the outputs back: what a sweep found in the analog outputs and the relay request
// before it wrote, put back whatever way the sweep ends, a forced end of the process included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/stop_deadline.h"
#include "tools/kmvcal/live/bench.h"
#include "tools/kmvcal/live/run_record.h"

namespace kmvcal {

/// Remembers the values of the outputs a sweep writes and of the relay request, and gives them
/// back when it goes: at the end of the run, after an error, while a fatal error unwinds the
/// program, and at a forced end after a stop request (see support::ForcedEndAction), from the
/// deadline's thread while the main thread is stuck. A table that only lost its name is still
/// the driver's and gets its values back through the mapping; a table that shrank or whose
/// records were renamed (see Bench::damaged) gets nothing, and the operator is told why and
/// what to do instead.
///
/// The sweep writes its set points through the guard (write_set_point), so that a give-back on
/// another thread is never followed by a write of the sweep.
class OutputGuard {
  public:
    /// Reads the present values of the outputs of the channels `bench` uses and of the relay
    /// request. `park`, when given, is what the outputs get at the end instead of their old
    /// values. `say` gets each line for the operator. `record`, when given, keeps the saved
    /// values durably from arm() until they were all given back. The bench and the record must
    /// outlive the guard.
    OutputGuard(Bench& bench, std::optional<std::int16_t> park,
                std::function<void(std::string_view)> say, RunRecord* record = nullptr);
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    /// Gives the values back, when the sweep has written and they were not given back yet.
    ~OutputGuard();

    /// From now on the guard gives the values back: call it right before the first write.
    /// With a record, the saved values (of the sweep's `channels`, in its order) are stored
    /// first; when that fails the guard stays unarmed and the error comes back: the sweep must
    /// not write. Later calls do nothing.
    quimbrel::Result<> arm(std::span<const std::size_t> channels = {});
    /// Writes `value` to every output in use, then 1 to the relay request, as one step that a
    /// give-back never cuts into. False, writing nothing, once the values were given back (on
    /// another thread at a forced end); the guard must be armed.
    bool write_set_point(std::int16_t value);
    /// Gives the values back now (once, whichever thread asks first): the outputs, then the
    /// relay request. Says what it wrote, or why it wrote nothing and what to do. Never throws.
    void give_back() noexcept;

    /// The values the outputs had when the guard was made, channel by channel.
    const std::vector<std::int16_t>& saved() const noexcept { return saved_; }
    /// The relay request's value when the guard was made.
    std::uint8_t saved_relay() const noexcept { return saved_relay_; }

  private:
    enum class State { unarmed, armed, given_back };

    /// The give-back of give_back() and of a forced end (`speak` false: the operator's output
    /// may be what the main thread is stuck on; the log gets the line instead).
    void finish(bool speak) noexcept;
    /// Under the lock: writes the values back, or nothing; the line that says which, and
    /// whether every value was written.
    std::pair<std::string, bool> write_back() const;
    // "KMVSH_AO_00 = 12, KMVSH_AO_01 = -3, KMVSH_KMVSetOutputRelay = 0"
    std::string values_text() const;

    Bench* bench_;
    std::optional<std::int16_t> park_;
    std::function<void(std::string_view)> say_;
    RunRecord* record_;
    std::vector<std::int16_t> saved_;
    std::uint8_t saved_relay_ = 0;

    // Held only while values are written to the table, never across the operator's output:
    // the forced end's thread may wait for it while the main thread is stuck elsewhere.
    std::mutex mutex_;
    State state_ = State::unarmed;
    // Made by arm(); goes after the give-back, outside the lock, since the forced end runs its
    // actions under a lock of its own.
    std::optional<support::ForcedEndAction> forced_end_;
};

}  // namespace kmvcal
