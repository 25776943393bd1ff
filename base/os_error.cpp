/*
 * Puts the system's message and its number into one text.
 */
#include "base/os_error.h"

#include <fmt/format.h>

namespace base {

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", os_error_message(code), code);
}

}  // namespace base
