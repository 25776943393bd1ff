// The local offset from the system's time-zone rules, with their daylight-saving rules for the
// moment asked about.
#include <cstdint>
#include <limits>

#include "base/support_win32.h"
#include "support/local_time.h"

namespace support {

std::optional<std::chrono::seconds> local_offset_at(std::chrono::sys_seconds at) noexcept {
    // FILETIME counts 100 ns intervals from 1601-01-01 UTC.
    constexpr std::int64_t SECONDS_1601_TO_1970 = 11'644'473'600;
    constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;
    const std::int64_t since_1601 = at.time_since_epoch().count() + SECONDS_1601_TO_1970;
    if (since_1601 < 0 ||
        since_1601 > std::numeric_limits<std::int64_t>::max() / TICKS_PER_SECOND) {
        return std::nullopt;
    }
    ULARGE_INTEGER utc_ticks{};
    utc_ticks.QuadPart = static_cast<ULONGLONG>(since_1601 * TICKS_PER_SECOND);
    const FILETIME utc_file{utc_ticks.LowPart, utc_ticks.HighPart};
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    FILETIME local_file{};
    // The time zone in effect, with its daylight-saving rules for that moment.
    if (!FileTimeToSystemTime(&utc_file, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !SystemTimeToFileTime(&local, &local_file)) {
        return std::nullopt;
    }
    ULARGE_INTEGER local_ticks{};
    local_ticks.LowPart = local_file.dwLowDateTime;
    local_ticks.HighPart = local_file.dwHighDateTime;
    const auto difference = static_cast<std::int64_t>(local_ticks.QuadPart) -
                            static_cast<std::int64_t>(utc_ticks.QuadPart);
    return std::chrono::seconds(difference / TICKS_PER_SECOND);
}

}  // namespace support
