// The Ctrl+C notification: the console's control events (Ctrl+C and the console's other stop
// requests) stop ending the process and are handed, one by one, to a handler on a thread of its
// own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"

namespace quimbrel {

/// Runs once per console control event, on the "ctrl-c" thread, one event after another.
using CtrlCHandler = std::function<void()>;

/// Installs `handler` for the console's control events, once per process. From then on every
/// event is counted and queued for the handler instead of ending the process, and a write to a
/// closed pipe fails as a write error instead of ending the process. Before installation the
/// console's default reaction stays. Fails with "Ctrl-C error: Unexpected system error" when the
/// system refuses the registration or the "ctrl-c" thread cannot be started, and for every call
/// after the first.
Result<> install_ctrlc_handler(CtrlCHandler handler);

/// Waits until the "ctrl-c" thread has finished the handler runs for the events it has taken.
/// The handler sets the stop flag before it logs; the entry calls this once the loop has seen the
/// flag, so that "exit" follows the handler's record and the process never ends in the middle
/// of it. Returns at once when no handler runs.
void wait_for_ctrlc_handler();

/// Makes a write to a closed pipe fail as a write error instead of ending the process. The
/// start-up code calls it first thing; installation does it too.
void ignore_broken_pipes() noexcept;

namespace detail {

/// Blocks until console control events have arrived; returns how many (at least one), or
/// nothing when the wait itself failed.
using CtrlCWait = std::function<std::optional<std::uint64_t>()>;

/// The error of a failed installation: "Ctrl-C error: Unexpected system error".
Error ctrlc_error();

/// Starts the detached "ctrl-c" thread: it waits with `wait` and runs `handler` once per event.
/// The runs for the events of one wait form one batch (see wait_for_ctrlc_handler). When a wait
/// fails, the thread ends through the fatal-error path with "Critical system error
/// while waiting for Ctrl-C"; the rest of the program goes on and later events stay unhandled.
Result<> start_ctrlc_thread(CtrlCWait wait, CtrlCHandler handler);

}  // namespace detail
}  // namespace quimbrel
