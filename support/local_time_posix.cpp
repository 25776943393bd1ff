/*
 * Has localtime_r break the moment down in the local zone and returns the offset it fills in,
 * daylight saving included.
 */
#include <ctime>

#include "support/local_time.h"

namespace support {

std::optional<std::chrono::seconds> local_offset_at(std::chrono::sys_seconds at) noexcept {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) {
        return std::nullopt;
    }
    return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace support
