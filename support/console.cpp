/*
 * Decides from the environment whether colour is ruled out, and words the error of a failed write
 * to standard output. An unset TERM leaves colour allowed.
 */
#include "support/console.h"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/os_error.h"

namespace support {

bool colour_allowed() noexcept {
    if (std::getenv("NO_COLOR") != nullptr) {
        return false;
    }
    const char* term = std::getenv("TERM");
    return term == nullptr || std::string_view(term) != "dumb";
}

quimbrel::Error stdout_write_error(int error) {
    return quimbrel::Error(
        fmt::format("cannot write to standard output: {}", base::os_error_text(error)));
}

}  // namespace support
