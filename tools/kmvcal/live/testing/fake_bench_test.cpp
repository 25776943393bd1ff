// The simulated driver itself: the sweep's tests are only as good as its model and its time.
#include "tools/kmvcal/live/testing/fake_bench.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tools/kmvcal/model/sampling.h"

namespace kmvcal::testing {
namespace {

using namespace std::chrono_literals;

// One update per period of simulated time, and none while the driver is stopped; events at
// their times, in the order given.
TEST(FakeBenchTest, UpdatesOncePerPeriodAndRunsEventsAtTheirTimes) {
    FakeBench bench({.channels = {FakeChannel{}}, .period = 10ms});
    EXPECT_EQ(bench.updates(), 1u) << "the first update is made at the start";
    std::vector<std::string> seen;
    bench.at(25ms, [&](FakeBench& b) {
        seen.push_back("first at " + std::to_string(b.elapsed().count()));
    });
    bench.at(25ms, [&](FakeBench&) { seen.emplace_back("second"); });
    bench.stop_driver_at(55ms);
    bench.advance(9ms);
    EXPECT_EQ(bench.watchdog(), 1u);
    bench.advance(1ms);
    EXPECT_EQ(bench.watchdog(), 2u) << "the update at 10 ms";
    bench.sleep_until(bench.start() + 100ms);
    EXPECT_EQ(bench.updates(), 6u) << "the updates at 10 to 50 ms, then the driver stopped";
    EXPECT_EQ(bench.elapsed(), 100ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"first at 25000000", "second"}));
    bench.start_driver();
    bench.advance(30ms);
    EXPECT_EQ(bench.updates(), 9u);
}

// The relay's read-back follows the request at the next update, as the driver's does; a
// restarted driver counts on from the table's watchdog after its gap, with the new offsets.
TEST(FakeBenchTest, TheReadBackFollowsAndARestartCountsOnAfterItsGap) {
    FakeBench bench({.channels = {FakeChannel{.offset = 10.0}}, .period = 10ms});
    const std::size_t used[] = {0};
    bench.use(used);
    EXPECT_EQ(bench.connect_status(), 1);
    bench.write_relay_request(1);
    EXPECT_EQ(bench.relay_state(), 0) << "not before the driver's next update";
    bench.advance(10ms);
    EXPECT_EQ(bench.relay_state(), 1);

    bench.restart_driver_at(25ms, 100ms, 50.0);
    bench.connect_status_at(200ms, 0);
    bench.advance(20ms);  // 30 ms: the updates at 20 and 30 ms
    const std::uint16_t before = bench.watchdog();
    std::int16_t input = 0;
    bench.read_inputs(std::span(&input, 1));
    EXPECT_EQ(input, 10);
    bench.advance(94ms);  // 124 ms: stopped since 25 ms, the new driver starts at 125 ms
    EXPECT_EQ(bench.watchdog(), before);
    bench.advance(11ms);  // its first update at 135 ms
    EXPECT_EQ(bench.watchdog(), static_cast<std::uint16_t>(before + 1));
    bench.read_inputs(std::span(&input, 1));
    EXPECT_EQ(input, 60);
    bench.advance(100ms);
    EXPECT_EQ(bench.connect_status(), 0);

    FakeBench stuck({.channels = {FakeChannel{}}, .relay_follows = false});
    stuck.write_relay_request(1);
    stuck.advance(1s);
    EXPECT_EQ(stuck.relay_state(), 0);
}

// An input reads its output through gain, offset and bow, and covers 1 - exp(-period / tau) of
// the way to a new target each update.
TEST(FakeBenchTest, InputsFollowTheirOutputsThroughTheModel) {
    FakeBench bench(
        {.channels = {FakeChannel{.gain = 1.01, .offset = -3.0, .bow = 8.0, .tau = 50ms},
                      FakeChannel{.gain = 0.99, .offset = 2.0}},
         .initial_outputs = {1000, -1000}});
    EXPECT_EQ(bench.ai(0), std::lround(1000 * 1.01 - 3.0 + 8.0 * std::pow(1000 / 8192.0, 2)));
    EXPECT_EQ(bench.ai(1), std::lround(-1000 * 0.99 + 2.0));
    const std::size_t channels[] = {0, 1};
    bench.use(channels);
    bench.write_output(0, 5000);
    bench.write_output(1, 5000);
    bench.advance(10ms);
    const double before = bench.target(0, 1000);
    const double after = bench.target(0, 5000);
    const double fraction = 1.0 - std::exp(-10.0 / 50.0);
    EXPECT_EQ(bench.ai(0), std::lround(before + (after - before) * fraction));
    EXPECT_EQ(bench.ai(1), std::lround(5000 * 0.99 + 2.0)) << "no time constant: at once";
    bench.advance(2s);
    EXPECT_EQ(bench.ai(0), std::lround(after));
}

// The noise sources: none is quantised to the level; white has its spread and no memory;
// correlated has its spread and its correlation from one update to the next.
TEST(FakeBenchTest, NoiseSourcesHaveTheirSpreadAndCorrelation) {
    struct Case {
        const char* what;
        Noise noise;
        double sd;
        double correlation;
    };
    const Case cases[] = {
        {"none", no_noise(), 0.0, 0.0},
        {"white", white_noise(20.0), 20.0, 0.0},
        {"correlated", correlated_noise(20.0, 0.9), 20.0, 0.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBench bench(
            {.channels = {FakeChannel{.offset = 0.25, .noise = c.noise}}, .period = 1ms});
        std::vector<double> values;
        for (int k = 0; k < 50'000; ++k) {
            bench.advance(1ms);
            values.push_back(bench.ai(0));
        }
        RunningStats stats;
        for (const double v : values) {
            stats.add(v);
        }
        // Rounding adds 1/12 count^2 of variance; 50000 values give the spread to about 0.5 %
        // (correlated ones to about 1.5 %), the correlation to about 0.003.
        EXPECT_NEAR(stats.sd(), std::sqrt(c.sd * c.sd + (c.sd > 0 ? 1.0 / 12 : 0)),
                    0.05 * c.sd + 1e-12);
        if (c.sd > 0) {
            double lag = 0.0;
            for (std::size_t k = 1; k < values.size(); ++k) {
                lag += (values[k] - stats.mean()) * (values[k - 1] - stats.mean());
            }
            lag /= static_cast<double>(values.size() - 1) * stats.sd() * stats.sd();
            EXPECT_NEAR(lag, c.correlation, 0.03);
        }
    }
}

// The same seed gives the same run; a sweep that outlives the time limit fails its test.
TEST(FakeBenchTest, RepeatsExactlyAndRefusesToRunForever) {
    const auto readings = [](std::uint64_t seed) {
        FakeBench bench({.channels = {FakeChannel{.noise = white_noise(3.0)}}, .seed = seed});
        std::vector<int> values;
        for (int k = 0; k < 50; ++k) {
            bench.advance(10ms);
            values.push_back(bench.ai(0));
        }
        return values;
    };
    EXPECT_EQ(readings(7), readings(7));
    EXPECT_NE(readings(7), readings(8));

    FakeBench bench({.channels = {FakeChannel{}}, .time_limit = 10s});
    bench.advance(10s);
    EXPECT_THROW(bench.advance(1ms), std::runtime_error);
}

}  // namespace
}  // namespace kmvcal::testing
