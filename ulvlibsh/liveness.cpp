/*
 * Polls a watchdog value and reports whether, and how fast, it changes. The item overload only
 * wraps its read in a function, so both share one loop: pause, ask for a stop, take the time,
 * read. The deadline is worked out anew on each pass, since the first change swaps the window for
 * the measuring time.
 */
#include "ulvlibsh/liveness.h"

#include <algorithm>
#include <thread>

namespace ulvlibsh {

std::optional<LibShLiveness> watch_driver(const LibShItem& watchdog,
                                          const LibShLivenessOptions& options,
                                          const LibShStopRequested& stop_requested,
                                          const LibShLivenessClock& clock) {
    // Capturing by reference is enough, as the watch ends before this call returns.
    return watch_driver([&watchdog] { return watchdog.read_u16(); }, options, stop_requested,
                        clock);
}

std::optional<LibShLiveness> watch_driver(const LibShWatchdogRead& read,
                                          const LibShLivenessOptions& options,
                                          const LibShStopRequested& stop_requested,
                                          const LibShLivenessClock& clock) {
    using Clock = std::chrono::steady_clock;
    const auto now = [&clock] { return clock.now ? clock.now() : Clock::now(); };
    const auto pause = [&clock](std::chrono::nanoseconds length) {
        if (clock.sleep) {
            clock.sleep(length);
        } else {
            std::this_thread::sleep_for(length);
        }
    };

    const auto stopped = [&stop_requested] { return stop_requested && stop_requested(); };

    if (stopped()) {
        return std::nullopt;
    }
    LibShLiveness seen;
    const Clock::time_point start = now();
    seen.first = read();
    seen.last = seen.first;
    Clock::time_point first_change{};
    Clock::time_point last_change{};
    Clock::time_point t = start;  // the time of the latest read
    for (;;) {
        // Until the first change the watch ends with the window, after it `measure` later.
        const Clock::time_point deadline =
            seen.changes == 0 ? start + options.window : first_change + options.measure;
        // Tested against the latest read's time, so a zero window still gets its one read and a
        // zero measure ends right after the first change.
        if (t >= deadline) {
            break;
        }
        // The last pause is cut short, so that the last read is made right at the deadline.
        pause(std::min(options.poll, std::chrono::nanoseconds(deadline - t)));
        if (stopped()) {
            return std::nullopt;
        }
        t = now();
        const std::uint16_t value = read();
        // Inequality, not order, so a wrap from 0xFFFF to 0 is a change too.
        if (value != seen.last) {
            seen.last = value;
            if (++seen.changes == 1) {
                first_change = t;
            }
            last_change = t;
        }
    }
    seen.alive = seen.changes > 0;
    seen.watched = t - start;
    // Two changes timed alike would divide by zero.
    if (seen.changes >= 2 && last_change > first_change) {
        const std::chrono::duration<double> between = last_change - first_change;
        // 101 changes from 10 ms to 1010 ms span 100 intervals in 1 s: 100 Hz.
        seen.rate_hz = static_cast<double>(seen.changes - 1) / between.count();
    }
    return seen;
}

}  // namespace ulvlibsh
