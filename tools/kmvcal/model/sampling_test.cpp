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

// A first-order autoregression of standard deviation `sd` and lag-one correlation `rho`, as
// counts about `level`; started from its stationary spread.
std::vector<std::int16_t> ar1_counts(double level, double sd, double rho, std::size_t count,
                                     std::mt19937_64& engine) {
    std::normal_distribution<double> gauss(0.0, 1.0);
    double x = sd * gauss(engine);
    std::vector<std::int16_t> out;
    for (std::size_t k = 0; k < count; ++k) {
        out.push_back(static_cast<std::int16_t>(std::lround(level + x)));
        x = rho * x + std::sqrt(1.0 - rho * rho) * sd * gauss(engine);
    }
    return out;
}

// The samples one channel has when enough_samples first says yes, or 0 for never within
// `limit`.
std::uint64_t stops_at(const SweepSettings& settings, const std::vector<std::int16_t>& series) {
    PointSamples samples(1);
    for (const std::int16_t v : series) {
        if (enough_samples(settings, samples)) {
            return samples.count();
        }
        const std::int16_t one[] = {v};
        samples.add(one);
    }
    return enough_samples(settings, samples) ? samples.count() : 0;
}

// When a point has samples enough: a fixed count; or the noisiest channel's type A standard
// uncertainty at the channels' shared autocorrelation time down to the target, within the
// fewest and the most. Correlated noise needs as many more samples as its autocorrelation time.
TEST(EnoughSamplesTest, AFixedCountOrTheTypeAUncertaintyWithinItsBounds) {
    SweepSettings by_sem;  // sem 0.1, 20 to 10000 samples
    SweepSettings fixed;
    fixed.samples = 50;
    std::mt19937_64 engine(4711);
    const auto white = ar1_counts(100.0, 1.5, 0.0, 20'000, engine);
    // rho 0.8: tau = (1 + rho) / (1 - rho) = 9.
    const auto correlated = ar1_counts(100.0, 1.5, 0.8, 20'000, engine);
    struct Case {
        const char* what;
        const SweepSettings* settings;
        std::vector<std::int16_t> series;
        std::uint64_t earliest;
        std::uint64_t latest;
    };
    const Case cases[] = {
        {"fixed", &fixed, white, 50, 50},
        {"constant: the fewest", &by_sem, std::vector<std::int16_t>(100, 7), 20, 20},
        // (1.5 / 0.1)^2 = 225 for independent samples, within the spread of sd's estimate and
        // of tau's (clipped at 1, which lifts it a little).
        {"white", &by_sem, white, 180, 340},
        // tau 9: 225 x 6 to 225 x 13, the spread of its estimate.
        {"correlated: tau times more", &by_sem, correlated, 1350, 2925},
        {"the most", &by_sem, ar1_counts(0.0, 50.0, 0.0, 10'001, engine), 10'000, 10'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t at = stops_at(*c.settings, c.series);
        EXPECT_GE(at, c.earliest);
        EXPECT_LE(at, c.latest);
    }
}

TEST(EnoughSamplesTest, TheSamplesNeededFollowTheSpreadAndTheCorrelation) {
    SweepSettings by_sem;
    std::mt19937_64 engine(7);
    PointSamples none(2);
    EXPECT_EQ(samples_needed(by_sem, none), 20u);
    PointSamples samples(2);
    const auto quiet = ar1_counts(0.0, 0.0, 0.0, 2000, engine);
    const auto noisy = ar1_counts(0.0, 1.5, 0.8, 2000, engine);
    for (std::size_t k = 0; k < 2000; ++k) {
        const std::int16_t two[] = {quiet[k], noisy[k]};
        samples.add(two);
    }
    samples.estimate();
    EXPECT_EQ(samples.type_a(0), 0.0);
    EXPECT_NEAR(samples.tau(1), 9.0, 5.0);  // 2 of Sokal's standard deviations
    // The collection waits at the autocorrelation time the channels share, the mean of theirs;
    // each channel states its own.
    EXPECT_NEAR(samples.shared_tau(), (1.0 + samples.tau(1)) / 2.0, 1e-12);
    const double expected = std::pow(samples.stats(1).sd() / 0.1, 2.0) * samples.shared_tau();
    EXPECT_NEAR(static_cast<double>(samples_needed(by_sem, samples)), expected, 1.0);
    EXPECT_EQ(samples.worst_type_a(), samples.type_a(1));
    EXPECT_NEAR(samples.worst_shared_type_a(),
                samples.stats(1).sd() * std::sqrt(samples.shared_tau() / 2000.0), 1e-12);
    EXPECT_GT(samples.worst_type_a(), samples.worst_shared_type_a());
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

namespace kmvcal {
namespace {

// A channel's earlier points steady its autocorrelation time: pooled, weighted by samples, with
// the earlier points' estimates; this point's own estimate is what the next one adds.
TEST(PointSamplesTest, PoolsTheAutocorrelationTimeWithTheEarlierPoints) {
    std::mt19937_64 engine(99);
    const auto white = ar1_counts(0.0, 1.5, 0.0, 225, engine);
    PointSamples alone(1);
    PointSamples pooled(1, {PointSamples::Prior{.samples = 9000.0, .weighted_tau = 9000.0}});
    for (const std::int16_t v : white) {
        const std::int16_t one[] = {v};
        alone.add(one);
        pooled.add(one);
    }
    alone.estimate();
    pooled.estimate();
    EXPECT_EQ(alone.own_tau(0), pooled.own_tau(0));
    EXPECT_DOUBLE_EQ(pooled.tau(0), std::max(1.0, (9000.0 + 225.0 * pooled.own_tau(0)) / 9225.0));
    EXPECT_LT(std::abs(pooled.tau(0) - 1.0), 0.02);
    const PointSamples::Prior next = pooled.prior_after(0);
    EXPECT_EQ(next.samples, 9225.0);
    EXPECT_DOUBLE_EQ(next.weighted_tau, 9000.0 + 225.0 * pooled.own_tau(0));
}

}  // namespace
}  // namespace kmvcal
