#include "src/calib/calib_loop.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/calib/ao_input.h"
#include "src/calib/display.h"
#include "src/calib/watchdog_watch.h"
#include "testing/eventually.h"
#include "testing/streams.h"
#include "testing/text.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace quimbrel::calib {
namespace {

using qtest::count_of;
using qtest::OutputFile;
using qtest::show_escapes;
using qtest::TestPipe;
using ulvlibsh::testing::AttachedTable;

constexpr std::string_view FRAME_START = "\x1b[H";

std::shared_ptr<std::atomic<bool>> stop_flag(bool value) {
    return std::make_shared<std::atomic<bool>>(value);
}

// Waits until `out` holds `text`.
bool wait_for(const OutputFile& out, std::string_view text) {
    return qtest::eventually([&] { return out.contents().find(text) != std::string::npos; });
}

TEST(CalibLoopTest, StopBeforeTheFirstCycleDrawsNothing) {
    AttachedTable t(8, 8);
    const ulvlibsh::testing::CapturedLog log(base::log::Level::info);
    const OutputFile out;
    TestPipe in;
    int sleeps = 0;
    const Result<> result = run_calib_loop(t.attached, stop_flag(true),
                                           LoopIo{in.read_end(), out.stream(), [&] { ++sleeps; }});
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(show_escapes(out.contents()), "ESC[2J\n");
    EXPECT_EQ(sleeps, 0);
    // The input thread outlives the loop: it ends, with its record, once the input does, and
    // must have done so before the captured log goes. Its share of the input goes when its body
    // has returned.
    in.close_and_wait();
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, base::log::Level::info);
    EXPECT_EQ(records[0].target, "quimbrel::calib");
    EXPECT_EQ(records[0].message, "reading 8 analog inputs at 10 Hz");
    EXPECT_EQ(records[1].message, "standard input has ended: AO values can no longer be set");
}

// Without operator input (it has ended at once) the loop samples and draws every cycle until
// the stop, and its history grows by one sample per cycle.
TEST(CalibLoopTest, CyclesUntilStopped) {
    AttachedTable t(10, 3);
    for (std::size_t c = 0; c < 10; ++c) {
        t.catalogue.ai[c]->write_short(static_cast<std::int16_t>(100 * c));
    }
    const OutputFile out;
    const auto stop = stop_flag(false);
    int sleeps = 0;
    const auto input = qtest::input_from("");
    const Result<> result = run_calib_loop(
        t.attached, stop, LoopIo{input, out.stream(), [&] {
                                     // The channel's value changes between cycles: 0, 8191, 0,
                                     // 8191, ...
                                     t.catalogue.ai[0]->write_short(++sleeps % 2 == 1 ? 8191 : 0);
                                     if (sleeps == 4) {
                                         stop->store(true);
                                     }
                                 }});
    EXPECT_TRUE(result.has_value());
    const std::string text = out.contents();
    EXPECT_EQ(count_of(text, FRAME_START), 4u);
    EXPECT_EQ(count_of(text, CLEAR_SCREEN), 1u);
    EXPECT_TRUE(text.starts_with(std::string(CLEAR_SCREEN) + std::string(FRAME_START)));
    EXPECT_TRUE(text.ends_with("<<<\x1b[K\n\n"));
    // The fourth frame: 0, 10, 0, 10 V over all windows; AI_08 and AI_09 are not shown.
    const std::string last(text.substr(text.rfind(FRAME_START)));
    EXPECT_THAT(last, ::testing::HasSubstr("AI_00    8191   10.00000      5.00000±"
                                           "5.00000       5.00000±"));
    EXPECT_THAT(last, ::testing::HasSubstr("AI_07     700    0.85460      0.85460±"));
    EXPECT_THAT(last, ::testing::Not(::testing::HasSubstr("AI_08")));
    EXPECT_THAT(last, ::testing::HasSubstr("AO[0..3]:      0      0      0\x1b[K"));
    EXPECT_EQ(t.catalogue.set_output_relay->raw().data[0], 0) << "nothing written unasked";
    qtest::wait_until_released(input);
}

// A driver that stops counting and starts again: one WARN at the 20th sampling cycle without a
// change, one INFO at the first change, nothing in between; the frames go on all the while.
TEST(CalibLoopTest, TellsOnceWhenTheWatchdogStandsStillAndOnceWhenItMovesAgain) {
    AttachedTable t(8, 8);
    const ulvlibsh::testing::CapturedLog log(base::log::Level::info);
    const OutputFile out;
    const auto stop = stop_flag(false);
    constexpr std::size_t RESUMES_AT = 30;  // the first cycle that sees a new value
    constexpr std::size_t CYCLES = 40;
    const auto watchdog_records = [&] {
        std::vector<ulvlibsh::testing::CapturedRecord> found;
        for (const auto& r : log.records()) {
            if (r.message == WATCHDOG_STILL || r.message == WATCHDOG_MOVES) {
                found.push_back(r);
            }
        }
        return found;
    };
    std::vector<std::size_t> told_after;  // watchdog records logged by the end of each cycle
    const auto input = qtest::input_from("");
    const Result<> result = run_calib_loop(
        t.attached, stop, LoopIo{input, out.stream(), [&] {
                                     told_after.push_back(watchdog_records().size());
                                     if (told_after.size() >= RESUMES_AT) {
                                         t.catalogue.watchdog->write_u16(
                                             static_cast<std::uint16_t>(told_after.size()));
                                     }
                                     if (told_after.size() == CYCLES) {
                                         stop->store(true);
                                     }
                                 }});
    ASSERT_TRUE(result.has_value());
    qtest::wait_until_released(input);

    // Cycle 0 reads the value the table starts with; cycles 1 to 20 read it again.
    std::vector<std::size_t> expected(CYCLES, 0);
    std::fill(expected.begin() + WATCHDOG_STILL_CYCLES, expected.end(), 1);
    std::fill(expected.begin() + RESUMES_AT, expected.end(), 2);
    EXPECT_THAT(told_after, ::testing::ElementsAreArray(expected));
    const auto records = watchdog_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, base::log::Level::warn);
    EXPECT_EQ(records[0].target, "quimbrel::calib");
    EXPECT_EQ(records[0].message,
              "the driver's watchdog has not changed for 2 s: the values shown are not live");
    EXPECT_EQ(records[1].level, base::log::Level::info);
    EXPECT_EQ(records[1].target, "quimbrel::calib");
    EXPECT_EQ(records[1].message, "the driver's watchdog moves again: the values shown are live");
    EXPECT_EQ(count_of(out.contents(), FRAME_START), CYCLES) << "every cycle draws its frame";
}

// Passes paused for the operator neither count towards a stall nor end one: with a watchdog
// that never moves, the WARN comes with the 21st frame, however long the prompt was open between.
TEST(CalibLoopTest, APauseForTheOperatorDoesNotCountTowardsAStall) {
    AttachedTable t(8, 8);
    const ulvlibsh::testing::CapturedLog log(base::log::Level::info);
    const OutputFile out;
    TestPipe in;
    const auto stop = stop_flag(false);
    constexpr std::size_t PROMPT_AFTER = 15;  // frames before the operator opens the prompt
    constexpr std::size_t PAUSED_PASSES = std::size_t{3} * WATCHDOG_STILL_CYCLES;
    constexpr std::size_t LAST_FRAME = 25;
    const auto warnings = [&] {
        const auto all = log.messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), WATCHDOG_STILL));
    };
    std::vector<std::pair<std::size_t, std::size_t>> seen;  // frames, warnings at each sleep
    std::size_t paused = 0;
    bool prompted = false;
    bool answered = false;
    const auto sleep = [&] {
        const std::size_t frames = count_of(out.contents(), FRAME_START);
        seen.emplace_back(frames, warnings());
        if (frames == PROMPT_AFTER && !prompted) {
            prompted = true;
            in.write("\n");
            if (!wait_for(out, AO_PROMPT)) {
                ADD_FAILURE() << "no prompt";
                stop->store(true);
            }
        } else if (prompted && !answered) {
            if (++paused == PAUSED_PASSES) {
                answered = true;
                in.write("123\n");
            }
        } else if (answered && frames == PROMPT_AFTER) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the flag has not fallen
        } else if (frames == LAST_FRAME) {
            stop->store(true);
        }
    };
    ASSERT_TRUE(run_calib_loop(t.attached, stop, LoopIo{in.read_end(), out.stream(), sleep}));

    EXPECT_EQ(paused, PAUSED_PASSES);
    for (const auto& [frames, told] : seen) {
        EXPECT_EQ(told, frames > WATCHDOG_STILL_CYCLES ? 1u : 0u) << "after frame " << frames;
    }
    EXPECT_EQ(warnings(), 1u);
}

// The operator opens the prompt: the loop draws nothing until the answer, then clears the
// screen once, applies the value and draws a fresh frame.
TEST(CalibLoopTest, PausesForTheOperatorAndAppliesTheValue) {
    AttachedTable t(8, 8);
    for (const ulvlibsh::LibShItem* ao : t.catalogue.ao) {
        ao->write_short(-7);
    }
    const OutputFile out;
    TestPipe in;
    const auto stop = stop_flag(false);
    enum class Step { first_frame, prompt_open, answered } step = Step::first_frame;
    std::size_t paused_sleeps = 0;
    const auto sleep = [&] {
        const std::size_t frames = count_of(out.contents(), FRAME_START);
        switch (step) {
            case Step::first_frame:
                in.write("\n");
                if (!wait_for(out, AO_PROMPT)) {
                    ADD_FAILURE() << "no prompt";
                    stop->store(true);
                }
                step = Step::prompt_open;
                return;
            case Step::prompt_open:
                EXPECT_EQ(frames, 1u) << "nothing is drawn while paused";
                ++paused_sleeps;
                in.write("123\n");
                step = Step::answered;
                return;
            case Step::answered:
                if (frames == 1) {
                    ++paused_sleeps;  // the flag has not fallen yet
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return;
                }
                stop->store(true);
                return;
        }
    };
    const Result<> result =
        run_calib_loop(t.attached, stop, LoopIo{in.read_end(), out.stream(), sleep});
    ASSERT_TRUE(result.has_value());
    EXPECT_GE(paused_sleeps, 1u);

    const std::string text = out.contents();
    const std::string clear(CLEAR_SCREEN);
    ASSERT_TRUE(text.starts_with(clear + std::string(FRAME_START))) << show_escapes(text);
    const std::size_t prompt_at = text.find(AO_PROMPT);
    ASSERT_NE(prompt_at, std::string::npos);
    const std::string first = text.substr(clear.size(), prompt_at - clear.size());
    const std::string after = text.substr(prompt_at + AO_PROMPT.size());
    EXPECT_EQ(count_of(first, FRAME_START), 1u);
    EXPECT_THAT(first, ::testing::HasSubstr("AO[0..8]:     -7     -7     -7"));
    // Exactly one clear on resume, then one whole frame with the new value, then the line feed.
    ASSERT_TRUE(after.starts_with(clear + std::string(FRAME_START))) << show_escapes(after);
    EXPECT_EQ(count_of(after, CLEAR_SCREEN), 1u);
    EXPECT_EQ(count_of(after, FRAME_START), 1u);
    EXPECT_THAT(after, ::testing::HasSubstr("AO[0..8]:    123    123    123    123    123    123"
                                            "    123    123\x1b[K\n"));
    EXPECT_TRUE(after.ends_with("<<<\x1b[K\n\n"));
    for (const ulvlibsh::LibShItem* ao : t.catalogue.ao) {
        EXPECT_EQ(ao->read_short(), 123);
    }
    EXPECT_EQ(t.catalogue.set_output_relay->raw().data[0], 1);
}

TEST(CalibLoopTest, FailedFlushEndsTheLoopWithTheError) {
    const auto full = qtest::open_stream("/dev/full", "wb");
    if (!full) {
        GTEST_SKIP() << "no /dev/full here";
    }
    std::setvbuf(full.get(), nullptr, _IOFBF, 1 << 16);
    AttachedTable t(8, 8);
    int sleeps = 0;
    const auto input = qtest::input_from("");
    const Result<> result =
        run_calib_loop(t.attached, stop_flag(false), LoopIo{input, full, [&] { ++sleeps; }});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), Error::from_os(qtest::disk_full_error()).text());
    EXPECT_EQ(sleeps, 0) << "the loop ends at once";
    qtest::wait_until_released(input);
}

TEST(CalibLoopDeathTest, FewerThanEightAiChannelsIsFatal) {
    AttachedTable t(7, 8);
    const OutputFile out;
    TestPipe in;
    EXPECT_EXIT(ulvlibsh::testing::exit_like_main([&] {
                    (void)run_calib_loop(t.attached, stop_flag(false),
                                         LoopIo{in.read_end(), out.stream(), [] {}});
                }),
                ::testing::ExitedWithCode(101),
                "AI channel 7 does not exist: the table has 7 AI channels");
    EXPECT_EQ(show_escapes(out.contents()), "ESC[2J") << "nothing is drawn";
    for (const ulvlibsh::LibShItem* ao : t.catalogue.ao) {
        EXPECT_EQ(ao->read_short(), 0);
    }
}

}  // namespace
}  // namespace quimbrel::calib
