/*
 * Checks slot times, lateness and pacing on made-up time points, so nothing here sleeps or reads
 * the real clock.
 */
#include "support/schedule.h"

#include <gtest/gtest.h>

namespace support {
namespace {

using namespace std::chrono_literals;

TEST(ScheduleTest, SlotsAreDueFromTheStartAndLateOnlyAWholePeriodOn) {
    const std::chrono::steady_clock::time_point start{};
    const Schedule schedule(start, 1000.0, 3);
    EXPECT_EQ(schedule.due(0), start);
    EXPECT_EQ(schedule.due(2), start + 2ms);
    // Slot 1 is due at 1 ms and the period is 1 ms, so lateness begins at exactly 2 ms.
    EXPECT_FALSE(schedule.late(1, start + 1ms + 999us));
    EXPECT_TRUE(schedule.late(1, start + 2ms));
    EXPECT_FALSE(schedule.done(2));
    EXPECT_TRUE(schedule.done(3));
    // A rate that is no whole number of nanoseconds never drifts: slot k is k / rate on.
    const Schedule third(start, 3.0, std::nullopt);
    // Adding up a period rounded to 333333333 ns three million times would end 1 ms short.
    EXPECT_EQ(third.due(3'000'000), start + 1'000'000s);
    EXPECT_FALSE(third.done(1'000'000'000));
}

TEST(PaceTest, OnePeriodAfterTheLastRunAndAtOnceAfterAStall) {
    const std::chrono::steady_clock::time_point start{};
    Pace pace(10ms, start);
    EXPECT_EQ(pace.next(start + 1ms), start + 10ms);
    EXPECT_EQ(pace.next(start + 12ms), start + 20ms) << "a late run keeps the pace";
    EXPECT_EQ(pace.next(start + 55ms), start + 55ms) << "after a stall: at once";
    // The stall moved the stored time to 55 ms, so one period is added to that.
    EXPECT_EQ(pace.next(start + 55ms), start + 65ms) << "and no burst to catch up";
}

}  // namespace
}  // namespace support
