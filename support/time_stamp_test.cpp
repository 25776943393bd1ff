/*
 * Checks that time stamps are cut, not rounded, and keep their leading zeros.
 */
#include "support/time_stamp.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(TimeStampTest, TimeStampsAreUtcCutToMicroseconds) {
    using namespace std::chrono;
    // A leap day: rounding its last nanosecond up would carry the stamp into 1 March.
    const sys_days day = 2024y / February / 29;
    EXPECT_EQ(utc_time_stamp(day), "2024-02-29T00:00:00.000000Z");
    EXPECT_EQ(utc_time_stamp(day + 23h + 59min + 59s + 999'999'999ns),
              "2024-02-29T23:59:59.999999Z");
    // One microsecond must be padded to six digits, or it would read as a tenth of a second.
    EXPECT_EQ(utc_time_stamp(sys_days(1970y / January / 1) + 1us), "1970-01-01T00:00:00.000001Z");
    // Milliseconds, as a calibration run stamps its start and end.
    EXPECT_EQ(utc_time_stamp(day + 23h + 59min + 59s + 999'999'999ns, 3),
              "2024-02-29T23:59:59.999Z");
}

}  // namespace
}  // namespace support
