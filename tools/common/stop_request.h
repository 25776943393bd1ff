// How a tool on the table learns that it should stop: the platform's stop requests (signals,
// console control events) set one flag, which its loop reads.
#pragma once

#include <chrono>

namespace tools {

/// From now on a stop request (SIGINT or SIGTERM; on Windows any console control event) sets the
/// stop flag instead of ending the process. A request that the process was started to ignore
/// stays ignored, as for a background job that is not meant to see the terminal's Ctrl+C.
void catch_stop_requests();

/// True once a stop has been requested.
bool stop_requested() noexcept;

/// Sleeps until `deadline`, or less when a stop is requested meanwhile (it looks at the flag at
/// least every 20 ms). True when stopping.
bool sleep_until_stop(std::chrono::steady_clock::time_point deadline);

namespace detail {
/// Sets the stop flag: one lock-free atomic store, safe in a signal handler.
void request_stop() noexcept;
}  // namespace detail

}  // namespace tools
