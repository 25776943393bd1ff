#include <cerrno>
#include <cstring>

#include "base/os_error.h"

namespace base {

std::string os_error_message(int code) {
    char buffer[256] = {};
    // The GNU strerror_r returns the message, which may or may not be in `buffer`.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return message != nullptr ? std::string(message) : std::string("Unknown error");
}

int last_os_error() noexcept {
    return errno;
}

void clear_write_error() noexcept {
    errno = 0;
}

int last_write_error() noexcept {
    return errno;
}

}  // namespace base
