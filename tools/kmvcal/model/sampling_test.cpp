#include "tools/kmvcal/model/sampling.h"

#include <cmath>
#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kmvcal {
namespace {

TEST(RunningStatsTest, AgreesWithTheTwoPassFormulasAtAnyLevel) {
    const std::vector<std::vector<double>> series = {
        {5.0},
        {1.0, 2.0, 3.0, 4.0},
        {32767.0, 32766.0, 32767.0, 32765.0, 32767.0},
        {-32768.0, -32767.5, -32768.0, -32767.25},
        {32767.125, 32767.25, 32767.375, 32766.875},
    };
    for (const std::vector<double>& values : series) {
        SCOPED_TRACE(values.front());
        RunningStats stats;
        for (const double v : values) {
            stats.add(v);
        }
        const auto n = static_cast<long double>(values.size());
        long double mean = 0;
        for (const double v : values) {
            mean += v;
        }
        mean /= n;
        long double ss = 0;
        for (const double v : values) {
            ss += (v - mean) * (v - mean);
        }
        const double sd = values.size() < 2 ? 0.0 : static_cast<double>(std::sqrt(ss / (n - 1)));
        EXPECT_EQ(stats.count(), values.size());
        EXPECT_NEAR(stats.mean(), static_cast<double>(mean), 1e-15 * std::abs(values.front()));
        EXPECT_NEAR(stats.sd(), sd, 1e-9 * (sd + 1e-300) + 1e-12);
        EXPECT_NEAR(stats.sem(), values.size() < 2 ? 0.0 : sd / std::sqrt(values.size()), 1e-9);
        EXPECT_EQ(stats.min(), *std::min_element(values.begin(), values.end()));
        EXPECT_EQ(stats.max(), *std::max_element(values.begin(), values.end()));
    }
}

// Samples of a first-order step response plus Gaussian noise, as counts.
std::vector<double> step_response(double from, double to, double tau_samples, double noise,
                                  std::size_t count, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> gauss(0.0, noise > 0 ? noise : 1.0);
    std::vector<double> out;
    for (std::size_t k = 0; k < count; ++k) {
        const double level = to + (from - to) * std::exp(-static_cast<double>(k + 1) / tau_samples);
        out.push_back(std::round(level + (noise > 0 ? gauss(engine) : 0.0)));
    }
    return out;
}

// The sample at which the rule first says settled, or none.
std::optional<std::size_t> settles_at(const std::vector<double>& series, std::size_t window) {
    SettleRule rule(1, window);
    for (std::size_t k = 0; k < series.size(); ++k) {
        const double v[] = {series[k]};
        if (rule.add(v)) {
            return k + 1;
        }
    }
    return std::nullopt;
}

TEST(SettleRuleTest, WaitsOutTheTransientAndNoLonger) {
    struct Case {
        const char* what;
        std::vector<double> series;
        std::size_t window;
        std::size_t earliest;  // no sooner than this many samples
        std::size_t latest;    // and by this many
    };
    const Case cases[] = {
        // A noise-free level: two equal windows.
        {"flat, no noise", std::vector<double>(100, 17.0), 10, 20, 20},
        // Noise alone: settled within a few windows (k = 3 passes a window pair ~99.7 %).
        {"flat, noise", step_response(0, 0, 1, 1.5, 400, 7), 10, 20, 60},
        // A 8000-count step with tau = 3 samples: 8000 e^-k/3 is below the noise after ~40.
        {"step, noise", step_response(-4000, 4000, 3, 1.5, 400, 11), 10, 40, 100},
        {"step, no noise", step_response(-4000, 4000, 3, 0, 400, 1), 10, 50, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<std::size_t> at = settles_at(c.series, c.window);
        ASSERT_TRUE(at.has_value());
        EXPECT_GE(*at, c.earliest);
        EXPECT_LE(*at, c.latest);
    }
}

TEST(SettleRuleTest, ASlowDriftNeverSettlesAndEveryChannelCounts) {
    std::vector<double> ramp(1000);
    std::iota(ramp.begin(), ramp.end(), 0.0);
    EXPECT_EQ(settles_at(ramp, 10), std::nullopt);

    // One channel steady, the other still moving: not settled.
    SettleRule rule(2, 5);
    for (int k = 0; k < 200; ++k) {
        const double sample[] = {3.0, static_cast<double>(k)};
        EXPECT_FALSE(rule.add(sample)) << k;
    }
}

// Stats of an even `count` of values alternating about 0 whose sample standard deviation is
// `sd`.
RunningStats spread(std::uint64_t count, double sd) {
    const auto n = static_cast<double>(count);
    const double a = count < 2 ? 0.0 : sd * std::sqrt((n - 1.0) / n);
    RunningStats stats;
    for (std::uint64_t k = 0; k < count; ++k) {
        stats.add(k % 2 == 0 ? a : -a);
    }
    return stats;
}

// When a point has samples enough, and how many it needs in all: a fixed count; or the
// noisiest channel's standard error down to the target, within the fewest and the most.
TEST(EnoughSamplesTest, AFixedCountOrTheWorstChannelsStandardErrorWithinItsBounds) {
    SweepSettings by_sem;  // sem 0.1, 20 to 10000 samples
    SweepSettings fixed;
    fixed.samples = 50;
    struct Case {
        const char* what;
        const SweepSettings* settings;
        std::vector<RunningStats> stats;
        bool enough;
        std::uint64_t needed;
    };
    const Case cases[] = {
        {"fixed, short", &fixed, {spread(48, 1.0)}, false, 50},
        {"fixed, reached", &fixed, {spread(50, 100.0)}, true, 50},
        {"none yet", &by_sem, {RunningStats{}, RunningStats{}}, false, 20},
        {"quiet but below the fewest", &by_sem, {spread(18, 0.0), spread(18, 0.0)}, false, 20},
        {"quiet at the fewest", &by_sem, {spread(20, 0.0), spread(20, 0.0)}, true, 20},
        // sd 1.53: (1.53 / 0.1)^2 = 234.09, so 235 samples, the noisy channel deciding.
        {"one noisy channel", &by_sem, {spread(100, 0.0), spread(100, 1.53)}, false, 235},
        {"the noisy channel reached", &by_sem, {spread(236, 0.0), spread(236, 1.53)}, true, 235},
        {"at the most", &by_sem, {spread(10'000, 50.0)}, true, 10'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(enough_samples(*c.settings, c.stats), c.enough);
        EXPECT_EQ(samples_needed(*c.settings, c.stats), c.needed);
    }
    EXPECT_EQ(worst_sem({}), 0.0);
    const std::vector<RunningStats> two = {spread(100, 1.0), spread(100, 3.0)};
    EXPECT_EQ(worst_sem(two), two[1].sem());
}

// A watchdog and inputs read from scripts.
struct Scripted {
    std::deque<std::uint16_t> watchdogs;
    int input_reads = 0;
    DriverReader reader() {
        return {[this] {
                    const std::uint16_t w = watchdogs.front();
                    watchdogs.pop_front();
                    return w;
                },
                [this](std::span<std::int16_t> out) {
                    ++input_reads;
                    std::fill(out.begin(), out.end(), std::int16_t{42});
                }};
    }
};

TEST(TakeSampleTest, KeepsOnlyWholeNewUpdates) {
    struct Case {
        const char* what;
        std::optional<std::uint16_t> last;
        std::deque<std::uint16_t> watchdogs;
        std::optional<std::uint16_t> kept;
        int input_reads;
    };
    const Case cases[] = {
        {"the first sample", std::nullopt, {5, 5}, 5, 1},
        {"a new update", 4, {5, 5}, 5, 1},
        {"the same update again", 5, {5}, std::nullopt, 0},
        {"the driver wrote meanwhile", 4, {5, 6}, std::nullopt, 1},
        {"the watchdog wrapped", 65535, {0, 0}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scripted script{c.watchdogs};
        std::vector<std::int16_t> out(3, 0);
        EXPECT_EQ(take_sample(script.reader(), c.last, out), c.kept);
        EXPECT_EQ(script.input_reads, c.input_reads);
        EXPECT_TRUE(script.watchdogs.empty()) << "every read scripted was made";
    }
}

}  // namespace
}  // namespace kmvcal
