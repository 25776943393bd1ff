#include "tools/kmvcal/model/calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kmvcal {
namespace {

using ulvlibsh::COUNTS_PER_VOLT;

const std::vector<std::int16_t> five_set_points = {-30000, -15000, 0, 15000, 30000};

// One channel's sweep whose input reads gain x set point + offset exactly, 100 samples of sd 2
// at every point.
std::vector<ChannelPoint> sweep(std::size_t channel, double gain, double offset,
                                const std::vector<std::int16_t>& set_points = five_set_points) {
    std::vector<ChannelPoint> points;
    for (std::size_t i = 0; i < set_points.size(); ++i) {
        ChannelPoint p;
        p.point = i;
        p.set_point = set_points[i];
        p.channel = channel;
        p.count = 100;
        p.mean = gain * set_points[i] + offset;
        p.sd = 2.0;
        p.sem = 0.2;
        p.min = p.mean - 5.0;
        p.max = p.mean + 5.0;
        points.push_back(p);
    }
    return points;
}

// Readings of a reference instrument on the output: output gain and offset (counts) from the
// set point; the input then reads input gain x reference + input offset.
void add_reference(std::vector<ChannelPoint>& points, double output_gain, double output_offset,
                   double input_gain, double input_offset) {
    for (ChannelPoint& p : points) {
        const double reference = output_gain * p.set_point + output_offset;
        p.reference_volts = reference / COUNTS_PER_VOLT;
        p.mean = input_gain * reference + input_offset;
    }
}

ChannelResult evaluate_one(const std::vector<ChannelPoint>& points, const Tolerances& t = {}) {
    const auto results = evaluate(points, t);
    EXPECT_TRUE(results.has_value()) << results.error().text();
    EXPECT_EQ(results.value().size(), 1u);
    return results.value().front();
}

TEST(EvaluateTest, EachToleranceFailsItsOwnFlag) {
    struct Case {
        const char* name;
        std::function<void(std::vector<ChannelPoint>&, Tolerances&)> change;
        bool gain_ok, offset_ok, linear_ok, settled_ok;
        std::size_t unsettled;
    };
    const Case cases[] = {
        {"within every tolerance", [](auto&, auto&) {}, true, true, true, true, 0},
        {"gain too high", [](auto& p, auto&) { p = sweep(0, 1.03, 1.5); }, false, true, true, true,
         0},
        {"gain too low", [](auto& p, auto&) { p = sweep(0, 0.97, 1.5); }, false, true, true, true,
         0},
        {"a tighter gain tolerance", [](auto&, auto& t) { t.max_gain_error_ppm = 500.0; }, false,
         true, true, true, 0},
        {"offset too large", [](auto& p, auto&) { p = sweep(0, 1.001, -25.0); }, true, false, true,
         true, 0},
        {"a tighter offset tolerance", [](auto&, auto& t) { t.max_offset_counts = 1.0; }, true,
         false, true, true, 0},
        // The middle point 8 counts high: its residual is 8 x (1 - 1/5) = 6.4 counts.
        {"not linear", [](auto& p, auto&) { p[2].mean += 8.0; }, true, true, false, true, 0},
        {"one point unsettled", [](auto& p, auto&) { p[3].settled = false; }, true, true, true,
         false, 1},
        {"unsettled points allowed",
         [](auto& p, auto& t) {
             p[1].settled = false;
             p[3].settled = false;
             t.allow_unsettled = true;
         },
         true, true, true, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChannelPoint> points = sweep(0, 1.001, 1.5);
        Tolerances tolerances;
        c.change(points, tolerances);
        const ChannelResult r = evaluate_one(points, tolerances);
        EXPECT_EQ(r.gain_ok, c.gain_ok);
        EXPECT_EQ(r.offset_ok, c.offset_ok);
        EXPECT_EQ(r.linear_ok, c.linear_ok);
        EXPECT_EQ(r.settled_ok, c.settled_ok);
        EXPECT_EQ(r.unsettled, c.unsettled);
        EXPECT_EQ(r.pass, c.gain_ok && c.offset_ok && c.linear_ok && c.settled_ok);
        EXPECT_EQ(all_pass(std::vector{r}), r.pass);
    }
}

TEST(EvaluateTest, GivesTheLoopbackErrors) {
    const ChannelResult r = evaluate_one(sweep(0, 1.0025, -4.0955));
    EXPECT_FALSE(r.output.has_value());
    EXPECT_FALSE(r.input.has_value());
    EXPECT_TRUE(r.loopback.weighted);
    EXPECT_EQ(r.loopback.n, 5u);
    EXPECT_NEAR(r.gain_error_ppm, 2500.0, 1e-6);
    EXPECT_NEAR(r.offset_mv, -5.0, 1e-9);  // 4.0955 counts are 5 mV
    EXPECT_NEAR(r.loopback.nonlinearity, 0.0, 1e-9);
}

TEST(EvaluateTest, FitsTheOutputAndTheInputAgainstTheReference) {
    std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0);
    add_reference(points, 1.001, 2.0, 0.998, -3.0);
    std::vector<ChannelPoint> partial = sweep(1, 1.0, 0.0);
    add_reference(partial, 1.001, 2.0, 0.998, -3.0);
    partial[2].reference_volts.reset();  // one reading missing: no reference fits
    points.insert(points.end(), partial.begin(), partial.end());

    const auto results = evaluate(points, {});
    ASSERT_TRUE(results.has_value()) << results.error().text();
    ASSERT_EQ(results->size(), 2u);
    const ChannelResult& r = (*results)[0];
    ASSERT_TRUE(r.output.has_value());
    ASSERT_TRUE(r.input.has_value());
    EXPECT_FALSE(r.output->weighted);  // the reference has no standard error
    EXPECT_TRUE(r.input->weighted);
    EXPECT_NEAR(r.output->gain, 1.001, 1e-12);
    EXPECT_NEAR(r.output->offset, 2.0, 1e-9);
    EXPECT_NEAR(r.input->gain, 0.998, 1e-12);
    EXPECT_NEAR(r.input->offset, -3.0, 1e-9);
    // The loopback is both in turn.
    EXPECT_NEAR(r.loopback.gain, 1.001 * 0.998, 1e-12);
    EXPECT_NEAR(r.loopback.offset, 0.998 * 2.0 - 3.0, 1e-9);
    EXPECT_NEAR(r.gain_error_ppm, -1002.0, 1e-6);
    EXPECT_NEAR(r.offset_mv, -1.004 / COUNTS_PER_VOLT * 1000.0, 1e-9);
    EXPECT_TRUE(r.pass);

    const ChannelResult& without = (*results)[1];
    EXPECT_EQ(without.channel, 1u);
    EXPECT_FALSE(without.output.has_value());
    EXPECT_FALSE(without.input.has_value());
    EXPECT_NEAR(without.loopback.gain, 1.001 * 0.998, 1e-12);
}

TEST(EvaluateTest, JudgesTheReferenceFitsToo) {
    // Output and input errors that cancel in the loopback still fail the channel.
    struct Case {
        const char* name;
        double output_gain, output_offset, input_gain, input_offset;
        bool gain_ok, offset_ok;
    };
    const Case cases[] = {
        {"both within", 1.01, 10.0, 1.0 / 1.01, -10.0 / 1.01, true, true},
        {"gains beyond", 1.03, 0.0, 1.0 / 1.03, 0.0, false, true},
        {"offsets beyond", 1.0, 30.0, 1.0, -30.0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0);
        add_reference(points, c.output_gain, c.output_offset, c.input_gain, c.input_offset);
        const ChannelResult r = evaluate_one(points);
        EXPECT_NEAR(r.gain_error_ppm, 0.0, 1e-6);
        EXPECT_NEAR(r.loopback.offset, 0.0, 1e-9);
        EXPECT_EQ(r.gain_ok, c.gain_ok);
        EXPECT_EQ(r.offset_ok, c.offset_ok);
        EXPECT_TRUE(r.linear_ok);
        EXPECT_EQ(r.pass, c.gain_ok && c.offset_ok);
    }
}

TEST(EvaluateTest, PoolsTheNoiseOverThePoints) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, double>> count_sd;
        double noise;
    };
    const Case cases[] = {
        {"equal", {{100, 2.0}, {100, 2.0}, {100, 2.0}}, 2.0},
        // (9 x 1 + 19 x 4 + 4 x 0.25) / (9 + 19 + 4); the single sample adds nothing.
        {"weighted by degrees of freedom",
         {{10, 1.0}, {20, 2.0}, {1, 0.0}, {5, 0.5}},
         std::sqrt(86.0 / 32.0)},
        {"no degrees of freedom", {{1, 0.0}, {1, 0.0}, {0, 0.0}}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int16_t> set_points;
        for (std::size_t i = 0; i < c.count_sd.size(); ++i) {
            set_points.push_back(static_cast<std::int16_t>(1000 * i));
        }
        std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0, set_points);
        for (std::size_t i = 0; i < points.size(); ++i) {
            points[i].count = c.count_sd[i].first;
            points[i].sd = c.count_sd[i].second;
        }
        EXPECT_DOUBLE_EQ(evaluate_one(points).noise, c.noise);
    }
}

TEST(EvaluateTest, OrdersTheChannelsAndKeepsThePointsInTheirOrder) {
    std::vector<ChannelPoint> points;
    for (const std::size_t channel : {5u, 0u, 2u}) {
        std::vector<ChannelPoint> s = sweep(channel, 1.0, static_cast<double>(channel));
        points.insert(points.end(), s.begin(), s.end());
    }
    points[3].mean += 1.0;  // channel 5, fourth point
    const auto results = evaluate(points, {});
    ASSERT_TRUE(results.has_value()) << results.error().text();
    ASSERT_EQ(results->size(), 3u);
    EXPECT_EQ((*results)[0].channel, 0u);
    EXPECT_EQ((*results)[1].channel, 2u);
    EXPECT_EQ((*results)[2].channel, 5u);
    for (const ChannelResult& r : *results) {
        EXPECT_NEAR(r.loopback.offset, static_cast<double>(r.channel) + (r.channel == 5 ? 0.2 : 0),
                    1e-9);
    }
    const std::vector<double>& residuals = (*results)[2].loopback.residuals;
    ASSERT_EQ(residuals.size(), 5u);
    const auto largest = std::ranges::max_element(residuals) - residuals.begin();
    EXPECT_EQ(largest, 3);
}

// A channel that cannot be fitted fails with its reason and its causes; the other channels
// of the run are judged as ever, and the fits made before the failing one stay.
TEST(EvaluateTest, AChannelThatCannotBeFittedFailsAloneWithItsReason) {
    struct Case {
        const char* what;
        std::function<void(std::vector<ChannelPoint>&)> spoil;  // channel 3's points
        std::string failure;                                    // its start
        bool loopback;  // the loopback line was still fitted
        bool output;    // the output's line too
    };
    const Case cases[] = {
        {"one set point",
         [](auto& p) {
             for (ChannelPoint& point : p) {
                 point.set_point = 1000;
             }
         },
         "channel 3 has 1 distinct set point: a fit takes at least two", false, false},
        {"a mean that is not finite",
         [](auto& p) { p[1].mean = std::numeric_limits<double>::quiet_NaN(); },
         "channel 3: the loopback fit failed: cannot fit a line: ", false, false},
        // The operator typed the same reading at every point: the input's line has no slope.
        {"the same reference reading at every point",
         [](auto& p) {
             for (ChannelPoint& point : p) {
                 point.reference_volts = 1.0;
             }
         },
         "channel 3: the input fit failed: cannot fit a line: every observation has the same x",
         true, true},
        {"a reading too large for counts",
         [](auto& p) {
             add_reference(p, 1.0, 0.0, 1.0, 0.0);
             p[2].reference_volts = 1e308;
         },
         "channel 3: the output fit failed: cannot fit a line: ", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0);
        std::vector<ChannelPoint> spoilt = sweep(3, 1.0, 0.0);
        c.spoil(spoilt);
        points.insert(points.end(), spoilt.begin(), spoilt.end());
        const auto results = evaluate(points, {});
        ASSERT_TRUE(results.has_value()) << results.error().text();
        ASSERT_EQ(results->size(), 2u);
        const ChannelResult& good = (*results)[0];
        EXPECT_TRUE(good.pass);
        EXPECT_FALSE(good.failure.has_value());
        const ChannelResult& bad = (*results)[1];
        EXPECT_EQ(bad.channel, 3u);
        EXPECT_FALSE(bad.pass);
        ASSERT_TRUE(bad.failure.has_value());
        EXPECT_EQ(bad.failure->rfind(c.failure, 0), 0u) << *bad.failure;
        EXPECT_EQ(fitted(bad), c.loopback);
        EXPECT_EQ(bad.output.has_value(), c.output);
        EXPECT_FALSE(bad.input.has_value());
        EXPECT_EQ(failing_reasons(bad).rfind(*bad.failure, 0), 0u) << "the reason comes first";
        const std::string summary = summary_text(*results, {});
        EXPECT_NE(summary.find("FAIL " + *bad.failure), std::string::npos) << summary;
        EXPECT_NE(summary.find("1 of 2 channels pass"), std::string::npos) << summary;
        if (!c.loopback) {
            EXPECT_NE(
                summary.find("AO3>AI3               -              -          -             -"),
                std::string::npos)
                << summary;
        }
    }
}

// A set point measured more than once: the largest difference of two of its means, the later
// less the earlier, over every set point; judged as it is against max_hysteresis_counts.
TEST(EvaluateTest, MeasuresTheHysteresisOfRepeatedSetPoints) {
    // Up and down: -30000, 0, 30000, 0, -30000; points 3 and 4 repeat 1 and 0.
    const std::vector<std::int16_t> up_and_down = {-30000, 0, 30000, 0, -30000};
    struct Case {
        const char* name;
        std::vector<std::int16_t> set_points;
        std::function<void(std::vector<ChannelPoint>&, Tolerances&)> change;
        std::optional<Hysteresis> hysteresis;
        bool ok;
    };
    const Case cases[] = {
        {"no set point twice", five_set_points, [](auto&, auto&) {}, std::nullopt, true},
        // Ties: the first set point of the run.
        {"up and down alike", up_and_down, [](auto&, auto&) {},
         Hysteresis{-30000, 0.0, 0.2 * std::numbers::sqrt2}, true},
        {"the way down higher", up_and_down, [](auto& p, auto&) { p[3].mean += 1.5; },
         Hysteresis{0, 1.5, 0.2 * std::numbers::sqrt2}, true},
        {"the largest of two set points, with its sign", up_and_down,
         [](auto& p, auto&) {
             p[3].mean += 1.0;
             p[4].mean -= 2.5;
         },
         Hysteresis{-30000, -2.5, 0.2 * std::numbers::sqrt2}, false},
        {"beyond the tolerance", up_and_down, [](auto& p, auto&) { p[3].mean -= 2.01; },
         Hysteresis{0, -2.01, 0.2 * std::numbers::sqrt2}, false},
        {"at the tolerance", up_and_down, [](auto& p, auto&) { p[3].mean += 2.0; },
         Hysteresis{0, 2.0, 0.2 * std::numbers::sqrt2}, true},
        // The value is judged, not the value and its uncertainty.
        {"within, its uncertainty beyond", up_and_down,
         [](auto& p, auto&) {
             p[3].mean += 1.9;
             p[1].u = 0.3;
             p[3].u = 0.4;
         },
         Hysteresis{0, 1.9, 0.5}, true},
        {"a tighter tolerance", up_and_down,
         [](auto& p, auto& t) {
             p[3].mean += 1.5;
             t.max_hysteresis_counts = 1.0;
         },
         Hysteresis{0, 1.5, 0.2 * std::numbers::sqrt2}, false},
        // Three times at 0: +1, then -1.5: the largest pair is the second and the third.
        {"the largest pair of several repeats",
         {-30000, 0, 30000, 0, -30000, 0},
         [](auto& p, auto&) {
             p[3].mean += 1.0;
             p[5].mean -= 1.5;
         },
         Hysteresis{0, -2.5, 0.2 * std::numbers::sqrt2},
         false},
        // The run's order decides which is the later, not the order of the points given.
        {"points given out of the run's order", up_and_down,
         [](auto& p, auto&) {
             p[3].mean += 1.5;
             std::ranges::reverse(p);
         },
         Hysteresis{0, 1.5, 0.2 * std::numbers::sqrt2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0, c.set_points);
        Tolerances tolerances;
        c.change(points, tolerances);
        const ChannelResult r = evaluate_one(points, tolerances);
        ASSERT_EQ(r.hysteresis.has_value(), c.hysteresis.has_value());
        if (c.hysteresis) {
            EXPECT_EQ(r.hysteresis->set_point, c.hysteresis->set_point);
            EXPECT_NEAR(r.hysteresis->counts, c.hysteresis->counts, 1e-9);
            EXPECT_NEAR(r.hysteresis->u, c.hysteresis->u, 1e-12);
        }
        EXPECT_EQ(r.hysteresis_ok, c.ok);
        EXPECT_EQ(r.pass, c.ok);
        EXPECT_EQ(failing_reasons(r), c.ok ? "" : "hysteresis");
    }
}

TEST(EvaluateTest, SaysWhenAnUnsettledPointDrifted) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, bool>> settled_drifting;  // of points 1 and 3
        bool allow_unsettled;
        std::size_t unsettled, drifting;
        std::string reasons;
    };
    const Case cases[] = {
        {"settled", {{true, false}, {true, false}}, false, 0, 0, ""},
        {"slow, not drifting", {{false, false}, {true, false}}, false, 1, 0, "not settled"},
        {"drifting", {{false, true}, {true, false}}, false, 1, 1, "not settled (drifting)"},
        {"one slow, one drifting",
         {{false, false}, {false, true}},
         false,
         2,
         1,
         "not settled (drifting)"},
        {"drifting allowed", {{false, true}, {false, true}}, true, 2, 2, ""},
        // A point cannot drift and settle; a file that says so is taken as settled.
        {"settled and drifting", {{true, true}, {true, false}}, false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0);
        points[1].settled = c.settled_drifting[0].first;
        points[1].drifting = c.settled_drifting[0].second;
        points[3].settled = c.settled_drifting[1].first;
        points[3].drifting = c.settled_drifting[1].second;
        Tolerances tolerances;
        tolerances.allow_unsettled = c.allow_unsettled;
        const ChannelResult r = evaluate_one(points, tolerances);
        EXPECT_EQ(r.unsettled, c.unsettled);
        EXPECT_EQ(r.drifting, c.drifting);
        EXPECT_EQ(failing_reasons(r), c.reasons);
        EXPECT_EQ(r.pass, c.reasons.empty());
    }
}

TEST(AllPassTest, NeedsAChannelAndEveryChannelPassing) {
    ChannelResult pass;
    pass.pass = true;
    const ChannelResult fail;
    EXPECT_FALSE(all_pass({}));
    EXPECT_TRUE(all_pass(std::vector{pass}));
    EXPECT_TRUE(all_pass(std::vector{pass, pass}));
    EXPECT_FALSE(all_pass(std::vector{pass, fail}));
}

TEST(SummaryTextTest, TabulatesAPassingAndAFailingChannel) {
    // Channel 0 passes, with reference readings; channel 1 has too much gain, a point that did
    // not settle and a little bend.
    std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0, {-20000, 0, 20000});
    add_reference(points, 1.0004, 2.5, 0.9993, -1.75);
    points[1].sd = 1.5;
    std::vector<ChannelPoint> failing = sweep(1, 1.025, -3.0, {-20000, 0, 20000});
    failing[1].mean += 0.75;
    failing[2].settled = false;
    points.insert(points.end(), failing.begin(), failing.end());

    const Tolerances tolerances;
    const auto results = evaluate(points, tolerances);
    ASSERT_TRUE(results.has_value()) << results.error().text();
    EXPECT_EQ(summary_text(*results, tolerances),
              "Tolerances: |gain error| <= 20000 ppm, |offset| <= 20 counts, nonlinearity <= 5 "
              "counts, every point settled\n"
              "channel   gain error ppm  offset counts  offset mV  nonlinearity  noise  verdict\n"
              "AO0>AI0           -300.3          +0.75     +0.914          0.00   1.85  PASS\n"
              "  output          +400.0          +2.50     +3.052          0.00\n"
              "  input           -700.0          -1.75     -2.136          0.00\n"
              "AO1>AI1         +25000.0          -2.75     -3.357          0.50   2.00  FAIL gain, "
              "not settled\n"
              "AO1>AI1: scatter 3.1\u00D7 its noise; its gain and offset uncertainties are scaled "
              "by 3.1\n"
              "1 of 2 channels pass\n");
}

// Up and down: a hysteresis column, and the tolerance named in the first line.
TEST(SummaryTextTest, ShowsTheHysteresisOfARunUpAndDown) {
    std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0, {-20000, 0, 20000, 0, -20000});
    points[3].mean += 0.5;
    std::vector<ChannelPoint> failing = sweep(1, 1.0, 0.0, {-20000, 0, 20000, 0, -20000});
    failing[4].mean -= 3.0;
    failing[1].settled = false;
    failing[1].drifting = true;
    points.insert(points.end(), failing.begin(), failing.end());
    // A channel of its own without a repeated set point.
    const std::vector<ChannelPoint> once = sweep(2, 1.0, 0.0, {-20000, 20000});
    points.insert(points.end(), once.begin(), once.end());

    const Tolerances tolerances;
    const auto results = evaluate(points, tolerances);
    ASSERT_TRUE(results.has_value()) << results.error().text();
    EXPECT_EQ(summary_text(*results, tolerances),
              "Tolerances: |gain error| <= 20000 ppm, |offset| <= 20 counts, nonlinearity <= 5 "
              "counts, |hysteresis| <= 2 counts, every point settled\n"
              "channel  gain error ppm  offset counts  offset mV  nonlinearity  hysteresis  noise  "
              "verdict\n"
              "AO0>AI0            +1.8          +0.11     +0.131          0.39       +0.50   2.00  "
              "PASS\n"
              "AO1>AI1           +42.9          -0.43     -0.523          1.71       -3.00   2.00  "
              "FAIL not settled (drifting), hysteresis\n"
              "AO2>AI2            +0.0          +0.00     +0.000          0.00           -   2.00  "
              "PASS\n"
              "AO1>AI1: scatter 6.5\u00D7 its noise; its gain and offset uncertainties are scaled "
              "by 6.5\n"
              "2 of 3 channels pass\n");
    EXPECT_EQ(summary_text(std::vector{(*results)[2]}, tolerances).find("hysteresis"),
              std::string::npos);
}

// A fit whose points scatter beyond their noise says so, and by how much its uncertainties grew.
TEST(SummaryTextTest, NamesTheFitsThatScatterBeyondTheirNoise) {
    std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0);  // on its line: no scatter
    std::vector<ChannelPoint> bent = sweep(3, 1.0, 0.0);
    bent[2].mean += 3.0;  // 15 sems off the line
    points.insert(points.end(), bent.begin(), bent.end());
    std::vector<ChannelPoint> referenced = sweep(5, 1.0, 0.0);
    add_reference(referenced, 1.0, 0.0, 1.0, 0.0);
    referenced[1].mean -= 2.0;  // the input's line (and the loopback) scatter, the output's not
    points.insert(points.end(), referenced.begin(), referenced.end());

    const auto results = evaluate(points, {});
    ASSERT_TRUE(results.has_value()) << results.error().text();
    ASSERT_EQ(results->size(), 3u);
    EXPECT_FALSE((*results)[0].loopback.scatter.has_value());
    const std::optional<double> scatter = (*results)[1].loopback.scatter;
    ASSERT_TRUE(scatter.has_value());
    EXPECT_GT(*scatter, 5.0);
    ASSERT_TRUE((*results)[2].input.has_value());
    ASSERT_TRUE((*results)[2].input->scatter.has_value());
    ASSERT_TRUE((*results)[2].loopback.scatter.has_value());

    const std::string text = summary_text(*results, {});
    const std::string expected = fmt::format(
        "AO3>AI3: scatter {0:.1f}\u00D7 its noise; its gain and offset uncertainties "
        "are scaled by {0:.1f}\n"
        "AO5>AI5: scatter {1:.1f}\u00D7 its noise; its gain and offset uncertainties "
        "are scaled by {1:.1f}\n"
        "AO5>AI5 input: scatter {2:.1f}\u00D7 its noise; its gain and offset "
        "uncertainties are scaled by {2:.1f}\n"
        "3 of 3 channels pass\n",
        *scatter, *(*results)[2].loopback.scatter, *(*results)[2].input->scatter);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(text.find("AO0>AI0:"), std::string::npos) << text;
    EXPECT_EQ(text.find("output:"), std::string::npos) << text;
}

TEST(SummaryTextTest, ShowsAValueThatRoundsToZeroAsPositive) {
    ChannelResult r;
    r.channel = 12;
    r.loopback.n = 3;
    r.loopback.gain = 1.0 - 1e-9;  // -0.001 ppm
    r.loopback.offset = -0.004;
    r.pass = true;
    const std::string text = summary_text(std::vector{r}, {});
    EXPECT_NE(text.find("AO12>AI12            +0.0          +0.00     -0.005"), std::string::npos)
        << text;
    EXPECT_NE(text.find("1 of 1 channels pass\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kmvcal
