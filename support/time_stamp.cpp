/*
 * Turns a moment into ISO 8601 text in UTC, rounding it down to microseconds and then cutting the
 * fraction to the wanted length.
 */
#include "support/time_stamp.h"

#include <algorithm>

#include <fmt/format.h>

namespace support {

std::string utc_time_stamp(std::chrono::system_clock::time_point moment, int decimals) {
    using namespace std::chrono;
    // floor goes to the earlier microsecond and day even before 1970, so the time of day is never
    // negative: 1 µs before 1970 gives 1969-12-31T23:59:59.999999Z.
    const auto micros = floor<microseconds>(moment);
    const auto day = floor<days>(micros);
    const year_month_day date(day);
    const hh_mm_ss<microseconds> time(micros - day);
    std::string fraction = fmt::format("{:06}", time.subseconds().count());
    // Drops digits without rounding: 999999 at 3 decimals gives 999. At 0 the fraction is empty,
    // and its point is left out below.
    fraction.resize(static_cast<std::size_t>(std::clamp(decimals, 0, 6)));
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       fraction.empty() ? "" : ".", fraction);
}

}  // namespace support
