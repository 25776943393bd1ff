#include "ulvlibsh/liveness.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "ulvlibsh/testing/table_fixture.h"

namespace ulvlibsh {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::TempTable;

// A driver and a clock of the test's own: time passes only in the watch's pauses, and the driver
// counts the watchdog at the times the test chose, as soon as a pause reaches them.
class FakeDriver {
  public:
    FakeDriver(const LibShItem& watchdog, std::vector<nanoseconds> counts)
        : watchdog_(watchdog), counts_(std::move(counts)) {}

    LibShLivenessClock clock() {
        return {[this] { return EPOCH + now_; }, [this](nanoseconds length) { pause(length); }};
    }
    /// The fake time since the watch began.
    nanoseconds now() const { return now_; }
    /// Every pause the watch took.
    const std::vector<nanoseconds>& pauses() const { return pauses_; }

  private:
    // Far from the clock's zero, so that nothing relies on it.
    static constexpr std::chrono::steady_clock::time_point EPOCH{std::chrono::hours(1000)};

    void pause(nanoseconds length) {
        pauses_.push_back(length);
        now_ += length;
        for (; next_ < counts_.size() && counts_[next_] <= now_; ++next_) {
            watchdog_.write_u16(static_cast<std::uint16_t>(watchdog_.read_u16() + 1u));
        }
    }

    const LibShItem& watchdog_;
    std::vector<nanoseconds> counts_;
    std::size_t next_ = 0;
    nanoseconds now_{0};
    std::vector<nanoseconds> pauses_;
};

// Counts every `period` from `period` on, `n` times.
std::vector<nanoseconds> every(nanoseconds period, int n) {
    std::vector<nanoseconds> times;
    for (int k = 1; k <= n; ++k) {
        times.push_back(k * period);
    }
    return times;
}

class LivenessTest : public ::testing::Test {
  protected:
    // The watchdog of a table of the test's own, starting at `start`.
    const LibShItem& watchdog(std::uint16_t start) {
        watchdog_.write_u16(start);
        return watchdog_;
    }

    // No pause is longer than the poll, and none is empty.
    static void expect_pauses_within(const FakeDriver& driver, nanoseconds poll) {
        for (const nanoseconds pause : driver.pauses()) {
            EXPECT_GT(pause, 0ns);
            EXPECT_LE(pause, poll);
        }
    }

  private:
    TempTable table_{"watchdog=W\n", ""};
    LibShItem watchdog_ = LibShAllocation::new_(table_.settings()).into_items().at(0);
};

TEST_F(LivenessTest, WatchdogThatNeverChangesIsNotAliveAfterExactlyTheWindow) {
    struct Case {
        const char* what = "";
        LibShLivenessOptions options;
    };
    const Case cases[] = {
        {"the defaults", {}},
        {"a poll that does not divide the window", {.window = 2s, .measure = 1s, .poll = 3ms}},
        {"a poll longer than the window", {.window = 50ms, .measure = 1s, .poll = 1s}},
        {"no window: one read", {.window = 0s, .measure = 1s, .poll = 1ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LibShItem& item = watchdog(4321);
        FakeDriver driver(item, {});
        const auto seen = watch_driver(item, c.options, {}, driver.clock());
        ASSERT_TRUE(seen.has_value());
        EXPECT_FALSE(seen->alive);
        EXPECT_EQ(seen->changes, 0u);
        EXPECT_EQ(seen->first, 4321);
        EXPECT_EQ(seen->last, 4321);
        EXPECT_EQ(seen->watched, c.options.window);
        EXPECT_EQ(driver.now(), c.options.window);
        EXPECT_FALSE(seen->rate_hz.has_value());
        expect_pauses_within(driver, c.options.poll);
    }
    EXPECT_EQ(ALIVE_WINDOW, 2s);
}

TEST_F(LivenessTest, WithoutMeasureTheFirstChangeEndsTheWatch) {
    struct Case {
        const char* what;
        std::uint16_t start;
        nanoseconds poll;
    };
    const Case cases[] = {
        {"the default poll", 100, LibShLivenessOptions{}.poll},
        {"a coarse poll", 100, 10ms},
        {"a count that wraps round", 0xFFFF, 1ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LibShItem& item = watchdog(c.start);
        FakeDriver driver(item, {500ms, 501ms, 502ms});
        const LibShLivenessOptions options{.window = 2s, .measure = 0s, .poll = c.poll};
        const auto seen = watch_driver(item, options, {}, driver.clock());
        ASSERT_TRUE(seen.has_value());
        EXPECT_TRUE(seen->alive);
        EXPECT_EQ(seen->changes, 1u);
        EXPECT_EQ(seen->first, c.start);
        EXPECT_EQ(seen->last, static_cast<std::uint16_t>(c.start + 1u));
        EXPECT_EQ(seen->watched, 500ms);
        EXPECT_EQ(driver.now(), 500ms) << "no pause after the first change";
        EXPECT_FALSE(seen->rate_hz.has_value());
    }
}

TEST_F(LivenessTest, ChangesAfterTheFirstGiveTheRate) {
    struct Case {
        const char* what;
        std::vector<nanoseconds> counts;
        nanoseconds poll;
        std::uint64_t changes;
        nanoseconds watched;
        double rate_hz;
        double tolerance;
    };
    const Case cases[] = {
        // Every count read at its time: 101 of them from 10 ms to 1010 ms.
        {"every 10 ms, read every 1 ms", every(10ms, 300), 1ms, 101, 1010ms, 100.0, 1e-9},
        // Each change read up to one poll late: 101 changes read from 12 ms to 1011 ms.
        {"every 10 ms, read every 3 ms", every(10ms, 300), 3ms, 101, 1012ms, 100.0 / 0.999, 1e-9},
        // A driver that stops during the measurement is alive all the same.
        {"two counts, then none", {100ms, 200ms}, 1ms, 2, 1100ms, 10.0, 1e-9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LibShItem& item = watchdog(0);
        FakeDriver driver(item, c.counts);
        const LibShLivenessOptions options{.window = 2s, .measure = 1s, .poll = c.poll};
        const auto seen = watch_driver(item, options, {}, driver.clock());
        ASSERT_TRUE(seen.has_value());
        EXPECT_TRUE(seen->alive);
        EXPECT_EQ(seen->changes, c.changes);
        EXPECT_EQ(seen->first, 0);
        EXPECT_EQ(seen->last, c.changes);
        EXPECT_EQ(seen->watched, c.watched);
        ASSERT_TRUE(seen->rate_hz.has_value());
        EXPECT_NEAR(*seen->rate_hz, c.rate_hz, c.tolerance);
        expect_pauses_within(driver, c.poll);
    }
}

// The window's end belongs to the window: the read right at its end is made, and a change it
// sees counts. A change just after it is too late.
TEST_F(LivenessTest, ChangeRightAtTheWindowsEndCounts) {
    struct Case {
        const char* what;
        nanoseconds count;
        nanoseconds poll;
        bool alive;
    };
    const Case cases[] = {
        {"at the end", 2s, 1ms, true},
        {"at the end, with a poll that does not divide the window", 2s, 3ms, true},
        {"a nanosecond later", 2s + 1ns, 1ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LibShItem& item = watchdog(7);
        FakeDriver driver(item, {c.count});
        const LibShLivenessOptions options{.window = 2s, .measure = 0s, .poll = c.poll};
        const auto seen = watch_driver(item, options, {}, driver.clock());
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->alive, c.alive);
        EXPECT_EQ(seen->changes, c.alive ? 1u : 0u);
        EXPECT_EQ(seen->watched, 2s);
    }
}

// The request is read before every read of the watchdog, and the first that reads true ends the
// watch at once, without a result.
TEST_F(LivenessTest, StopRequestEndsTheWatchWithoutAResult) {
    struct Case {
        const char* what;
        std::vector<nanoseconds> counts;
        nanoseconds stop_at;
    };
    const Case cases[] = {
        {"requested before the watch", {}, 0s},
        {"while waiting for a change", {}, 1s},
        {"while measuring the rate", every(10ms, 300), 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LibShItem& item = watchdog(0);
        FakeDriver driver(item, c.counts);
        int asked = 0;
        const LibShStopRequested stop = [&] {
            ++asked;
            return driver.now() >= c.stop_at;
        };
        const auto seen =
            watch_driver(item, {.window = 2s, .measure = 1s, .poll = 1ms}, stop, driver.clock());
        EXPECT_FALSE(seen.has_value());
        EXPECT_EQ(driver.now(), c.stop_at);
        EXPECT_EQ(asked, static_cast<int>(driver.pauses().size()) + 1) << "once for every read";
    }
}

// The real clock and pause, with an outcome that no load can change: a watchdog that nobody
// counts stays still however long the watch takes.
TEST_F(LivenessTest, WatchdogThatNeverChangesIsNotAliveOnTheRealClock) {
    const auto seen = watch_driver(watchdog(9), {.window = 20ms, .measure = 1s, .poll = 1ms});
    ASSERT_TRUE(seen.has_value());
    EXPECT_FALSE(seen->alive);
    EXPECT_EQ(seen->changes, 0u);
    EXPECT_EQ(seen->first, 9);
    EXPECT_EQ(seen->last, 9);
    EXPECT_GE(seen->watched, 20ms);
}

}  // namespace
}  // namespace ulvlibsh
