// The exit statuses of the tools, one table for every program (see docs/design.md). The monitor
// keeps its own three: 0 after a stop, 1 after an error, 101 after a fatal error.
#pragma once

#include "support/stop.h"

namespace support {

/// How a tool ends. New statuses are added here, and to the table in docs/design.md and the
/// programs' manual pages.
enum class ExitStatus : int {
    success = 0,                  // done
    error = 1,                    // an error, with a one-line message on standard error
    usage = 2,                    // bad options or arguments
    driver_not_alive = 3,         // the driver's watchdog stands still
    calibration_failed = 4,       // kmvcal: a channel is outside its tolerances (FAIL)
    calibration_conditional = 5,  // kmvcal: no FAIL, but a verdict is conditional
    fatal = 101,                  // a fatal error, reported in one line on standard error
    hung_up = 129,                // stopped by SIGHUP (the terminal went away), 128 + 1
    interrupted = 130,            // stopped by SIGINT or Ctrl+C, as a shell shows 128 + 2
    quit = 131,                   // stopped by SIGQUIT, 128 + 3
    user1 = 138,                  // stopped by SIGUSR1, 128 + 10
    user2 = 140,                  // stopped by SIGUSR2, 128 + 12
    broken_pipe = 141,            // stopped by SIGPIPE, 128 + 13
    alarm = 142,                  // stopped by SIGALRM, 128 + 14
    terminated = 143,             // stopped by SIGTERM or another request to end, 128 + 15
};

/// The number the process ends with.
constexpr int code(ExitStatus status) noexcept {
    return static_cast<int>(status);
}

/// How a tool ends when a stop of `kind` ended its work: 128 + the signal's number, as a shell
/// shows it (success for none).
constexpr ExitStatus stopped_status(StopKind kind) noexcept {
    switch (kind) {
        case StopKind::interrupt:
            return ExitStatus::interrupted;
        case StopKind::terminate:
            return ExitStatus::terminated;
        case StopKind::hang_up:
            return ExitStatus::hung_up;
        case StopKind::quit:
            return ExitStatus::quit;
        case StopKind::user1:
            return ExitStatus::user1;
        case StopKind::user2:
            return ExitStatus::user2;
        case StopKind::alarm:
            return ExitStatus::alarm;
        case StopKind::broken_pipe:
            return ExitStatus::broken_pipe;
        case StopKind::none:
            break;
    }
    return ExitStatus::success;
}

}  // namespace support
