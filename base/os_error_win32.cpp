#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/support_win32.h"

namespace base {

std::string os_error_message(int code) {
    // The system's own text, in the user's language, as UTF-8.
    wchar_t buffer[1024] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(code), 0, buffer,
                                        static_cast<DWORD>(std::size(buffer)), nullptr);
    std::wstring_view text(buffer, length);
    // The texts end with a line break.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return fmt::format("Unknown error {}", code);
    }
    return win32::narrow(text);
}

int last_os_error() noexcept {
    return static_cast<int>(GetLastError());
}

void clear_write_error() noexcept {
    errno = 0;
    _doserrno = 0;
}

int last_write_error() noexcept {
    // A failed system call leaves its code here; a failure of the runtime's own leaves zero.
    if (const unsigned long system_code = _doserrno; system_code != 0) {
        return static_cast<int>(system_code);
    }
    switch (errno) {
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case EACCES:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_WRITE_FAULT;
    }
}

}  // namespace base
