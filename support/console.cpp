#include "support/console.h"

#include <cstdlib>
#include <string_view>

namespace support {

bool colour_allowed() noexcept {
    if (std::getenv("NO_COLOR") != nullptr) {
        return false;
    }
    const char* term = std::getenv("TERM");
    return term == nullptr || std::string_view(term) != "dumb";
}

}  // namespace support
