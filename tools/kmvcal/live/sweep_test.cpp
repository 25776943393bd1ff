// The sweep against a simulated driver in simulated time: every run below takes milliseconds of
// the machine's time, whatever the simulated seconds, and repeats exactly (one seeded engine).
#include "tools/kmvcal/live/sweep.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "tools/kmvcal/live/testing/fake_bench.h"
#include "tools/kmvcal/model/settling.h"
#include "ulvlibsh/device.h"

namespace kmvcal {
namespace {

using namespace std::chrono_literals;
using support::ExitStatus;
using support::StopKind;
using ::testing::ElementsAre;
using testing::FakeBench;
using testing::FakeChannel;
using testing::FakeOperator;
using testing::FakeSetup;
using ::testing::HasSubstr;

const std::vector<std::int16_t> OUTPUTS_BEFORE = {100, 110, 120, 130};
const std::string GIVEN_BACK =
    "outputs given back: KMVSH_AO_00 = 100, KMVSH_AO_01 = 110, KMVSH_AO_02 = 120, "
    "KMVSH_AO_03 = 130, KMVSH_KMVSetOutputRelay = 0";

// Four channels of different gains and offsets at a driver of 100 updates a second, their
// outputs at 100, 110, 120 and 130 before the run.
FakeSetup four_channels(const testing::Noise& noise, std::chrono::nanoseconds tau = 0ns) {
    const double gains[] = {1.002, 0.997, 1.0, 1.0105};
    const double offsets[] = {3.5, -7.25, 0.0, 12.0};
    FakeSetup setup;
    for (std::size_t i = 0; i < 4; ++i) {
        setup.channels.push_back(
            FakeChannel{.gain = gains[i], .offset = offsets[i], .tau = tau, .noise = noise});
    }
    setup.initial_outputs = OUTPUTS_BEFORE;
    return setup;
}

// A sweep of its own settings on a fake bench, and what its operator was told.
struct Sweep {
    explicit Sweep(FakeSetup setup) : bench(std::move(setup)) {}
    std::expected<SweepData, SweepFailure> run(const SweepSettings& settings,
                                               RunRecord* record = nullptr) {
        return run_sweep(bench, bench, settings, op, record);
    }
    std::vector<int> outputs() const {
        std::vector<int> values;
        for (std::size_t i = 0; i < bench.analog_outputs(); ++i) {
            values.push_back(bench.ao(i));
        }
        return values;
    }
    bool given_back() const {
        return outputs() == std::vector<int>(OUTPUTS_BEFORE.begin(), OUTPUTS_BEFORE.end()) &&
               bench.relay() == 0;
    }

    FakeBench bench;
    FakeOperator op;
};

// A sweep that collects at its first point until it is ended from outside.
SweepSettings endless() {
    SweepSettings settings;
    settings.points = {-8191, 8191};
    settings.samples = 100'000'000;
    return settings;
}

// The default sweep (five set points, each channel's standard error down to 0.1 counts) finds
// every channel's gain and offset, and gives the outputs back.
TEST(SweepTest, RecoversTheGainsAndOffsetsAndGivesTheOutputsBack) {
    Sweep sweep(four_channels(testing::white_noise(1.5)));
    const auto data = sweep.run(SweepSettings{});
    ASSERT_TRUE(data.has_value()) << data.error().message;
    EXPECT_NEAR(data->driver_rate_hz, 100.0, 1e-6);
    EXPECT_EQ(data->sample_rate_hz, data->driver_rate_hz);
    ASSERT_EQ(data->points.size(), 5u * 4u);
    for (const ChannelPoint& p : data->points) {
        EXPECT_TRUE(p.settled);
        EXPECT_LE(p.sem, 0.1);
        EXPECT_GE(p.count, 20u);
    }

    const auto results = evaluate(data->points, Tolerances{});
    ASSERT_TRUE(results.has_value()) << results.error().text();
    ASSERT_EQ(results->size(), 4u);
    for (const ChannelResult& r : *results) {
        SCOPED_TRACE(r.channel);
        const FakeChannel& truth = sweep.bench.channel(r.channel);
        // Within 5 standard errors of the model: a correct sweep misses with probability 6e-7
        // per comparison; the seed makes the outcome the same on every run.
        EXPECT_LT(std::abs(r.loopback.gain - truth.gain), 5 * *r.loopback.gain_se);
        EXPECT_LT(std::abs(r.loopback.offset - truth.offset), 5 * *r.loopback.offset_se);
        EXPECT_TRUE(r.pass);
    }

    EXPECT_TRUE(sweep.given_back());
    EXPECT_THAT(sweep.op.messages, ElementsAre(GIVEN_BACK));
    // Nothing is written before the driver is seen alive and its rate measured (0.3 s after
    // its first change).
    ASSERT_FALSE(sweep.bench.writes().empty());
    EXPECT_GE(sweep.bench.writes().front().at, 300ms);
    // Each point's progress begins settling and ends done; the last says nothing is left.
    const std::vector<Progress>& seen = sweep.op.progress_seen;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().phase, Progress::Phase::settling);
    EXPECT_EQ(seen.back().phase, Progress::Phase::done);
    EXPECT_EQ(seen.back().point, 4u);
    EXPECT_EQ(seen.back().seconds_left, 0.0);
    EXPECT_EQ(std::ranges::count_if(
                  seen, [](const Progress& p) { return p.phase == Progress::Phase::done; }),
              5);
}

// Inputs that settle slowly are waited for: when a point is collected, what is left of each
// channel's transient, averaged over the collection, is at most its share of the target
// (tail_share), and the sweep waits little longer than that takes (the floor:
// tau ln(step x average / (share x target))).
// The time constant the rule measured is the input's.
TEST(SweepTest, ASlowSettlingIsWaitedOutToAFifthOfTheTarget) {
    for (const std::chrono::milliseconds tau : {0ms, 150ms, 1000ms}) {
        for (const bool noisy : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << tau.count() << " ms, " << (noisy ? "noise" : "none"));
            Sweep sweep(
                four_channels(noisy ? testing::white_noise(1.5) : testing::no_noise(), tau));
            SweepSettings settings;
            settings.points = {-8191, 8191};
            const auto data = sweep.run(settings);
            ASSERT_TRUE(data.has_value()) << data.error().message;
            const double tau_s = std::chrono::duration<double>(tau).count();
            for (const ChannelPoint& p : data->points) {
                SCOPED_TRACE(p.point * 10 + p.channel);
                const double before = p.point == 0 ? OUTPUTS_BEFORE[p.channel] : -8191;
                const double target = sweep.bench.target(p.channel, p.set_point);
                const double step = std::abs(target - sweep.bench.target(p.channel, before));
                EXPECT_TRUE(p.settled);
                const double collection = static_cast<double>(p.count) * 0.01;
                const double averaged =
                    tau_s > 0 ? tau_s / collection * -std::expm1(-collection / tau_s) : 0.0;
                const double left = step * std::exp(-p.settle_s / std::max(tau_s, 1e-9));
                // Two points: a share of 0.25 / sqrt(2), above the fifth.
                const double share = tail_share(2);
                EXPECT_LE(left * averaged, share * settings.sem_target);
                const double floor =
                    tau_s > 0 ? tau_s * std::log(step * averaged / (share * settings.sem_target))
                              : 0.0;
                EXPECT_LE(p.settle_s, 1.3 * floor + 0.3);
                if (tau_s > 0) {
                    ASSERT_TRUE(p.tau_s.has_value());
                    EXPECT_NEAR(*p.tau_s, tau_s, 0.2 * tau_s);
                }
            }
        }
    }
}

// A point that does not settle within the settle timeout is marked so and collected anyway.
TEST(SweepTest, ThePointsThatOutlastTheSettleTimeoutAreMarkedUnsettled) {
    Sweep sweep(four_channels(testing::white_noise(1.0), 30s));
    SweepSettings settings;
    settings.points = {-8191, 8191};
    settings.samples = 40;
    settings.settle_timeout = 500ms;
    const auto data = sweep.run(settings);
    ASSERT_TRUE(data.has_value()) << data.error().message;
    ASSERT_EQ(data->points.size(), 8u);
    // Within half a second a time constant of 30 s is a drift: the collections move on until
    // the timeout, and the last is kept, marked.
    for (const ChannelPoint& p : data->points) {
        EXPECT_FALSE(p.settled);
        EXPECT_TRUE(p.drifting);
        EXPECT_LT(p.settle_s, 0.5) << "its last collection started before the timeout";
        EXPECT_EQ(p.count, 40u);
    }
    const Progress& last = sweep.op.progress_seen.back();
    EXPECT_EQ(last.phase, Progress::Phase::done);
    EXPECT_FALSE(last.settled);
    EXPECT_TRUE(sweep.given_back());
}

// Whatever ends a sweep in the middle, it says why first and then gives the outputs back.
TEST(SweepTest, TheOutputsAreGivenBackWhenTheRunEndsEarly) {
    struct Case {
        const char* what;
        std::function<void(FakeBench&)> script;
        ExitStatus status;
        std::string message;
        std::chrono::milliseconds by;  // found by this simulated time
    };
    const Case cases[] = {
        {"the driver stops", [](FakeBench& b) { b.stop_driver_at(1500ms); },
         ExitStatus::driver_not_alive, "the driver stopped: KMVSH_watchdog has not changed for 2 s",
         3520ms},
        {"Ctrl+C", [](FakeBench& b) { b.request_stop_at(1500ms, StopKind::interrupt); },
         ExitStatus::interrupted, "stopped by Ctrl+C", 1521ms},
        {"a request to terminate",
         [](FakeBench& b) { b.request_stop_at(1500ms, StopKind::terminate); },
         ExitStatus::terminated, "stopped by a request to terminate", 1521ms},
        {"another program writes", [](FakeBench& b) { b.write_output_at(1500ms, 3, 1234); },
         ExitStatus::error,
         "KMVSH_AO_03 was changed by another program: it holds 1234, where kmvcal wrote -8191",
         2520ms},
        {"another program opens the relay",
         [](FakeBench& b) { b.write_relay_request_at(1500ms, 0); }, ExitStatus::error,
         "KMVSH_KMVSetOutputRelay was changed by another program: it holds 0, where kmvcal "
         "wrote 1",
         1521ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sweep sweep(four_channels(testing::white_noise(1.0)));
        c.script(sweep.bench);
        const auto data = sweep.run(endless());
        ASSERT_FALSE(data.has_value());
        EXPECT_EQ(data.error().status, c.status);
        EXPECT_EQ(data.error().message, c.message);
        EXPECT_LE(sweep.bench.elapsed(), c.by);
        EXPECT_TRUE(sweep.given_back());
        EXPECT_THAT(sweep.op.messages, ElementsAre("failed: " + c.message, GIVEN_BACK));
    }
}

// A driver that never counts, or a stop while the sweep still watches it: nothing is written.
TEST(SweepTest, NothingIsWrittenBeforeTheDriverIsSeenAlive) {
    struct Case {
        const char* what;
        bool driver_running;
        std::optional<StopKind> stop;
        ExitStatus status;
        std::string message;
    };
    const Case cases[] = {
        {"no driver", false, std::nullopt, ExitStatus::driver_not_alive,
         "the driver is not alive: KMVSH_watchdog did not change within 2 s"},
        {"Ctrl+C while watching", true, StopKind::interrupt, ExitStatus::interrupted,
         "stopped by Ctrl+C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSetup setup = four_channels(testing::white_noise(1.0));
        setup.driver_running = c.driver_running;
        Sweep sweep(std::move(setup));
        if (c.stop) {
            sweep.bench.request_stop_at(100ms, *c.stop);
        }
        const auto data = sweep.run(SweepSettings{});
        ASSERT_FALSE(data.has_value());
        EXPECT_EQ(data.error().status, c.status);
        EXPECT_EQ(data.error().message, c.message);
        EXPECT_TRUE(sweep.bench.writes().empty());
        EXPECT_THAT(sweep.op.messages, ElementsAre("failed: " + c.message));
    }
}

// A table changed underneath is a fatal error, found within the second; the table is left as
// the sweep wrote it, and the operator is told what to set by hand.
TEST(SweepTest, ATableChangedUnderneathIsLeftAloneWithTheValuesToSetByHand) {
    Sweep sweep(four_channels(testing::white_noise(1.0)));
    const std::string change = R"(record 21 was "KMVSH_AO_01" and is now "KMVSH_AI_09")";
    sweep.bench.change_table_at(1500ms, change);
    base::set_panic_hook([](const base::PanicInfo&) {});
    EXPECT_THROW((void)sweep.run(endless()), base::PanicUnwind);
    base::set_panic_hook({});
    EXPECT_LE(sweep.bench.elapsed(), 2520ms);
    EXPECT_EQ(sweep.outputs(), (std::vector<int>{-8191, -8191, -8191, -8191}));
    EXPECT_EQ(sweep.bench.relay(), 1);
    EXPECT_LT(sweep.bench.writes().back().at, 1500ms) << "nothing written after the change";
    EXPECT_THAT(sweep.op.messages,
                ElementsAre(change + ": nothing more is written to the table; set these by hand: "
                                     "KMVSH_AO_00 = 100, KMVSH_AO_01 = 110, KMVSH_AO_02 = 120, "
                                     "KMVSH_AO_03 = 130, KMVSH_KMVSetOutputRelay = 0"));
}

// With --reference the operator is asked at each point for each channel's reading, the
// readings go with the points, and a slow answer does not count against the driver.
TEST(SweepTest, ReferenceReadingsAreAskedPerChannelAndRecorded) {
    Sweep sweep(four_channels(testing::white_noise(0.5)));
    SweepSettings settings;
    settings.points = {-4096, 4096};
    settings.channels = {3, 1};
    settings.samples = 50;
    settings.reference = true;
    // The instrument reads the outputs 0.1 % high; the operator takes 3 s for each answer.
    const double instrument = 1.001;
    std::size_t asked = 0;
    sweep.op.answer = [&](std::string_view) -> std::optional<double> {
        const std::size_t output = settings.channels[asked++ % 2];
        sweep.bench.advance(3s);
        return ulvlibsh::to_volts(sweep.bench.ao(output)) * instrument;
    };
    sweep.op.answer_resolution_volts = 1e-4;
    const auto data = sweep.run(settings);
    ASSERT_TRUE(data.has_value()) << data.error().message;
    ASSERT_EQ(sweep.op.questions.size(), 4u);
    EXPECT_THAT(sweep.op.questions[0],
                ::testing::StartsWith("KMVSH_AO_03 set to -4096 (-5.0006 V), read by KMVSH_AI_03 "
                                      "as "));
    EXPECT_THAT(sweep.op.questions[0],
                ::testing::EndsWith(" V): the reference reading in volts? "));
    EXPECT_THAT(sweep.op.questions[1], HasSubstr("KMVSH_AO_01 set to -4096 (-5.0006 V)"));
    EXPECT_THAT(sweep.op.questions[3], HasSubstr("KMVSH_AO_01 set to 4096 (+5.0006 V)"));
    for (const ChannelPoint& p : data->points) {
        ASSERT_TRUE(p.reference_volts.has_value());
        EXPECT_DOUBLE_EQ(*p.reference_volts, ulvlibsh::to_volts(p.set_point) * instrument);
        EXPECT_EQ(p.reference_resolution_volts, 1e-4) << "the typed reading's last digit";
    }
    const ReferenceAccuracy meter{.ranges = {{.range_volts = 10.0, .percent_of_reading = 0.0035}}};
    const auto results = evaluate(data->points, Tolerances{}, &meter);
    ASSERT_TRUE(results.has_value());
    for (const ChannelResult& r : *results) {
        EXPECT_NEAR(r.output->gain, instrument, 1e-9);
        EXPECT_NEAR(r.input->gain, sweep.bench.channel(r.channel).gain / instrument, 1e-3);
    }
    EXPECT_EQ(std::ranges::count_if(
                  sweep.op.progress_seen,
                  [](const Progress& p) { return p.phase == Progress::Phase::reference; }),
              2);
}

// An input that ends before the last answer ends the run as an error; one that ends with a stop
// request (Ctrl+C at a console ends the read first) as that stop.
TEST(SweepTest, AReferenceQuestionLeftUnansweredEndsTheRun) {
    struct Case {
        const char* what;
        std::optional<StopKind> stop;  // requested this long after the input ended
        std::chrono::milliseconds after;
        ExitStatus status;
        std::string message;
    };
    const Case cases[] = {
        {"the input ends", std::nullopt, 0ms, ExitStatus::error,
         "standard input ended before every reference reading was given"},
        {"Ctrl+C ends the input", StopKind::interrupt, 150ms, ExitStatus::interrupted,
         "stopped by Ctrl+C"},
        {"a stop too late for the input's end", StopKind::terminate, 250ms, ExitStatus::error,
         "standard input ended before every reference reading was given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sweep sweep(four_channels(testing::white_noise(0.5)));
        SweepSettings settings;
        settings.points = {-4096, 4096};
        settings.samples = 20;
        settings.reference = true;
        sweep.op.answer = [&](std::string_view) -> std::optional<double> {
            if (c.stop) {
                sweep.bench.request_stop_at(sweep.bench.elapsed() + c.after, *c.stop);
            }
            return std::nullopt;
        };
        const auto data = sweep.run(settings);
        ASSERT_FALSE(data.has_value());
        EXPECT_EQ(data.error().status, c.status);
        EXPECT_EQ(data.error().message, c.message);
        EXPECT_EQ(sweep.op.questions.size(), 1u);
        EXPECT_TRUE(sweep.given_back());
    }
}

TEST(SweepTest, ParkLeavesTheOutputsAtItsCount) {
    Sweep sweep(four_channels(testing::white_noise(1.0)));
    SweepSettings settings;
    settings.points = {-100, 100};
    settings.samples = 20;
    settings.park = 0;
    ASSERT_TRUE(sweep.run(settings).has_value());
    EXPECT_EQ(sweep.outputs(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(sweep.bench.relay(), 0);
    EXPECT_THAT(sweep.op.messages,
                ElementsAre("outputs given back: KMVSH_AO_00 = 0, KMVSH_AO_01 = 0, "
                            "KMVSH_AO_02 = 0, KMVSH_AO_03 = 0, KMVSH_KMVSetOutputRelay = 0"));
}

// The channels: the first 8 pairs the table holds unless named; named ones must have both an
// output and an input. A bad choice is a usage error before anything is written.
TEST(SweepTest, ChoosesTheChannels) {
    struct Case {
        const char* what;
        std::size_t inputs, outputs;
        std::vector<std::size_t> named;
        std::optional<std::vector<std::size_t>> used;  // empty: refused with `error`
        std::string error;
    };
    const Case cases[] = {
        {"the first 8 pairs of 10",
         10,
         12,
         {},
         std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7},
         ""},
        {"fewer pairs than 8", 3, 5, {}, std::vector<std::size_t>{0, 1, 2}, ""},
        {"named", 4, 4, {3, 1}, std::vector<std::size_t>{3, 1}, ""},
        {"no output", 6, 4, {4}, std::nullopt, "channel 4 has no analog output: the table holds 4"},
        {"no input",
         4,
         6,
         {1, 5},
         std::nullopt,
         "channel 5 has no analog input: the table holds 4"},
        {"no pair",
         0,
         4,
         {},
         std::nullopt,
         "the table holds no pair of an analog output and input (0 inputs, 4 outputs)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSetup setup;
        setup.channels.resize(c.inputs);
        setup.outputs = c.outputs;
        Sweep sweep(std::move(setup));
        SweepSettings settings;
        settings.points = {-100, 100};
        settings.samples = 5;
        settings.channels = c.named;
        const auto data = sweep.run(settings);
        if (!c.used) {
            ASSERT_FALSE(data.has_value());
            EXPECT_EQ(data.error().status, ExitStatus::usage);
            EXPECT_EQ(data.error().message, c.error);
            EXPECT_TRUE(sweep.bench.writes().empty());
            continue;
        }
        ASSERT_TRUE(data.has_value()) << data.error().message;
        std::vector<std::size_t> used;
        for (const ChannelPoint& p : data->points) {
            if (p.point == 0) {
                used.push_back(p.channel);
            }
        }
        EXPECT_EQ(used, *c.used);
    }
}

// --rate: samples no faster than asked, whatever the driver's rate.
TEST(SweepTest, ARateLimitSpacesTheSamples) {
    Sweep sweep(four_channels(testing::white_noise(1.0)));
    SweepSettings settings;
    settings.points = {-100, 100};
    settings.samples = 50;
    settings.rate_hz = 20.0;
    const auto data = sweep.run(settings);
    ASSERT_TRUE(data.has_value()) << data.error().message;
    EXPECT_NEAR(data->driver_rate_hz, 100.0, 1e-6);
    EXPECT_EQ(data->sample_rate_hz, 20.0);
    // Two points of 49 gaps of at least 0.9 / 20 s each while collecting.
    const auto first_write = sweep.bench.writes().front().at;
    EXPECT_GE(sweep.bench.elapsed() - first_write, 2 * 49 * 45ms);
}

// Two set points of 300 samples each at 100 updates a second: the first point collects from
// about 0.4 s to 3.4 s of simulated time.
SweepSettings two_points() {
    SweepSettings settings;
    settings.points = {-4096, 4096};
    settings.samples = 300;
    return settings;
}

// A driver event during a point (its connection lost, the relay bouncing open, the driver
// restarted with another device model) drops the point's samples and collects it again: every
// point kept holds samples of one driver with its outputs on the terminals. A point taken across
// the restart would mix two offsets 300 counts apart.
TEST(SweepTest, DriverEventsDropThePointAndCollectItAgain) {
    struct Case {
        const char* what;
        std::function<void(FakeBench&)> script;
        std::string cause;
    };
    const Case cases[] = {
        {"the connection drops",
         [](FakeBench& b) {
             b.connect_status_at(1500ms, 0);
             b.connect_status_at(1700ms, 1);
         },
         "KMVSH_KMVConnectStatus reads 0: the driver lost its connection to the device"},
        {"the relay bounces open", [](FakeBench& b) { b.relay_read_back_at(1505ms, 0); },
         "KMVSH_KMVGetOutputRelay reads 0: the output relay opened"},
        {"the driver is restarted", [](FakeBench& b) { b.restart_driver_at(1505ms, 200ms, 300.0); },
         "the driver's updates paused for 0.2"},
        {"the driver stalls", [](FakeBench& b) { b.restart_driver_at(1505ms, 60ms, 0.0); },
         "the driver's updates paused for 0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sweep sweep(four_channels(testing::white_noise(1.0)));
        c.script(sweep.bench);
        const auto data = sweep.run(two_points());
        ASSERT_TRUE(data.has_value()) << data.error().message;
        ASSERT_EQ(sweep.op.messages.size(), 2u);
        EXPECT_THAT(sweep.op.messages[0], ::testing::StartsWith("point 1 (-4096): " + c.cause));
        EXPECT_THAT(sweep.op.messages[0],
                    ::testing::EndsWith("; its samples are dropped and it is collected again"));
        EXPECT_EQ(sweep.op.messages[1], GIVEN_BACK);
        ASSERT_EQ(data->points.size(), 8u);
        for (const ChannelPoint& p : data->points) {
            SCOPED_TRACE(p.point * 10 + p.channel);
            EXPECT_EQ(p.count, 300u);
            EXPECT_LT(p.sd, 1.5) << "samples of one driver only";
            EXPECT_NEAR(p.mean, sweep.bench.target(p.channel, p.set_point), 0.5);
        }
        EXPECT_TRUE(sweep.given_back());
    }
}

// A driver whose device does not come back, whose relay never closes, or which keeps
// restarting ends the run with driver_not_alive; the outputs are given back.
TEST(SweepTest, ADriverThatCannotBeMeasuredEndsTheRunWithStatus3) {
    struct Case {
        const char* what;
        bool relay_follows;
        std::function<void(FakeBench&)> script;
        std::string message;
        std::size_t measured;  // points measured before the end
    };
    const Case cases[] = {
        {"the connection is lost for good", true,
         [](FakeBench& b) { b.connect_status_at(1500ms, 0); },
         "KMVSH_KMVConnectStatus did not read 1 within 2 s: the driver is not connected to the "
         "device (it reads 0)",
         0},
        {"the relay never closes", false, [](FakeBench&) {},
         "KMVSH_KMVGetOutputRelay did not read 1 within 2 s of the relay request: the output "
         "relay does not close (it reads 0)",
         0},
        {"the driver keeps restarting", true,
         [](FakeBench& b) {
             for (int i = 0; i < 6; ++i) {
                 b.restart_driver_at(1505ms + i * 1s, 100ms, 10.0);
             }
         },
         "point 1 (-4096) given up after 4 attempts: the driver's updates paused for 0.1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSetup setup = four_channels(testing::white_noise(1.0));
        setup.relay_follows = c.relay_follows;
        Sweep sweep(std::move(setup));
        c.script(sweep.bench);
        SweepSettings settings = two_points();
        settings.samples = 100;
        const auto data = sweep.run(settings);
        ASSERT_FALSE(data.has_value());
        EXPECT_EQ(data.error().status, ExitStatus::driver_not_alive);
        EXPECT_THAT(data.error().message, ::testing::StartsWith(c.message));
        EXPECT_EQ(sweep.op.measured.size(), c.measured);
        EXPECT_TRUE(sweep.given_back());
        EXPECT_EQ(sweep.op.messages.back(), GIVEN_BACK);
    }
}

// Collecting starts once the relay's read-back says the outputs reach the terminals: a relay
// that takes half a second to close leaves the inputs at 0 meanwhile, which a sweep that did not
// wait would settle on and measure.
TEST(SweepTest, CollectingWaitsForTheRelayToClose) {
    FakeSetup setup = four_channels(testing::white_noise(0.5));
    setup.relay_delay = 500ms;
    setup.inputs_need_relay = true;
    Sweep sweep(std::move(setup));
    SweepSettings settings = two_points();
    settings.samples = 50;
    const auto data = sweep.run(settings);
    ASSERT_TRUE(data.has_value()) << data.error().message;
    for (const ChannelPoint& p : data->points) {
        SCOPED_TRACE(p.point * 10 + p.channel);
        EXPECT_NEAR(p.mean, sweep.bench.target(p.channel, p.set_point), 0.5);
        if (p.point == 0) {
            EXPECT_GE(p.settle_s, 0.5) << "the relay closed at 0.5 s";
        }
    }
    EXPECT_TRUE(sweep.given_back());
}

// A table whose name was removed is still the driver's: the sweep stops within its check and
// gives the outputs back through the mapping, and says so.
TEST(SweepTest, ATableThatLostItsNameGetsTheOutputsBackThroughTheMapping) {
    Sweep sweep(four_channels(testing::white_noise(1.0)));
    sweep.bench.remove_name_at(1500ms);
    const auto data = sweep.run(endless());
    ASSERT_FALSE(data.has_value());
    const std::string removed = "shared region KMVSH was removed by another process";
    EXPECT_EQ(data.error().status, ExitStatus::error);
    EXPECT_EQ(data.error().message,
              removed + ": a driver started from now on would not see this table; the sweep stops");
    EXPECT_LE(sweep.bench.elapsed(), 2520ms);
    EXPECT_TRUE(sweep.given_back());
    EXPECT_THAT(sweep.op.messages,
                ElementsAre("failed: " + data.error().message,
                            removed + "; outputs given back through the table the driver maps: " +
                                GIVEN_BACK.substr(GIVEN_BACK.find(": ") + 2)));
}

// The run record as a test sees it: the calls, the values saved, the writes made before saving.
class RecordCalls final : public RunRecord {
  public:
    RecordCalls(const FakeBench& bench, bool fail) : bench_(bench), fail_(fail) {}
    quimbrel::Result<> saving(const SavedOutputs& values) override {
        calls.emplace_back("saving");
        saved = values;
        writes_before = bench_.writes().size();
        if (fail_) {
            return std::unexpected(quimbrel::Error("cannot keep the run's record in R/run.json",
                                                   {"No space left on device (os error 28)"}));
        }
        return {};
    }
    void given_back() noexcept override { calls.emplace_back("given_back"); }

    std::vector<std::string> calls;
    SavedOutputs saved;
    std::size_t writes_before = 0;

  private:
    const FakeBench& bench_;
    bool fail_;
};

// The values are saved right before the first write; the record is told they were given back
// only when every one was; a record that cannot be kept ends the run with nothing written.
TEST(SweepTest, TheRunRecordKeepsTheSavedValuesFromBeforeTheFirstWrite) {
    struct Case {
        const char* what;
        bool fail;
        std::function<void(FakeBench&)> script;
        std::vector<std::string> calls;
        bool wrote;
    };
    const Case cases[] = {
        {"a whole run", false, [](FakeBench&) {}, {"saving", "given_back"}, true},
        {"stopped",
         false,
         [](FakeBench& b) { b.request_stop_at(1500ms, StopKind::hang_up); },
         {"saving", "given_back"},
         true},
        {"a table that lost its name",
         false,
         [](FakeBench& b) { b.remove_name_at(1500ms); },
         {"saving", "given_back"},
         true},
        {"no driver", false, [](FakeBench& b) { b.stop_driver(); }, {}, false},
        {"the record cannot be kept", true, [](FakeBench&) {}, {"saving"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sweep sweep(four_channels(testing::white_noise(1.0)));
        c.script(sweep.bench);
        RecordCalls record(sweep.bench, c.fail);
        SweepSettings settings = two_points();
        settings.samples = 20;
        const auto data = sweep.run(settings, &record);
        EXPECT_EQ(record.calls, c.calls);
        EXPECT_EQ(!sweep.bench.writes().empty(), c.wrote);
        EXPECT_TRUE(sweep.given_back());
        if (!c.calls.empty()) {
            EXPECT_EQ(record.writes_before, 0u);
            EXPECT_EQ(record.saved.channels, (std::vector<std::size_t>{0, 1, 2, 3}));
            EXPECT_EQ(record.saved.output_names,
                      (std::vector<std::string>{"KMVSH_AO_00", "KMVSH_AO_01", "KMVSH_AO_02",
                                                "KMVSH_AO_03"}));
            EXPECT_EQ(record.saved.outputs, OUTPUTS_BEFORE);
            EXPECT_EQ(record.saved.relay_name, "KMVSH_KMVSetOutputRelay");
            EXPECT_EQ(record.saved.relay, 0);
        }
        if (c.fail) {
            ASSERT_FALSE(data.has_value());
            EXPECT_EQ(data.error().status, ExitStatus::error);
            EXPECT_EQ(data.error().message,
                      "cannot keep the run's record in R/run.json: No space left on device (os "
                      "error 28); nothing was written to the table");
        }
    }

    // A table that shrank underneath is left alone, so the record stays for a later restore.
    Sweep sweep(four_channels(testing::white_noise(1.0)));
    sweep.bench.change_table_at(1500ms, "shared region KMVSH shrank underneath this program");
    RecordCalls record(sweep.bench, false);
    base::set_panic_hook([](const base::PanicInfo&) {});
    EXPECT_THROW((void)sweep.run(endless(), &record), base::PanicUnwind);
    base::set_panic_hook({});
    EXPECT_EQ(record.calls, (std::vector<std::string>{"saving"}));
}

// Each measured point is told once, its rows in the order of the run's points, as soon as it is
// measured: a run stopped later has told the points before.
TEST(SweepTest, EachMeasuredPointIsToldOnce) {
    Sweep sweep(four_channels(testing::white_noise(1.0)));
    SweepSettings settings;
    settings.points = {-4096, 0, 4096};
    settings.samples = 100;
    const auto data = sweep.run(settings);
    ASSERT_TRUE(data.has_value()) << data.error().message;
    std::vector<ChannelPoint> told;
    for (const auto& rows : sweep.op.measured) {
        ASSERT_EQ(rows.size(), 4u);
        told.insert(told.end(), rows.begin(), rows.end());
    }
    ASSERT_EQ(told.size(), data->points.size());
    for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].point, data->points[i].point);
        EXPECT_EQ(told[i].channel, data->points[i].channel);
        EXPECT_EQ(told[i].mean, data->points[i].mean);
        EXPECT_EQ(told[i].count, data->points[i].count);
    }

    // 100 samples a point take a second: a stop at 1.9 s comes during the second point.
    Sweep stopped(four_channels(testing::white_noise(1.0)));
    stopped.bench.request_stop_at(1900ms, StopKind::terminate);
    EXPECT_FALSE(stopped.run(settings).has_value());
    ASSERT_EQ(stopped.op.measured.size(), 1u);
    EXPECT_EQ(stopped.op.measured[0][0].point, 0u);
}

}  // namespace
}  // namespace kmvcal
