#include "src/calib/history.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ulvlibsh/testing/table_fixture.h"

namespace quimbrel::calib {
namespace {

// A sample whose channel c holds `value` + 1000 c, so that a window that mixes up channels
// shows.
Sample numbered(double value) {
    Sample s{};
    for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
        s[c] = value + 1000.0 * static_cast<double>(c);
    }
    return s;
}

// A history of `count` samples numbered 0 (oldest) to count - 1 (newest).
SampleHistory counting(std::size_t count) {
    SampleHistory h;
    for (std::size_t i = 0; i < count; ++i) {
        h.append(numbered(static_cast<double>(i)));
    }
    return h;
}

// Population standard deviation of n consecutive integers.
double consecutive_sd(double n) {
    return std::sqrt((n * n - 1.0) / 12.0);
}

TEST(ToVoltsTest, DividesByCountsPerVolt) {
    EXPECT_EQ(to_volts(0), 0.0);
    EXPECT_EQ(to_volts(8191), 10.0);
    EXPECT_EQ(to_volts(-8191), -10.0);
    EXPECT_EQ(fmt::format("{:.5f}", to_volts(1)), "0.00122");
    EXPECT_EQ(fmt::format("{:.5f}", to_volts(-32768)), "-40.00488");
    EXPECT_EQ(fmt::format("{:.5f}", to_volts(32767)), "40.00366");

    // A true division: a multiplication by the reciprocal differs in the last bit for some
    // counts, and none of those may show.
    std::size_t reciprocal_differs = 0;
    for (int raw = -32768; raw <= 32767; ++raw) {
        const auto count = static_cast<double>(raw);
        ASSERT_EQ(to_volts(static_cast<std::int16_t>(raw)), count / 819.1) << raw;
        reciprocal_differs += count * (1.0 / 819.1) != count / 819.1 ? 1u : 0u;
    }
    EXPECT_GT(reciprocal_differs, 0u);
}

TEST(SampleHistoryTest, KeepsTheNewestHundredOldestFirst) {
    SampleHistory h = counting(HISTORY_LEN);
    ASSERT_EQ(h.size(), HISTORY_LEN);
    h.append(numbered(100.0));  // the 101st
    ASSERT_EQ(h.size(), HISTORY_LEN);
    EXPECT_EQ(h.front()[0], 1.0);  // the first sample taken is gone
    EXPECT_EQ(h.back()[0], 100.0);

    // Many times round: still oldest first, every channel in its place.
    for (int i = 101; i < 357; ++i) {
        h.append(numbered(i));
    }
    ASSERT_EQ(h.size(), HISTORY_LEN);
    for (std::size_t j = 0; j < HISTORY_LEN; ++j) {
        ASSERT_EQ(h[j], numbered(257.0 + static_cast<double>(j))) << j;
    }
}

TEST(WindowStatsTest, EmptyHistoryGivesZeros) {
    const SampleHistory h;
    for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
        for (std::size_t n : {1u, 10u, 50u, 100u}) {
            const auto [mean, sd] = window_stats(h, c, n);
            EXPECT_EQ(mean, 0.0);
            EXPECT_EQ(sd, 0.0);
            EXPECT_FALSE(std::signbit(mean));
        }
    }
}

TEST(WindowStatsTest, SingleSampleHasNoDeviation) {
    SampleHistory h;
    h.append(numbered(to_volts(4098)));
    for (std::size_t n : {10u, 50u, 100u}) {
        const auto [mean, sd] = window_stats(h, 3, n);
        EXPECT_EQ(mean, to_volts(4098) + 3000.0);
        EXPECT_EQ(sd, 0.0);
    }
}

// The window covers the newest min(n, size) samples of the one channel asked for.
TEST(WindowStatsTest, WindowCoversTheNewestSamples) {
    struct Case {
        std::size_t records;
        std::size_t window;
        double mean;  // of channel 0; the values are 0 .. records - 1
        double count;
    };
    const Case cases[] = {
        {3, 10, 1.0, 3},        {3, 50, 1.0, 3},       {3, 100, 1.0, 3},     // all there is
        {60, 10, 54.5, 10},     {60, 50, 34.5, 50},    {60, 100, 29.5, 60},  // 50 against 60
        {100, 10, 94.5, 10},    {100, 100, 49.5, 100}, {250, 10, 244.5, 10},
        {250, 100, 199.5, 100},  // after the ring has turned
    };
    for (const Case& c : cases) {
        const SampleHistory h = counting(c.records);
        for (std::size_t channel : {0u, 7u}) {
            const auto [mean, sd] = window_stats(h, channel, c.window);
            EXPECT_DOUBLE_EQ(mean, c.mean + 1000.0 * static_cast<double>(channel))
                << c.records << " records, window " << c.window << ", channel " << channel;
            EXPECT_NEAR(sd, consecutive_sd(c.count), 1e-9)
                << c.records << " records, window " << c.window << ", channel " << channel;
        }
    }
}

TEST(WindowStatsTest, AlternatingValuesUseThePopulationDeviation) {
    SampleHistory h;
    for (int i = 0; i < 10; ++i) {
        h.append(numbered(i % 2 == 0 ? 1.0 : 3.0));
    }
    const auto [mean, sd] = window_stats(h, 0, 10);
    EXPECT_EQ(mean, 2.0);
    EXPECT_EQ(sd, 1.0);  // dividing by one less would give 1.054...
}

TEST(WindowStatsTest, ConstantInputShowsNoDeviation) {
    SampleHistory h;
    for (std::size_t i = 0; i < 150; ++i) {
        Sample s{};
        s.fill(to_volts(4096));
        h.append(s);
    }
    for (std::size_t n : {10u, 50u, 100u}) {
        const auto [mean, sd] = window_stats(h, 5, n);
        EXPECT_NEAR(mean, to_volts(4096), 1e-12);
        EXPECT_LT(sd, 1e-12);
        EXPECT_EQ(fmt::format("{:.5f}", sd), "0.00000");
    }
}

// Values are summed newest first: with these three the order decides the result.
TEST(WindowStatsTest, SumsNewestFirst) {
    SampleHistory h;
    for (double v : {1.0, 1e16, -1e16}) {  // oldest first
        Sample s{};
        s[2] = v;
        h.append(s);
    }
    // Newest first: (-1e16 + 1e16) + 1 = 1. Oldest first, 1 would vanish into 1e16.
    EXPECT_EQ(window_stats(h, 2, 3).first, 1.0 / 3.0);
    const std::vector<double> oldest_first{1.0, 1e16, -1e16};
    EXPECT_EQ(mean_std(oldest_first).first, 0.0);
}

// The all-channel form gives window_stats to the last bit, over histories that are empty,
// partly filled, full and wrapped, for windows shorter and longer than the history.
TEST(WindowStatsAllTest, EqualsWindowStatsOfEachChannel) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int> counts(-32768, 32767);
    for (const std::size_t appended : {0u, 1u, 2u, 9u, 10u, 11u, 50u, 99u, 100u, 101u, 357u}) {
        SampleHistory h;
        for (std::size_t i = 0; i < appended; ++i) {
            Sample s{};
            for (double& v : s) {
                v = to_volts(static_cast<std::int16_t>(counts(random)));
            }
            h.append(s);
        }
        for (const std::size_t window : {0u, 1u, 3u, 10u, 50u, 100u, 1000u}) {
            const ChannelStats all = window_stats_all(h, window);
            for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
                const auto [mean, sd] = window_stats(h, c, window);
                EXPECT_EQ(all[c].first, mean) << appended << " " << window << " " << c;
                EXPECT_EQ(all[c].second, sd) << appended << " " << window << " " << c;
            }
        }
    }
    // The order of the sums shows here, as in SumsNewestFirst.
    SampleHistory h;
    for (double v : {1.0, 1e16, -1e16}) {
        h.append(numbered(v));
    }
    EXPECT_EQ(window_stats_all(h, 3)[0].first, 1.0 / 3.0);
}

TEST(MeanStdTest, EmptyAndPlainCases) {
    EXPECT_EQ(mean_std({}), std::make_pair(0.0, 0.0));
    const std::vector<double> values{2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0};
    EXPECT_EQ(mean_std(values), std::make_pair(5.0, 2.0));
}

TEST(WindowStatsDeathTest, ChannelOutsideTheSampleIsFatal) {
    const SampleHistory h = counting(5);
    EXPECT_EXIT(ulvlibsh::testing::exit_like_main([&] { (void)window_stats(h, 8, 10); }),
                ::testing::ExitedWithCode(101), "channel 8 is out of range");
}

}  // namespace
}  // namespace quimbrel::calib
