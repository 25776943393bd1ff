#include "tools/ulvsh/inspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ulvlibsh/testing/table_fixture.h"

namespace ulvsh {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ulvlibsh::testing::TempTable;

std::vector<std::string> names_of(const Items& items) {
    std::vector<std::string> names;
    for (const ulvlibsh::LibShItem* item : items) {
        names.emplace_back(item->raw().name_text());
    }
    return names;
}

TEST(SelectTest, PatternsChooseRecordsInTableOrderAndAMissOnesNamed) {
    const TempTable table("AI_01=W\nAI_00=W\nAO_00=W\nX=B\n", "AI_00=D\n");
    const ulvlibsh::LibShTable attached = ulvlibsh::LibShTable::attach(table.settings());
    EXPECT_EQ(names_of(*select(attached, {})).size(), 5u);
    EXPECT_THAT(names_of(*select(attached, {"KMVSH_X", "*AI_0?"})),
                ::testing::ElementsAre("KMVSH_AI_01", "KMVSH_AI_00", "KMVSH_X", "MEMSH_AI_00"));

    const auto typo = select(attached, {"KMVSH_AI_0"});
    ASSERT_FALSE(typo);
    EXPECT_THAT(typo.error().text(), HasSubstr("closest: KMVSH_AI_01, KMVSH_AI_00"));
    const auto none = select(attached, {"*", "Z*"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no variable matches \"Z*\"");
}

// Of two records named alike, get and set reach the later, as the name map does.
TEST(PlanWritesTest, ADuplicateNameReachesTheLaterRecordAndBadPairsPlanNothing) {
    const TempTable table("A=W\nA=B\nT=$\n", "");
    const ulvlibsh::LibShTable attached = ulvlibsh::LibShTable::attach(table.settings());
    EXPECT_EQ(records_named(attached, "KMVSH_A"), 2u);

    const std::vector<std::string> pairs = {"KMVSH_A", "200", "KMVSH_T", "hi"};
    const auto writes = plan_writes(attached, pairs, false);
    ASSERT_TRUE(writes) << writes.error().text();
    ASSERT_EQ(writes->size(), 2u);
    EXPECT_EQ((*writes)[0].item->index(), 1u);
    make_writes(*writes);
    EXPECT_EQ(attached.items()[1].read_u8(), 200);
    EXPECT_EQ(attached.items()[0].read_u16(), 0);
    EXPECT_EQ(value_text(attached.items()[2], false), "hi");

    const std::vector<std::string> bad = {"KMVSH_T", "ok", "KMVSH_A", "-1"};
    const auto refused = plan_writes(attached, bad, false);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text(), HasSubstr("KMVSH_A -1: "));
}

TEST(WatchViewTest, MarksExactlyTheValuesThatChangedSinceTheLastFrame) {
    const TempTable table("A=W\nB=W\n", "");
    const ulvlibsh::LibShTable attached = ulvlibsh::LibShTable::attach(table.settings());
    WatchView view(*select(attached, {}), {false, false}, false);
    const std::string first = view.frame("t");
    EXPECT_EQ(first, "t\nindex\tname\ttype\tvalue\t\n0\tKMVSH_A\tW\t0\t\n1\tKMVSH_B\tW\t0\t\n\n");
    attached.items()[1].write_short(5);
    EXPECT_THAT(view.frame("t"), HasSubstr("1\tKMVSH_B\tW\t5\t*\n"));
    EXPECT_THAT(view.frame("t"), HasSubstr("1\tKMVSH_B\tW\t5\t\n"));  // unchanged since

    WatchView coloured(*select(attached, {"KMVSH_A"}), {false, true}, true);
    EXPECT_THAT(coloured.frame("t"), ::testing::StartsWith("\x1b[H\x1b[2Jt\x1b[K\n"));
    attached.items()[0].write_short(-1);
    const std::string next = coloured.frame("t");
    EXPECT_THAT(next, ::testing::StartsWith("\x1b[Ht\x1b[K\n"));
    EXPECT_THAT(next, HasSubstr("\x1b[1;33m    0  KMVSH_A  W     -1\x1b[0m\x1b[K\n"));
    EXPECT_THAT(next, ::testing::EndsWith("\x1b[J"));
}

TEST(ScheduleTest, SlotsAreDueFromTheStartAndLateOnlyAWholePeriodOn) {
    const std::chrono::steady_clock::time_point start{};
    const Schedule schedule(start, 1000.0, 3);
    EXPECT_EQ(schedule.due(0), start);
    EXPECT_EQ(schedule.due(2), start + 2ms);
    EXPECT_FALSE(schedule.late(1, start + 1ms + 999us));
    EXPECT_TRUE(schedule.late(1, start + 2ms));
    EXPECT_FALSE(schedule.done(2));
    EXPECT_TRUE(schedule.done(3));
    // A rate that is no whole number of nanoseconds never drifts: slot k is k / rate on.
    const Schedule third(start, 3.0, std::nullopt);
    EXPECT_EQ(third.due(3'000'000), start + 1'000'000s);
    EXPECT_FALSE(third.done(1'000'000'000));
}

}  // namespace
}  // namespace ulvsh
