// Whether the driver is alive: a driver counts its watchdog on every cycle, so a watchdog that
// stands still means a driver that is stopped, frozen or absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "ulvlibsh/allocation.h"

namespace ulvlibsh {

/// How long the watchdog may stand still before its driver counts as not alive.
inline constexpr std::chrono::milliseconds ALIVE_WINDOW{2000};

/// What watching the watchdog found.
struct LibShLiveness {
    bool alive = false;                  // the watchdog changed within the window
    std::uint64_t changes = 0;           // changes seen while watching
    std::uint16_t first = 0;             // the watchdog's value when watching began
    std::uint16_t last = 0;              // its value when watching ended
    std::chrono::nanoseconds watched{};  // from the first read to the last
    /// Changes per second between the first and the last change seen, (changes - 1) divided by
    /// the time between them; needs two changes.
    std::optional<double> rate_hz;
};

/// The clock and the pause of a watch; tests give their own, so that no test waits on time.
struct LibShLivenessClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::nanoseconds)> sleep;  // empty: std::this_thread::sleep_for
};

/// How a watch goes.
struct LibShLivenessOptions {
    /// No change within this long from the start: not alive.
    std::chrono::nanoseconds window = ALIVE_WINDOW;
    /// After the first change, watching goes on this long to measure the rate; 0 ends the watch
    /// at the first change.
    std::chrono::nanoseconds measure = std::chrono::seconds(1);
    /// The pause between two reads: far shorter than a driver's cycle, and no shorter than the
    /// shortest sleep every platform keeps (a Windows sleep below 1 ms returns at once, and the
    /// watch would spin).
    std::chrono::nanoseconds poll = std::chrono::milliseconds(1);
};

/// Reads the watchdog `watchdog` (its first two bytes) every `poll` until it has changed and
/// `measure` has passed since, or until `window` has passed without a change. `stop_requested`
/// (when given) is read on every poll: true ends the watch and the result is empty. This is the
/// one definition of a live driver for every program on the table.
///
/// A change is a read that differs from the read before it (several counts of the driver between
/// two reads are one change), timed by the clock's reading taken right before that read. Both
/// ends are inclusive: the pause before an end is cut short so that a read is made right at it,
/// and a change that read sees counts, so a watchdog that first changes exactly `window` after
/// the start is alive. `stop_requested` is read before every read of the watchdog.
std::optional<LibShLiveness> watch_driver(const LibShItem& watchdog,
                                          const LibShLivenessOptions& options = {},
                                          const LibShStopRequested& stop_requested = {},
                                          const LibShLivenessClock& clock = {});

/// Reads a watchdog's value once (its first two bytes).
using LibShWatchdogRead = std::function<std::uint16_t()>;

/// The same watch, of a watchdog read through `read` instead of an item: for a program that
/// reaches the table through an interface of its own, and for its tests without a table.
std::optional<LibShLiveness> watch_driver(const LibShWatchdogRead& read,
                                          const LibShLivenessOptions& options = {},
                                          const LibShStopRequested& stop_requested = {},
                                          const LibShLivenessClock& clock = {});

}  // namespace ulvlibsh
