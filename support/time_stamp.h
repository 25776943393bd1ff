// Moments as the tools write them: ISO 8601 in UTC.
#pragma once

#include <chrono>
#include <string>

namespace support {

/// "2026-12-23T20:41:07.123456Z": the moment in UTC, cut to `decimals` places of a second (3 for
/// milliseconds, 6 for microseconds).
std::string utc_time_stamp(std::chrono::system_clock::time_point moment, int decimals = 6);

}  // namespace support
