// Operating-system error codes as the operator reads them: "{message} (os error {code})".
#pragma once

#include <string>

namespace base {

/// The system's own message for `code` (errno on POSIX, GetLastError() on Windows).
std::string os_error_message(int code);

/// "{message} (os error {code})", the form every OS error takes in reports.
std::string os_error_text(int code);

/// The calling thread's last OS error code (errno, or GetLastError()).
int last_os_error() noexcept;

/// Clears what last_write_error() reads; call it right before the C stream write or flush whose
/// failure is to be reported.
void clear_write_error() noexcept;

/// The OS error code behind the C stream write or flush that just failed on this thread, for
/// os_error_text: errno on POSIX. On Windows the C runtime's errno is a code of its own, so this
/// is the system error code the runtime kept beside it, or, when the runtime failed by itself
/// (a bad descriptor, say), the system code that matches its errno.
int last_write_error() noexcept;

}  // namespace base
