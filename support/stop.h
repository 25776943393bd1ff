// Stop requests: the platform's requests to stop (signals on POSIX, console control events on
// Windows) stop ending the process. Each one sets the process's stop flag and remembers how the
// first came; a program that wants to act on each request at once also gets a handler, run once
// per request on a thread of its own, "ctrl-c". Every program installs this once, first thing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"

namespace support {

/// How a stop was requested: an interrupt (SIGINT, Ctrl+C), a request to terminate (SIGTERM; on
/// Windows Ctrl+Break, closing the console, logging off, shutting down), or on POSIX another
/// signal whose default action ends the process: the terminal went away (SIGHUP), SIGQUIT,
/// SIGUSR1, SIGUSR2, SIGALRM, a write to a closed pipe (SIGPIPE). `none` before any request.
enum class StopKind : std::uint8_t {
    none,
    interrupt,
    terminate,
    hang_up,
    quit,
    user1,
    user2,
    alarm,
    broken_pipe,
};

/// How a stop of `kind` is named in messages: "Ctrl+C", "a request to terminate", "SIGHUP (the
/// terminal went away)", "SIGQUIT", ...
const char* stop_kind_text(StopKind kind) noexcept;

/// Runs once per stop request, on the "ctrl-c" thread, one request after another.
using StopHandler = std::function<void()>;

/// Which requests a program takes, and what runs for each.
struct StopOptions {
    /// Run on the "ctrl-c" thread once per request, after the flag is set; none: the program
    /// only reads the flag, and no thread is started.
    StopHandler handler;
    /// POSIX: SIGHUP (the terminal went away) is a request to terminate too; otherwise it keeps
    /// its default action. (Windows: closing the console is always a request.)
    bool hang_up = false;
    /// POSIX: a signal the process was started with ignored stays ignored, as for a background
    /// job that is not meant to see the terminal's Ctrl+C, or a run under nohup.
    bool keep_ignored = false;
    /// POSIX: every signal whose default action ends the process and that can be caught is a
    /// request of its own kind: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM and
    /// SIGPIPE (the write that met the closed pipe still fails with EPIPE). Otherwise only
    /// SIGINT and SIGTERM (and SIGHUP with `hang_up`, as a request to terminate) are.
    bool every_ending_signal = false;

    /// A tool's requests: every ending signal is one, of its own kind, and a signal the tool was
    /// started to ignore stays ignored. The first request arms the tool's stop deadline
    /// (support::arm_tool_stop_deadline): if the tool has not ended STOP_DEADLINE later, it is
    /// ended with the stop's status.
    static StopOptions for_tools();
};

/// The stop a signal asks for on POSIX when every ending signal is taken: SIGINT an interrupt,
/// SIGTERM a request to terminate, SIGHUP a hang-up, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM and
/// SIGPIPE their own kinds; none for any other signal.
StopKind stop_kind_of_signal(int signal) noexcept;

/// Installs the handling of stop requests, once per process. From then on every request sets
/// the stop flag instead of ending the process, and a write to a closed pipe fails as a write
/// error instead of ending the process. Fails with "Ctrl-C error: Unexpected system error" when
/// the system refuses the registration or the "ctrl-c" thread cannot be started, and for every
/// call after the first.
quimbrel::Result<> catch_stop_requests(StopOptions options);

/// True once a stop has been requested.
bool stop_requested() noexcept;

/// How the first stop was requested.
StopKind stop_kind() noexcept;

/// Sleeps until `deadline`, or less when a stop is requested meanwhile (it looks at the flag at
/// least every 20 ms). True when stopping.
bool sleep_until_stop(std::chrono::steady_clock::time_point deadline);

/// Waits until the "ctrl-c" thread has finished the handler runs for the requests it has taken.
/// The monitor calls it once its loop has seen the flag, so that its "exit" record follows the
/// handler's and the process never ends in the middle of it. Returns at once when no handler
/// runs.
void wait_for_stop_handler();

/// Makes a write to a closed pipe fail as a write error instead of ending the process. The
/// start-up code calls it first thing; installation does it too.
void ignore_broken_pipes() noexcept;

namespace detail {

/// Sets the stop flag and, for the first request, its kind: lock-free atomic stores, safe in a
/// signal handler.
void request_stop(StopKind kind) noexcept;

/// Blocks until requests have arrived; returns how many (at least one), or nothing when the
/// wait itself failed.
using StopWait = std::function<std::optional<std::uint64_t>()>;

/// The error of a failed installation: "Ctrl-C error: Unexpected system error".
quimbrel::Error stop_error();

/// Starts the detached "ctrl-c" thread: it waits with `wait` and runs `handler` once per
/// request. The runs for the requests of one wait form one batch (see wait_for_stop_handler).
/// When a wait fails, the thread ends through the fatal-error path with "Critical system error
/// while waiting for Ctrl-C"; the rest of the program goes on and later requests only set the
/// flag.
quimbrel::Result<> start_stop_thread(StopWait wait, StopHandler handler);

}  // namespace detail
}  // namespace support
