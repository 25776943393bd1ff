#include "tools/kmvcal/model/settling.h"

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kmvcal {
namespace {

constexpr double PERIOD = 0.01;  // s, a driver at 100 updates a second

// An input that approaches `to` from `from` first-order with time constant `tau_s`, one
// update each PERIOD (as the simulator moves it), plus noise, read as counts.
class Approach {
  public:
    Approach(double from, double to, double tau_s, double sd, double rho, unsigned seed)
        : to_(to),
          level_(from),
          fraction_(tau_s > 0 ? -std::expm1(-PERIOD / tau_s) : 1.0),
          sd_(sd),
          rho_(rho),
          engine_(seed) {
        noise_ = sd_ * gauss_(engine_);
    }
    // The next update's reading.
    double next() {
        level_ += fraction_ * (to_ - level_);
        noise_ = rho_ * noise_ + std::sqrt(1.0 - rho_ * rho_) * sd_ * gauss_(engine_);
        return std::round(level_ + noise_);
    }
    // How far the level is still from its target.
    double left() const { return std::abs(to_ - level_); }

  private:
    double to_;
    double level_;
    double fraction_;
    double sd_;
    double rho_;
    double noise_ = 0.0;
    std::mt19937_64 engine_;
    std::normal_distribution<double> gauss_{0.0, 1.0};
};

// Runs a one-channel rule on `input` until it says settled or the timeout passes; the time
// it said so at.
std::optional<double> settle_time(SettleRule& rule, Approach& input, double timeout_s) {
    for (int k = 1; k * PERIOD <= timeout_s; ++k) {
        const double v[] = {input.next()};
        if (rule.add(k * PERIOD, v)) {
            return k * PERIOD;
        }
    }
    return std::nullopt;
}

// Against first-order approaches of every speed and kind of noise: when the rule says
// settled, what is left of the transient, averaged over the collection that follows, is at
// most a fifth of the target; and it says so without waiting much past the time that takes.
TEST(SettleRuleTest, LeavesAtMostAFifthOfTheTargetAndWaitsLittleLonger) {
    struct Case {
        const char* what;
        double tau_s;
        double sd;
        double rho;
        double step;
    };
    const Case cases[] = {
        {"instant, white", 0.0, 1.5, 0.0, 16382},     {"instant, quantised", 0.0, 0.0, 0.0, 8191},
        {"30 ms, white", 0.03, 1.5, 0.0, 16382},      {"300 ms, white", 0.3, 1.5, 0.0, 8191},
        {"300 ms, correlated", 0.3, 1.5, 0.8, 16382}, {"1 s, white", 1.0, 1.5, 0.0, 16382},
        {"1 s, quiet", 1.0, 0.2, 0.0, 4096},          {"1 s, correlated", 1.0, 1.5, 0.8, 8191},
        {"1 s, small step", 1.0, 1.5, 0.0, 40},
    };
    constexpr double TARGET = 0.1;
    for (const Case& c : cases) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(testing::Message() << c.what << ", seed " << seed);
            const double from = -c.step / 2;
            Approach input(from, from + c.step, c.tau_s, c.sd, c.rho, seed);
            // The collection that follows: the samples the noise needs for the target,
            // (sd / target)^2 tau_int, at least the fewest.
            const double tau_int = (1.0 + c.rho) / (1.0 - c.rho);
            const double samples =
                std::max(20.0, std::pow(std::max(c.sd, 0.29) / TARGET, 2.0) * tau_int);
            SettleSetup setup{.before = {from},
                              .step = {c.step},
                              .sample_period_s = PERIOD,
                              .collection_samples = static_cast<std::uint64_t>(samples)};
            SettleRule rule(setup);
            const std::optional<double> at = settle_time(rule, input, setup.timeout_s);
            ASSERT_TRUE(at.has_value());
            const double t = samples * PERIOD;
            const double averaged = c.tau_s > 0 ? c.tau_s / t * -std::expm1(-t / c.tau_s) : 0.0;
            EXPECT_LE(input.left() * averaged, TAIL_SHARE * TARGET);
            // Its floor: the time the transient takes to fall to a fifth of the target.
            const double floor =
                c.tau_s > 0 ? c.tau_s * std::log(c.step * averaged / (TAIL_SHARE * TARGET)) : 0;
            EXPECT_LE(*at, 1.3 * std::max(floor, 0.0) + 0.3);
        }
    }
}

// A point whose outputs do not move has nothing to settle from; a level that keeps moving
// never settles; one channel still moving holds the point.
TEST(SettleRuleTest, NoStepSettlesAtOnceAndAMovingLevelNever) {
    SettleRule still({.before = {10.0}, .step = {0.0}, .sample_period_s = PERIOD});
    Approach flat(10, 10, 0.0, 1.5, 0.0, 9);
    EXPECT_LE(settle_time(still, flat, 30.0).value_or(99.0), 0.25);

    // Slower than the timeout allows for (5 s against a slowest of about 2 s).
    SettleRule slow({.before = {-4000.0}, .step = {8000.0}, .sample_period_s = PERIOD});
    Approach creeping(-4000, 4000, 5.0, 1.5, 0.0, 9);
    EXPECT_EQ(settle_time(slow, creeping, 30.0), std::nullopt);

    SettleRule two({.before = {0.0, 0.0}, .step = {1000.0, 1000.0}, .sample_period_s = PERIOD});
    Approach fast(0, 1000, 0.0, 1.5, 0.0, 3);
    Approach ramp(0, 1000, 5.0, 1.5, 0.0, 4);
    for (int k = 1; k < 1000; ++k) {
        const double v[] = {fast.next(), ramp.next()};
        EXPECT_FALSE(two.add(k * PERIOD, v)) << k;
    }
    EXPECT_TRUE(two.channel_settled(0));
}

// The tails of a sweep add up in its offset: each point's share shrinks with the points so
// that together they stay within a quarter of the line's standard error, never above a fifth.
TEST(TailShareTest, AQuarterOfTheLinesStandardErrorAtMostAFifth) {
    EXPECT_EQ(tail_share(1), TAIL_SHARE);
    EXPECT_EQ(tail_share(0), TAIL_SHARE);
    EXPECT_DOUBLE_EQ(tail_share(5), 0.25 / std::sqrt(5.0));
    EXPECT_DOUBLE_EQ(tail_share(100), 0.025);
}

// A step too small to show its transient in the noise: unknown, its time constant could be
// any the timeout allows, and the rule waits that out; measured at a large step before, it
// settles as fast as that one did.
TEST(SettleRuleTest, ASmallStepSettlesByTheTimeConstantMeasuredBefore) {
    SettleRule large({.before = {-4000.0}, .step = {8000.0}, .sample_period_s = PERIOD});
    Approach big(-4000, 4000, 0.03, 1.5, 0.0, 21);
    ASSERT_TRUE(settle_time(large, big, 30.0).has_value());
    const std::optional<double> measured = large.measured_tau_s(0);
    ASSERT_TRUE(measured.has_value());
    EXPECT_NEAR(*measured, 0.03, 0.01);

    SettleRule unknown({.before = {4000.0}, .step = {2.0}, .sample_period_s = PERIOD});
    Approach small(4000, 4002, 0.03, 1.5, 0.0, 22);
    const std::optional<double> slow = settle_time(unknown, small, 30.0);
    EXPECT_FALSE(unknown.measured_tau_s(0).has_value());
    SettleRule known(
        {.before = {4000.0}, .step = {2.0}, .sample_period_s = PERIOD, .known_tau_s = {measured}});
    Approach again(4000, 4002, 0.03, 1.5, 0.0, 22);
    const std::optional<double> fast = settle_time(known, again, 30.0);
    ASSERT_TRUE(fast.has_value());
    EXPECT_LE(*fast, 0.5);
    EXPECT_GT(slow.value_or(99.0), *fast);
}

// The rule's false alarms do not grow with the channels: 5000 inputs that step at once all
// settle within a few windows.
TEST(SettleRuleTest, ManyChannelsSettleAsSoonAsOne) {
    constexpr std::size_t CHANNELS = 5000;
    SettleSetup setup{.before = std::vector<double>(CHANNELS, -4000.0),
                      .step = std::vector<double>(CHANNELS, 8000.0),
                      .sample_period_s = PERIOD};
    SettleRule rule(setup);
    std::mt19937_64 engine(5000);
    std::normal_distribution<double> gauss(0.0, 1.5);
    std::vector<double> sample(CHANNELS);
    int k = 1;
    for (; k <= 100; ++k) {
        for (double& v : sample) {
            v = std::round(4000.0 + gauss(engine));
        }
        if (rule.add(k * PERIOD, sample)) {
            break;
        }
    }
    EXPECT_LE(k, 30);
}

// A trend in a collection: a ramp or a decaying tail is found, noise is not, at a false-alarm
// rate that holds for the channels together, correlated noise included.
TEST(HalvesTrendTest, FindsATrendAndKeepsItsFalseAlarmsForAllChannels) {
    std::vector<double> ramp;
    for (int k = 0; k < 300; ++k) {
        ramp.push_back(std::round(0.01 * k + 0.0));
    }
    Approach tail(0, 3, 1.0, 1.5, 0.0, 11);
    std::vector<double> tailing;
    for (int k = 0; k < 300; ++k) {
        tailing.push_back(tail.next());
    }
    EXPECT_TRUE(halves_trend(ramp, 8).significant);
    EXPECT_TRUE(halves_trend(tailing, 8).significant);
    EXPECT_FALSE(halves_trend(std::vector<double>(300, 5.0), 8).significant);

    for (const double rho : {0.0, 0.8}) {
        SCOPED_TRACE(rho);
        constexpr int TRIALS = 100;
        constexpr std::size_t CHANNELS = 100;
        int alarms = 0;
        for (int trial = 0; trial < TRIALS; ++trial) {
            bool any = false;
            for (std::size_t c = 0; c < CHANNELS; ++c) {
                Approach noise(0, 0, 0.0, 1.5, rho,
                               static_cast<unsigned>(static_cast<std::size_t>(trial) * 1000 + c));
                std::vector<double> values;
                for (int k = 0; k < 400; ++k) {
                    values.push_back(noise.next());
                }
                any = any || halves_trend(values, CHANNELS).significant;
            }
            alarms += any ? 1 : 0;
        }
        // alpha 0.01 over all channels: a handful of 100 trials at most.
        EXPECT_LE(alarms, 6);
    }
}

}  // namespace
}  // namespace kmvcal
