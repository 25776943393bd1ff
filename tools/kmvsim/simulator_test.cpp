#include "tools/kmvsim/simulator.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ulvlibsh/table.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace kmvsim {
namespace {

using ulvlibsh::testing::required_lines;
using ulvlibsh::testing::TempTable;

// Four analog inputs and three analog outputs: input 3 has no output partner.
std::string device_lines() {
    std::string out = required_lines();
    for (int i = 0; i < 4; ++i) {
        out += fmt::format("AI_{:02}=W\n", i);
    }
    for (int i = 0; i < 3; ++i) {
        out += fmt::format("AO_{:02}=W\n", i);
    }
    return out;
}

// A table attached in this process with its catalogue, as the simulator builds it.
class SimulatorTest : public ::testing::Test {
  protected:
    SimulatorTest()
        : table_(device_lines(), ""),
          attached_(ulvlibsh::LibShTable::attach(table_.settings())),
          cat(attached_.catalogue()) {}

    // A model with no noise and the given errors for inputs 0 to 3.
    static DeviceModel exact(std::vector<ChannelError> channels) {
        return DeviceModel{std::move(channels), 0.0};
    }

    TempTable table_;
    ulvlibsh::LibShTable attached_;
    const ulvlibsh::LibShCached& cat;
    Engine engine{42};
};

TEST(InputCountTest, RoundsHalfAwayFromZeroAndClampsToInt16) {
    struct Case {
        double output = 0.0;
        ChannelError error;
        double noise = 0.0;
        std::int16_t expected = 0;
    };
    const Case cases[] = {
        {1000, {1.0, 0.0}, 0.0, 1000},
        {1000, {1.01, -3.2}, 0.0, 1007},      // 1006.8
        {2, {1.0, 0.5}, 0.0, 3},              // 2.5 rounds up
        {-1000, {1.01, 0.5}, 0.0, -1010},     // -1009.5 rounds away from zero
        {0, {1.0, 4.4}, 0.0, 4},              // no partner: the offset alone
        {100, {1.0, 0.0}, -1.6, 98},          // noise is added before rounding
        {32767, {1.02, 0.0}, 0.0, 32767},     // clamped above
        {-32768, {1.02, -5.0}, 0.0, -32768},  // clamped below
        {30000, {1e300, 0.0}, 0.0, 32767},    // far beyond the range
    };
    for (const Case& c : cases) {
        EXPECT_EQ(input_count(c.output, c.error, c.noise), c.expected)
            << c.output << " * " << c.error.gain << " + " << c.error.offset << " + " << c.noise;
    }
}

TEST_F(SimulatorTest, EachInputReadsItsOwnOutputThroughItsOwnError) {
    cat.ao[0]->write_short(100);
    cat.ao[1]->write_short(-200);
    cat.ao[2]->write_short(32000);
    const DeviceModel model = exact({{1.0, 0.0}, {1.05, 2.0}, {1.1, 0.0}, {0.9, -7.3}});
    step(cat, model, engine);
    EXPECT_EQ(cat.ai[0]->read_short(), 100);
    EXPECT_EQ(cat.ai[1]->read_short(), -208);   // -210 + 2
    EXPECT_EQ(cat.ai[2]->read_short(), 32767);  // 35200, clamped
    EXPECT_EQ(cat.ai[3]->read_short(), -7);     // no partner: its offset

    // The inputs follow the outputs from one cycle to the next.
    cat.ao[0]->write_short(-5);
    cat.ao[2]->write_short(10);
    step(cat, model, engine);
    EXPECT_EQ(cat.ai[0]->read_short(), -5);
    EXPECT_EQ(cat.ai[2]->read_short(), 11);
    EXPECT_EQ(cat.ai[3]->read_short(), -7);  // the outputs do not reach it
}

// Mean and standard deviation of `n` successive readings of input `channel`.
struct Spread {
    double mean;
    double sd;
};
Spread measure(const ulvlibsh::LibShCached& cat, const DeviceModel& model, Engine& engine,
               std::size_t channel, int n) {
    double sum = 0.0;
    double squares = 0.0;
    for (int k = 0; k < n; ++k) {
        step(cat, model, engine);
        const double v = cat.ai[channel]->read_short();
        sum += v;
        squares += v * v;
    }
    const double mean = sum / n;
    return {mean, std::sqrt(squares / n - mean * mean)};
}

TEST_F(SimulatorTest, NoiseHasTheRequestedDeviationAroundTheLoopbackValue) {
    cat.ao[0]->write_short(1000);
    const DeviceModel model{{{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {1.0, 250.0}}, 1.5};
    const Spread looped = measure(cat, model, engine, 0, 4000);
    EXPECT_NEAR(looped.mean, 1000.0, 0.15);
    EXPECT_NEAR(looped.sd, 1.53, 0.1);  // 1.5, widened a little by the rounding
    const Spread alone = measure(cat, model, engine, 3, 4000);
    EXPECT_NEAR(alone.mean, 250.0, 0.15);
    EXPECT_NEAR(alone.sd, 1.53, 0.1);
}

TEST_F(SimulatorTest, ASeedRepeatsTheRun) {
    const DeviceSettings settings{1.5, 0.01, 8.0};
    auto run = [&](std::uint64_t seed) {
        Engine e(seed);
        const DeviceModel model = draw_model(cat.ai.size(), settings, e);
        std::vector<std::int16_t> readings;
        for (int k = 0; k < 20; ++k) {
            step(cat, model, e);
            for (const auto* ai : cat.ai) {
                readings.push_back(ai->read_short());
            }
        }
        return readings;
    };
    cat.ao[1]->write_short(2000);
    EXPECT_EQ(run(7), run(7));
    EXPECT_NE(run(7), run(8));
}

// Today's readings for a seed with the default settings, with and without a settling state: the
// settling and the bow leave a run without them exactly as it was.
TEST_F(SimulatorTest, DefaultSettingsReadAsPinnedForASeed) {
    const std::vector<std::int16_t> pinned = {994,  -8225, 8134, -4,    993,  -8229,
                                              8133, 0,     992,  -8228, 8135, -3};
    for (const bool with_settling : {false, true}) {
        Engine e(20261223);
        const DeviceModel model = draw_model(cat.ai.size(), DeviceSettings{}, e);
        EXPECT_EQ(model.channels[0].gain, 0.99787824056461205);
        EXPECT_EQ(model.channels[3].offset, -1.6448495386513198);
        Settling settling = settling_for(model, 10.0);
        cat.ao[0]->write_short(1000);
        cat.ao[1]->write_short(-8192);
        cat.ao[2]->write_short(8192);
        std::vector<std::int16_t> readings;
        for (int k = 0; k < 3; ++k) {
            if (with_settling) {
                step(cat, model, settling, e);
            } else {
                step(cat, model, e);
            }
            for (const auto* ai : cat.ai) {
                readings.push_back(ai->read_short());
            }
        }
        EXPECT_EQ(readings, pinned) << (with_settling ? "with" : "without") << " settling";
    }
}

// A seeded run with noise, settling and a bow through outputs that step up and down: the readings
// of every cycle and the engine's next draw, as they were before the correlated noise, the drift
// and the hysteresis came. Without those options the engine draws the same numbers in the same
// order, and the inputs read the same counts.
TEST_F(SimulatorTest, ShapedRunReadsAsPinnedForASeed) {
    const std::vector<std::int16_t> pinned = {2,    -4,    4,    9, 3,    -10,   3,    7,
                                              1129, -1147, 2253, 1, 1940, -1970, 3863, 4,
                                              824,  -840,  2797, 5, 27,   -34,   2035, 8};
    Engine e(20261225);
    DeviceSettings settings;
    settings.noise = 2.0;
    settings.tau_ms = 30.0;
    settings.nonlinearity = 5.0;
    const DeviceModel model = draw_model(cat.ai.size(), settings, e);
    Settling settling = settling_for(model, 10.0);
    const std::int16_t outputs[][3] = {{0, 0, 0},           {0, 0, 0},          {4000, -4000, 8000},
                                       {4000, -4000, 8000}, {-2000, 2000, 100}, {-2000, 2000, 100}};
    std::vector<std::int16_t> readings;
    for (const auto& cycle : outputs) {
        for (std::size_t i = 0; i < 3; ++i) {
            cat.ao[i]->write_short(cycle[i]);
        }
        step(cat, model, settling, e);
        for (const auto* ai : cat.ai) {
            readings.push_back(ai->read_short());
        }
    }
    EXPECT_EQ(readings, pinned);
    EXPECT_EQ(e(), 2866020629562625119u);  // the engine has drawn as many numbers as it did
}

TEST(BowTest, IsCCountsAtFullScaleAndNothingAtZero) {
    struct Case {
        double output;
        double nonlinearity;
        double expected;
    };
    const Case cases[] = {
        {8192, 40.0, 40.0},  {-8192, 40.0, 40.0}, {0, 40.0, 0.0},
        {4096, -20.0, -5.0}, {-16384, 3.0, 12.0}, {8192, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bow(c.output, c.nonlinearity), c.expected)
            << c.output << ", C " << c.nonlinearity;
    }
    EXPECT_EQ(target_level(8192, {1.01, -3.0}, 40.0), 8192 * 1.01 - 3.0 + 40.0);
    EXPECT_EQ(target_level(1234, {1.01, -3.0}, 0.0), 1234 * 1.01 - 3.0);
}

TEST_F(SimulatorTest, TheBowReachesTheInputs) {
    cat.ao[0]->write_short(8192);
    cat.ao[1]->write_short(-8192);
    cat.ao[2]->write_short(0);
    DeviceModel model = exact({{1.0, 0.0}, {1.0, 0.0}, {1.0, 2.0}, {1.0, -7.0}});
    model.nonlinearity = -40.0;
    step(cat, model, engine);
    EXPECT_EQ(cat.ai[0]->read_short(), 8152);
    EXPECT_EQ(cat.ai[1]->read_short(), -8232);
    EXPECT_EQ(cat.ai[2]->read_short(), 2);   // no bow at 0: the offset alone
    EXPECT_EQ(cat.ai[3]->read_short(), -7);  // no partner: the offset alone
}

// A step of the output: the input starts at its first target at once, then covers
// 1 - exp(-k period / tau) of the step after k cycles, within the rounding to a count.
TEST_F(SimulatorTest, AnInputSettlesFirstOrderTowardsAStep) {
    for (const double tau : {0.0, 10.0, 50.0, 1000.0}) {
        DeviceModel model = exact({{1.0, 0.0}, {1.02, 5.0}, {1.0, 0.0}, {1.0, 0.0}});
        model.tau_ms = tau;
        Settling settling = settling_for(model, 10.0);
        EXPECT_NEAR(settling.fraction, tau == 0.0 ? 1.0 : 1.0 - std::exp(-10.0 / tau), 1e-12);
        cat.ao[0]->write_short(-2000);
        cat.ao[1]->write_short(3000);
        step(cat, model, settling, engine);
        EXPECT_EQ(cat.ai[0]->read_short(), -2000) << "tau " << tau;  // no transient at the start
        EXPECT_EQ(cat.ai[1]->read_short(), 3065) << "tau " << tau;
        cat.ao[0]->write_short(20000);
        for (int k = 1; k <= 60; ++k) {
            step(cat, model, settling, engine);
            const double settled =
                tau == 0.0 ? 1.0 : 1.0 - std::exp(-static_cast<double>(k) * 10.0 / tau);
            EXPECT_NEAR(cat.ai[0]->read_short(), -2000.0 + 22000.0 * settled, 0.5 + 1e-9)
                << "tau " << tau << ", cycle " << k;
            EXPECT_EQ(cat.ai[1]->read_short(), 3065) << "tau " << tau;  // its output stayed
        }
    }
}

// The noise is added after the settling: it never reaches the settled levels, and successive
// samples stay independent even while the input hardly moves.
TEST_F(SimulatorTest, NoiseIsAddedAfterTheSettling) {
    cat.ao[0]->write_short(1000);
    DeviceModel noisy = exact({{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}});
    noisy.tau_ms = 1e6;
    noisy.noise = 3.0;
    DeviceModel quiet = noisy;
    quiet.noise = 0.0;
    Settling noisy_levels = settling_for(noisy, 10.0);
    Settling quiet_levels = settling_for(quiet, 10.0);
    Engine quiet_engine(1);
    const int n = 4000;
    std::vector<double> readings;
    for (int k = 0; k < n; ++k) {
        if (k == 1) {
            cat.ao[0]->write_short(2000);  // a step the input follows very slowly
        }
        step(cat, noisy, noisy_levels, engine);
        readings.push_back(cat.ai[0]->read_short());
        step(cat, quiet, quiet_levels, quiet_engine);
    }
    EXPECT_EQ(noisy_levels.levels, quiet_levels.levels);

    // Deviations from the settled level: mean 0, deviation 3 (widened a little by the rounding),
    // no correlation from one sample to the next.
    const double fraction = noisy_levels.fraction;
    double sum = 0.0;
    double squares = 0.0;
    double products = 0.0;
    double previous = 0.0;
    for (int k = 0; k < n; ++k) {
        const double level = 2000.0 - 1000.0 * std::pow(1.0 - fraction, k);
        const double deviation = readings[static_cast<std::size_t>(k)] - level;
        sum += deviation;
        squares += deviation * deviation;
        products += k > 0 ? deviation * previous : 0.0;
        previous = deviation;
    }
    const double mean = sum / n;
    const double variance = squares / n - mean * mean;
    EXPECT_NEAR(mean, 0.0, 0.2);
    EXPECT_NEAR(std::sqrt(variance), 3.01, 0.15);
    EXPECT_NEAR((products / (n - 1) - mean * mean) / variance, 0.0, 0.1);
}

// Low-passed noise over 20000 cycles of one seed: standard deviation the model's, lag-1
// correlation exp(-period / noise tau), and each input's noise its own. The noise is 20 counts so
// that the rounding to a count hardly shows. Bounds, at about 5 standard errors of each estimate
// for an AR(1) series with c = exp(-10 / 40) = 0.78: the deviation +-1 count (its error about
// 0.2), the lag-1 correlation +-0.025 (about 0.0044), the correlation of two inputs +-0.07 (about
// 0.014), the mean +-2 counts (about 0.4).
TEST_F(SimulatorTest, LowPassedNoiseKeepsItsDeviationAndCorrelatesAsFirstOrder) {
    DeviceModel model = exact({{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}});
    model.noise = 20.0;
    model.noise_tau_ms = 40.0;
    Settling settling = settling_for(model, 10.0);
    const double c = std::exp(-10.0 / 40.0);
    EXPECT_NEAR(settling.noise_carry, c, 1e-15);
    EXPECT_NEAR(settling.noise_fresh, std::sqrt(1.0 - c * c), 1e-15);
    cat.ao[0]->write_short(1000);
    cat.ao[1]->write_short(-3000);
    const int n = 20000;
    std::vector<double> first;
    std::vector<double> second;
    for (int k = 0; k < n; ++k) {
        step(cat, model, settling, engine);
        first.push_back(cat.ai[0]->read_short() - 1000.0);
        second.push_back(cat.ai[1]->read_short() + 3000.0);
    }
    auto mean_of = [&](const std::vector<double>& v) {
        double sum = 0.0;
        for (const double x : v) {
            sum += x;
        }
        return sum / static_cast<double>(v.size());
    };
    // The covariance of a[k] and b[k + lag] about their means.
    auto covariance = [&](const std::vector<double>& a, const std::vector<double>& b, int lag) {
        const double ma = mean_of(a);
        const double mb = mean_of(b);
        double sum = 0.0;
        for (std::size_t k = 0; k + static_cast<std::size_t>(lag) < a.size(); ++k) {
            sum += (a[k] - ma) * (b[k + static_cast<std::size_t>(lag)] - mb);
        }
        return sum / static_cast<double>(a.size() - static_cast<std::size_t>(lag));
    };
    const double variance = covariance(first, first, 0);
    EXPECT_NEAR(mean_of(first), 0.0, 2.0);
    EXPECT_NEAR(std::sqrt(variance), 20.0, 1.0);
    EXPECT_NEAR(covariance(first, first, 1) / variance, c, 0.025);
    EXPECT_NEAR(std::sqrt(covariance(second, second, 0)), 20.0, 1.0);
    EXPECT_NEAR(covariance(second, second, 1) / covariance(second, second, 0), c, 0.025);
    EXPECT_NEAR(covariance(first, second, 0) / std::sqrt(variance * covariance(second, second, 0)),
                0.0, 0.07);
}

// The low-passed noise starts stationary: over 4000 runs of one seed, the first sample of a run
// and its fifth already have the model's deviation (20 counts; +-1 is 4.5 standard errors of
// 0.22), with no warm-up from zero.
TEST_F(SimulatorTest, LowPassedNoiseStartsStationary) {
    DeviceModel model = exact({{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}});
    model.noise = 20.0;
    model.noise_tau_ms = 1000.0;
    cat.ao[0]->write_short(0);
    const int runs = 4000;
    double first = 0.0;
    double fifth = 0.0;
    for (int r = 0; r < runs; ++r) {
        Settling settling = settling_for(model, 10.0);
        for (int k = 0; k < 5; ++k) {
            step(cat, model, settling, engine);
            const double v = cat.ai[0]->read_short();
            (k == 0 ? first : fifth) += k == 0 || k == 4 ? v * v : 0.0;
        }
    }
    EXPECT_NEAR(std::sqrt(first / runs), 20.0, 1.0);
    EXPECT_NEAR(std::sqrt(fifth / runs), 20.0, 1.0);
}

// Each input's offset drifts at its channel's rate, in counts per minute of cycles x period:
// 60 counts a minute is 0.01 counts a cycle of 10 ms.
TEST_F(SimulatorTest, AnInputDriftsAtItsChannelsRateInCycleTime) {
    const DeviceModel model =
        exact({{1.0, 0.0, 60.0}, {1.02, 5.0, -30.0}, {1.0, 2.0, 0.0}, {1.0, -7.0, 6.0}});
    Settling settling = settling_for(model, 10.0);
    cat.ao[0]->write_short(1000);
    cat.ao[1]->write_short(-500);
    cat.ao[2]->write_short(300);
    struct Expected {
        int cycle;
        std::int16_t ai[4];
    };
    const Expected checks[] = {
        {0, {1000, -505, 302, -7}},     // no drift yet at the start
        {1500, {1015, -513, 302, -6}},  // 15 s: +15, -7.5, 0, +1.5 (halves away from zero)
        {6000, {1060, -535, 302, -1}},  // a minute
    };
    int cycle = 0;
    for (const Expected& e : checks) {
        for (; cycle <= e.cycle; ++cycle) {
            step(cat, model, settling, engine);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(cat.ai[i]->read_short(), e.ai[i]) << "input " << i << ", cycle " << e.cycle;
        }
    }
    EXPECT_EQ(settling.cycles, 6001u);
}

// The drift's shares come after every gain and offset: a seed's errors are what they are without
// a drift, and each channel drifts its own rate within the largest.
TEST(DrawModelTest, DriftSharesFollowTheErrorsAndLieWithinTheDrift) {
    DeviceSettings settings;
    Engine plain_engine(11);
    const DeviceModel plain = draw_model(16, settings, plain_engine);
    settings.drift = 0.5;
    Engine drifting_engine(11);
    const DeviceModel drifting = draw_model(16, settings, drifting_engine);
    EXPECT_EQ(drifting.drift, 0.5);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(plain.channels[i].drift_per_min, 0.0);
        EXPECT_EQ(drifting.channels[i].gain, plain.channels[i].gain);
        EXPECT_EQ(drifting.channels[i].offset, plain.channels[i].offset);
        EXPECT_THAT(drifting.channels[i].drift_per_min,
                    ::testing::AllOf(::testing::Ge(-0.5), ::testing::Le(0.5)));
    }
    EXPECT_NE(drifting.channels[0].drift_per_min, drifting.channels[1].drift_per_min);
    // 16 more draws, one per channel.
    for (int k = 0; k < 16; ++k) {
        (void)plain_engine();
    }
    EXPECT_EQ(plain_engine(), drifting_engine());
}

// Hysteresis: the input lags H counts behind the way its output last moved, holds that while the
// output stays, and none before the first move; an input without an output never moves.
TEST_F(SimulatorTest, HysteresisLagsBehindTheOutputsLastMoveBothWays) {
    DeviceModel model = exact({{1.0, 0.0}, {1.0, 2.0}, {1.0, 0.0}, {1.0, -7.0}});
    model.hysteresis = 3.0;
    Settling settling = settling_for(model, 10.0);
    struct Case {
        std::int16_t output;
        std::int16_t expected;
    };
    const Case cases[] = {
        {1000, 1000},  // the first cycle: no move yet
        {1000, 1000},  // still none
        {2000, 1997},  // up: H below
        {2000, 1997},  // stays up
        {500, 503},    // down: H above
        {500, 503},    // stays down
        {600, 597},    // up again
        {-600, -597},  // down, through zero
    };
    int cycle = 0;
    for (const Case& c : cases) {
        cat.ao[0]->write_short(c.output);
        cat.ao[1]->write_short(static_cast<std::int16_t>(-c.output));  // the mirror image
        step(cat, model, settling, engine);
        EXPECT_EQ(cat.ai[0]->read_short(), c.expected) << "cycle " << cycle;
        EXPECT_EQ(cat.ai[1]->read_short(), -c.expected + 2) << "cycle " << cycle;
        EXPECT_EQ(cat.ai[3]->read_short(), -7) << "cycle " << cycle;
        ++cycle;
    }
}

TEST(ModelJsonTest, GivesEveryValueBackExactlyInOneLine) {
    DeviceModel model{{{0.99787824056461205, -4.1218473001662996, 0.25}, {1.0, 0.1}}, 1.5};
    model.tau_ms = 12.5;
    model.nonlinearity = -0.30000000000000004;
    model.noise_tau_ms = 40.0;
    model.drift = 0.5;
    model.hysteresis = 2.0;
    EXPECT_EQ(model_json(model, 18446744073709551615u, 10.0),
              R"({"seed":18446744073709551615,"noise":1.5,"tau_ms":12.5,)"
              R"("nonlinearity":-0.30000000000000004,"noise_tau_ms":40,"drift_per_min":0.5,)"
              R"("hysteresis":2,"period_ms":10,"channels":[)"
              R"({"gain":0.99787824056461205,"offset":-4.1218473001662996,"drift_per_min":0.25},)"
              R"({"gain":1,"offset":0.10000000000000001,"drift_per_min":0}]})");
    EXPECT_EQ(model_json(DeviceModel{}, 0, 1.0),
              R"({"seed":0,"noise":0,"tau_ms":0,"nonlinearity":0,"noise_tau_ms":0,)"
              R"("drift_per_min":0,"hysteresis":0,"period_ms":1,"channels":[]})");
}

TEST(DrawModelTest, ErrorsLieWithinTheSpreadsAndDifferPerChannel) {
    Engine engine(3);
    const DeviceModel model = draw_model(16, {1.5, 0.02, 10.0}, engine);
    ASSERT_EQ(model.channels.size(), 16u);
    EXPECT_EQ(model.noise, 1.5);
    for (const ChannelError& c : model.channels) {
        EXPECT_THAT(c.gain, ::testing::AllOf(::testing::Ge(0.98), ::testing::Le(1.02)));
        EXPECT_THAT(c.offset, ::testing::AllOf(::testing::Ge(-10.0), ::testing::Le(10.0)));
    }
    EXPECT_NE(model.channels[0].gain, model.channels[1].gain);
    EXPECT_NE(model.channels[0].offset, model.channels[1].offset);

    for (const ChannelError& c : draw_model(4, {0.0, 0.0, 0.0}, engine).channels) {
        EXPECT_EQ(c.gain, 1.0);
        EXPECT_EQ(c.offset, 0.0);
    }
}

TEST_F(SimulatorTest, RelayStateMirrorsTheRequestByte) {
    const DeviceModel model = exact({{}, {}, {}, {}});
    // The state is one byte wide: the byte after it must survive the mirror.
    cat.get_output_relay->raw().data[1] = 0xAB;
    for (const std::uint8_t request : std::initializer_list<std::uint8_t>{1, 0, 255, 1}) {
        // Garbage in the request's byte 1 must not reach the one-byte state.
        cat.set_output_relay->write_short(static_cast<std::int16_t>(0x7F00 | request));
        step(cat, model, engine);
        EXPECT_EQ(cat.get_output_relay->raw().data[0], request);
        EXPECT_EQ(cat.get_output_relay->raw().data[1], 0xAB);
    }
}

TEST_F(SimulatorTest, WatchdogCountsEveryCycleAndWraps) {
    const DeviceModel model = exact({{}, {}, {}, {}});
    struct Case {
        std::int16_t start;
        int cycles;
        std::int16_t expected;
    };
    const Case cases[] = {{0, 3, 3}, {32767, 1, -32768}, {-1, 2, 1}};
    for (const Case& c : cases) {
        cat.watchdog->write_short(c.start);
        for (int k = 0; k < c.cycles; ++k) {
            step(cat, model, engine);
        }
        EXPECT_EQ(cat.watchdog->read_short(), c.expected) << c.start << " + " << c.cycles;
    }
}

TEST_F(SimulatorTest, ConnectionIsUpWhileRunningAndDownAfterDisconnect) {
    const DeviceModel model = exact({{}, {}, {}, {}});
    step(cat, model, engine);
    EXPECT_EQ(cat.connect_status->raw().data[0], 1);
    EXPECT_EQ(cat.connect_indikator->raw().data[0], 1);
    disconnect(cat);
    EXPECT_EQ(cat.connect_status->raw().data[0], 0);
    EXPECT_EQ(cat.connect_indikator->raw().data[0], 0);
}

}  // namespace
}  // namespace kmvsim
