// The promise that a stop takes effect: once a stop is requested, the program ends within a
// deadline even when its main thread is stuck in a system call (a write to a pipe that nobody
// reads, say) and never comes back to look at the stop flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace support {

/// How long the program has to end by itself after a stop request.
inline constexpr std::chrono::seconds STOP_DEADLINE{2};

/// Starts the clock at the first call; later calls do nothing, and nothing here ever waits. If
/// the process is still running STOP_DEADLINE later, it ends itself with status 0: it releases
/// the shared regions as a normal end would, logs one WARN record that says so, and exits
/// without flushing standard output and without waiting for any lock that the stuck thread may
/// hold.
void arm_stop_deadline() noexcept;

/// The tools' deadline: as arm_stop_deadline, but the forced end runs the ForcedEndAction
/// actions, releases the regions, says on standard error (when it takes the line at once) that
/// the program is ended now, and exits with the stop's status (support::stopped_status of
/// stop_kind(): 143 for SIGTERM, 130 for SIGINT, 129 for SIGHUP, ...). The "ctrl-c" thread of a
/// tool arms it at the first request (StopOptions::for_tools).
void arm_tool_stop_deadline() noexcept;

/// While it lives, `action` runs at the forced end, before the process ends (a tool gives its
/// outputs back there when its main thread is stuck). Actions run on the deadline's thread, the
/// latest registered first; each must be quick, never throw, and be safe to run beside the
/// stuck thread.
class ForcedEndAction {
  public:
    explicit ForcedEndAction(std::function<void()> action);
    ForcedEndAction(const ForcedEndAction&) = delete;
    ForcedEndAction& operator=(const ForcedEndAction&) = delete;
    ~ForcedEndAction();

  private:
    std::uint64_t id_;
};

namespace detail {
/// Runs the registered forced-end actions, the latest first (the forced end calls it).
void run_forced_end_actions() noexcept;

/// arm_stop_deadline with the deadline and the forced end given, for tests: `end` runs on a
/// thread of its own `deadline` after the first call.
void arm_stop_deadline(std::chrono::milliseconds deadline, std::function<void()> end) noexcept;

/// What the program does at its deadline: runs the forced-end actions, releases the regions,
/// logs, exits with status 0.
[[noreturn]] void end_now();

/// What a tool does at its deadline: runs the forced-end actions, releases the regions, says so
/// when standard error takes the line at once, and exits with `status`.
[[noreturn]] void end_tool_now(int status);
}  // namespace detail

}  // namespace support
