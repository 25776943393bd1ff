#include "tools/kmvcal/commands/records_access.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/time_zone.h"

namespace kmvcal {
namespace {

// --since: a local date is its local midnight in UTC, summer or winter, east or west of
// Greenwich; a UTC time keeps its moment, given the milliseconds the records' stamps have, so
// that the texts compare as the moments do.
TEST(SinceStampTest, LocalMidnightAndUtcTimes) {
#ifdef _WIN32
    GTEST_SKIP() << "the time zone is set by TZ on POSIX systems only";
#else
    struct Case {
        const char* zone = "";  // POSIX rules: no time zone database needed
        const char* text = "";
        std::optional<std::string> stamp;  // empty: refused
    };
    const char* const berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
    const char* const new_york = "EST5EDT,M3.2.0,M11.1.0";
    const Case cases[] = {
        {berlin, "2026-12-01", "2026-11-30T23:00:00.000Z"},
        {berlin, "2026-07-01", "2026-06-30T22:00:00.000Z"},
        {new_york, "2026-12-01", "2026-12-01T05:00:00.000Z"},
        {"UTC0", "2026-12-01", "2026-12-01T00:00:00.000Z"},
        {berlin, "2026-12-01T08:00:00Z", "2026-12-01T08:00:00.000Z"},
        {berlin, "2026-12-01T08:00:00.5Z", "2026-12-01T08:00:00.500Z"},
        {berlin, "2026-12-01T08:00:00.123Z", "2026-12-01T08:00:00.123Z"},
        {berlin, "2026-02-30", std::nullopt},
        {berlin, "2026-12-01T25:00:00Z", std::nullopt},
        {berlin, "2026-12-01 08:00", std::nullopt},
        {berlin, "last week", std::nullopt},
        {berlin, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.text);
        const qtest::TimeZone zone(c.zone);
        const auto stamp = since_stamp(c.text);
        if (c.stamp) {
            ASSERT_TRUE(stamp) << stamp.error().text();
            EXPECT_EQ(*stamp, *c.stamp);
        } else {
            EXPECT_FALSE(stamp);
        }
    }
#endif
}

}  // namespace
}  // namespace kmvcal
