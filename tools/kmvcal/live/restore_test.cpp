#include "tools/kmvcal/live/restore.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "support/stop_deadline.h"
#include "tools/kmvcal/live/testing/fake_bench.h"

namespace kmvcal {
namespace {

using ::testing::ElementsAre;
using testing::FakeBench;

// A bench whose channels 1 and 2 are in use, their outputs at 11 and -22, the relay request 0.
struct Rig {
    Rig()
        : bench(
              {.channels = std::vector<testing::FakeChannel>(3), .initial_outputs = {7, 11, -22}}) {
        const std::size_t used[] = {1, 2};
        bench.use(used);
    }
    OutputGuard guard(std::optional<std::int16_t> park = std::nullopt) {
        return {bench, park, [this](std::string_view line) { said.emplace_back(line); }};
    }
    // What a sweep does: writes a set point and the relay request.
    void write(std::int16_t value) {
        bench.write_output(0, value);
        bench.write_output(1, value);
        bench.write_relay_request(1);
    }
    std::vector<int> values() const {
        return {bench.ao(0), bench.ao(1), bench.ao(2), bench.relay()};
    }

    FakeBench bench;
    std::vector<std::string> said;
};

TEST(OutputGuardTest, GivesTheValuesBackOnEveryWayOut) {
    struct Case {
        const char* what;
        std::optional<std::int16_t> park;
        bool panic;  // the guard goes while a fatal error unwinds
        std::vector<int> after;
        std::string said;
    };
    const Case cases[] = {
        {"at the end",
         std::nullopt,
         false,
         {7, 11, -22, 0},
         "outputs given back: KMVSH_AO_01 = 11, KMVSH_AO_02 = -22, KMVSH_KMVSetOutputRelay = 0"},
        {"parked",
         5,
         false,
         {7, 5, 5, 0},
         "outputs given back: KMVSH_AO_01 = 5, KMVSH_AO_02 = 5, KMVSH_KMVSetOutputRelay = 0"},
        {"a fatal error",
         std::nullopt,
         true,
         {7, 11, -22, 0},
         "outputs given back: KMVSH_AO_01 = 11, KMVSH_AO_02 = -22, KMVSH_KMVSetOutputRelay = 0"},
    };
    base::set_panic_hook([](const base::PanicInfo&) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        try {
            OutputGuard guard = rig.guard(c.park);
            EXPECT_EQ(guard.saved(), (std::vector<std::int16_t>{11, -22}));
            guard.arm();
            rig.write(4096);
            EXPECT_EQ(rig.values(), (std::vector<int>{7, 4096, 4096, 1}));
            if (c.panic) {
                base::panic("a fault in the sweep");
            }
        } catch (const base::PanicUnwind&) {
            EXPECT_TRUE(c.panic);
        }
        EXPECT_EQ(rig.values(), c.after);
        EXPECT_THAT(rig.said, ElementsAre(c.said));
    }
    base::set_panic_hook({});
}

TEST(OutputGuardTest, WritesNothingBeforeItIsArmedAndGivesBackOnce) {
    Rig rig;
    {
        OutputGuard guard = rig.guard();
        rig.bench.set_output(1, 9);  // not the sweep's write
    }
    EXPECT_EQ(rig.values(), (std::vector<int>{7, 9, -22, 0}));
    EXPECT_TRUE(rig.said.empty());
    EXPECT_TRUE(rig.bench.writes().empty());
    {
        OutputGuard guard = rig.guard();
        guard.arm();
        rig.write(1);
        guard.give_back();
        rig.write(2);  // after the explicit give-back, the guard's end writes nothing
    }
    EXPECT_EQ(rig.values(), (std::vector<int>{7, 2, 2, 1}));
    EXPECT_EQ(rig.said.size(), 1u);
}

// Another process changed the table: a write could land on another variable, so the guard
// writes nothing and names the values to set by hand.
TEST(OutputGuardTest, ATableChangedUnderneathIsLeftAloneWithTheValuesToSetByHand) {
    Rig rig;
    {
        OutputGuard guard = rig.guard(0);
        guard.arm();
        rig.write(300);
        rig.bench.change_table(R"(record 12 was "KMVSH_AO_02" and is now "KMVSH_AI_09")");
    }
    EXPECT_EQ(rig.values(), (std::vector<int>{7, 300, 300, 1}));
    EXPECT_THAT(rig.said,
                ElementsAre("record 12 was \"KMVSH_AO_02\" and is now \"KMVSH_AI_09\": nothing "
                            "more is written to the table; set these by hand: KMVSH_AO_01 = 0, "
                            "KMVSH_AO_02 = 0, KMVSH_KMVSetOutputRelay = 0"));
}

// The record's side of a give-back, counted.
class GivenBackCount final : public RunRecord {
  public:
    quimbrel::Result<> saving(const SavedOutputs&) override {
        ++saved;
        return {};
    }
    void given_back() noexcept override { ++given; }
    int saved = 0;
    int given = 0;
};

// The main thread's give-back and the forced end's, racing: the values go back once, every
// time, and the record hears of it once. Whichever wins, nothing is written after it.
TEST(OutputGuardTest, GivesBackOnceWhicheverThreadAsksFirst) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Rig rig;
        GivenBackCount record;
        {
            OutputGuard guard(
                rig.bench, std::nullopt,
                [&rig](std::string_view line) { rig.said.emplace_back(line); }, &record);
            const std::size_t channels[] = {1, 2};
            ASSERT_TRUE(guard.arm(channels).has_value());
            ASSERT_TRUE(guard.write_set_point(4096));
            std::thread forced_end([] { support::detail::run_forced_end_actions(); });
            guard.give_back();
            forced_end.join();
            EXPECT_FALSE(guard.write_set_point(100)) << "given back: the sweep writes no more";
        }
        EXPECT_EQ(rig.values(), (std::vector<int>{7, 11, -22, 0}));
        EXPECT_EQ(rig.bench.writes().size(), 6u) << "3 for the set point, 3 given back";
        EXPECT_LE(rig.said.size(), 1u) << "the forced end says nothing on the operator's output";
        EXPECT_EQ(record.saved, 1);
        EXPECT_EQ(record.given, 1);
    }
}

// A forced end while the main thread is stuck elsewhere gives the values back by itself; a
// guard not armed yet, or gone, leaves the forced end nothing to do.
TEST(OutputGuardTest, AForcedEndGivesTheValuesBack) {
    Rig rig;
    GivenBackCount record;
    {
        OutputGuard guard(
            rig.bench, std::nullopt, [&rig](std::string_view line) { rig.said.emplace_back(line); },
            &record);
        support::detail::run_forced_end_actions();
        EXPECT_TRUE(rig.bench.writes().empty()) << "not armed";
        ASSERT_TRUE(guard.arm().has_value());
        ASSERT_TRUE(guard.write_set_point(-300));
        EXPECT_EQ(rig.values(), (std::vector<int>{7, -300, -300, 1}));
        support::detail::run_forced_end_actions();
        EXPECT_EQ(rig.values(), (std::vector<int>{7, 11, -22, 0}));
        EXPECT_EQ(record.given, 1);
    }
    EXPECT_TRUE(rig.said.empty());
    const std::size_t writes = rig.bench.writes().size();
    support::detail::run_forced_end_actions();
    EXPECT_EQ(rig.bench.writes().size(), writes);
}

// A table that only lost its name is still the driver's: the values go back through it, and
// the record is told. A damaged table whose name leads elsewhere gets nothing, and the advice is
// one that can be followed: not "set by hand", which would reach another table.
TEST(OutputGuardTest, TheValuesGoBackThroughATableThatOnlyLostItsName) {
    Rig rig;
    GivenBackCount record;
    {
        OutputGuard guard(
            rig.bench, std::nullopt, [&rig](std::string_view line) { rig.said.emplace_back(line); },
            &record);
        ASSERT_TRUE(guard.arm().has_value());
        rig.write(300);
        rig.bench.remove_name();
    }
    EXPECT_EQ(rig.values(), (std::vector<int>{7, 11, -22, 0}));
    EXPECT_EQ(record.given, 1);
    EXPECT_THAT(rig.said,
                ElementsAre("shared region KMVSH was removed by another process; outputs given "
                            "back through the table the driver maps: KMVSH_AO_01 = 11, "
                            "KMVSH_AO_02 = -22, KMVSH_KMVSetOutputRelay = 0"));

    Rig damaged;
    GivenBackCount kept;
    {
        OutputGuard guard(
            damaged.bench, std::nullopt,
            [&damaged](std::string_view line) { damaged.said.emplace_back(line); }, &kept);
        ASSERT_TRUE(guard.arm().has_value());
        damaged.write(300);
        damaged.bench.remove_name();
        damaged.bench.change_table("shared region KMVSH shrank underneath this program");
    }
    EXPECT_EQ(damaged.values(), (std::vector<int>{7, 300, 300, 1}));
    EXPECT_EQ(kept.given, 0) << "the record stays for a later restore";
    EXPECT_THAT(damaged.said,
                ElementsAre("shared region KMVSH shrank underneath this program, and the table's "
                            "name no longer leads to it: nothing more is written to the table, "
                            "and a value set by hand would not reach the driver's; restart the "
                            "driver (it then maps a table of its own, its outputs at 0 and the "
                            "relay request off) and check the outputs; the values to give "
                            "back: KMVSH_AO_01 = 11, KMVSH_AO_02 = -22, "
                            "KMVSH_KMVSetOutputRelay = 0"));
}

}  // namespace
}  // namespace kmvcal
