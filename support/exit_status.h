// The exit statuses of the tools, one table for every program (see docs/design.md). The monitor
// keeps its own three: 0 after a stop, 1 after an error, 101 after a fatal error.
#pragma once

#include "support/stop.h"

namespace support {

/// How a tool ends. New statuses are added here, and to the table in docs/design.md and the
/// programs' manual pages.
enum class ExitStatus : int {
    success = 0,             // done
    error = 1,               // an error, with a one-line message on standard error
    usage = 2,               // bad options or arguments
    driver_not_alive = 3,    // the driver's watchdog stands still
    calibration_failed = 4,  // kmvcal: a channel is outside its tolerances
    fatal = 101,             // a fatal error, reported in one line on standard error
    interrupted = 130,       // stopped by SIGINT or Ctrl+C, as a shell shows 128 + 2
    terminated = 143,        // stopped by SIGTERM or another request to end, 128 + 15
};

/// The number the process ends with.
constexpr int code(ExitStatus status) noexcept {
    return static_cast<int>(status);
}

/// How a tool ends when a stop of `kind` ended its work: interrupted or terminated (success for
/// none).
constexpr ExitStatus stopped_status(StopKind kind) noexcept {
    switch (kind) {
        case StopKind::interrupt:
            return ExitStatus::interrupted;
        case StopKind::terminate:
            return ExitStatus::terminated;
        case StopKind::none:
            break;
    }
    return ExitStatus::success;
}

}  // namespace support
