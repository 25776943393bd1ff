/*
 * Checks how the statistics of set points turn into channel fits, verdicts and the printed
 * summary, using synthetic points whose right answers can be worked out by hand. Most tests build
 * ideal points with sweep, disturb a few fields, run them through evaluate or the single-channel
 * wrapper evaluate_one, and compare flags, fits, reasons or text. Order matters while building:
 * add_reference replaces the means, so a disturbed mean has to come after it, and joining channels
 * copies the points, so edits to a channel's own vector come before that. The fixed set points and
 * the meter are the only state the tests share, and both are constant.
 */
#include "tools/kmvcal/model/calibration.h"

#include <algorithm>
#include <array>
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

// Symmetric about 0, which keeps the expected numbers simple: the mean set point is 0, so a shift
// of d counts at one point moves the fitted offset by d / 5, and the squares sum to 2 x (30000^2 +
// 15000^2) = 2.25 x 10^9. The share of a shift that stays as the point's own residual is 1 - 1/5 -
// x^2 / (2.25 x 10^9): 0.8 at 0 and 0.7 at 15000.
const std::vector<std::int16_t> five_set_points = {-30000, -15000, 0, 15000, 30000};

// One channel's sweep whose input reads gain x set point + offset exactly, 100 samples of sd 2
// at every point.
std::vector<ChannelPoint> sweep(std::size_t channel, double gain, double offset,
                                const std::vector<std::int16_t>& set_points = five_set_points) {
    std::vector<ChannelPoint> points;
    for (std::size_t i = 0; i < set_points.size(); ++i) {
        // `u` stays empty, so the fit weighs the point by `sem`. Tests that need another
        // uncertainty set `u` themselves.
        ChannelPoint p;
        // The place in the run and the index in the vector agree here. Hysteresis takes its time
        // order from this field, so a test may shuffle the vector without changing which
        // measurement came later.
        p.point = i;
        p.set_point = set_points[i];
        p.channel = channel;
        p.count = 100;
        // No noise is added, so an undisturbed sweep lies on its line: gain 1.001 and offset 1.5
        // give 15016.5 at 15000. Whatever residual a test sees comes from its own change.
        p.mean = gain * set_points[i] + offset;
        p.sd = 2.0;
        // Matches the other fields, 2 / sqrt(100) = 0.2, but is a plain number: a test that
        // changes `sd` or `count` afterwards leaves the fit's weights as they are.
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
        // With output 1.001 and 2, input 0.998 and -3, the set point 15000 gives a reference of
        // 15017 counts and a mean of 0.998 x 15017 - 3 = 14983.966.
        const double reference = output_gain * p.set_point + output_offset;
        p.reference_volts = reference / COUNTS_PER_VOLT;
        // Replaces the mean the sweep computed, so the sweep's own gain and offset no longer count
        // and any earlier change to a mean is lost. The loopback becomes the product of both
        // gains, with offset input gain x output offset + input offset.
        p.mean = input_gain * reference + input_offset;
    }
}

// The meter the reference readings are taken with: 0.0035 % of reading + 0.0005 % of range on
// 10 V, 0.0045 % + 0.0006 % on 100 V.
const ReferenceAccuracy& run_meter() {
    // Both ranges are needed: 30000 counts are 36.6 V, which the 10 V range cannot hold, and a
    // reading outside every range makes evaluate fail as a whole. The static object outlives each
    // call that is given its address.
    static const ReferenceAccuracy meter{.form = ReferenceAccuracy::Form::datasheet,
                                         .k = 2.0,
                                         .ranges = {{.range_volts = 10.0,
                                                     .percent_of_reading = 0.0035,
                                                     .percent_of_range = 0.0005,
                                                     .volts = 0.0,
                                                     .resolution_volts = 1e-5},
                                                    {.range_volts = 100.0,
                                                     .percent_of_reading = 0.0045,
                                                     .percent_of_range = 0.0006,
                                                     .volts = 0.0,
                                                     .resolution_volts = 1e-4}}};
    return meter;
}

// The decision rule's sentence as the summary breaks it, within 80 columns.
std::string rule_line(DecisionRule rule = DecisionRule::guarded) {
    // Has to match the summary's wording and line breaks character for character, since the tests
    // compare whole blocks of text. Any rule other than guarded gets the simple acceptance
    // sentence.
    return rule == DecisionRule::guarded
               ? "Decision rule: guarded (ILAC G8): PASS when the error and its expanded\n"
                 "  uncertainty U (k for 95.45 %) lie within the tolerance,\n"
                 "  FAIL when they lie wholly outside it, otherwise CONDITIONAL PASS or\n"
                 "  CONDITIONAL FAIL as the error itself lies\n"
               : "Decision rule: simple acceptance (ILAC G8 \u00A74.2.1, shared risk):\n"
                 "  PASS when the error lies within the tolerance, FAIL otherwise; U is stated,\n"
                 "  not used\n";
}

// For points of a single channel only; the size check reports anything else. The meter is passed
// even when no point carries a reading, because the readings, not the meter, decide whether
// reference lines are fitted.
ChannelResult evaluate_one(const std::vector<ChannelPoint>& points, const Tolerances& t = {}) {
    const auto results = evaluate(points, t, &run_meter());
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one. The streamed error text is evaluated only when the
    // check fails, so a successful result is never asked for its error.
    EXPECT_TRUE(results.has_value()) << results.error().text();
    EXPECT_EQ(results.value().size(), 1u);
    // Returned by value, since the vector that holds the result ends with this function.
    return results.value().front();
}

// Every row starts from a gain error of 1000 ppm and an offset of 1.5 counts, which pass, and
// changes one aspect. All four flags are compared each time, so a tolerance that spilled over into
// another flag would show.
TEST(EvaluateTest, EachToleranceFailsItsOwnFlag) {
    struct Case {
        const char* name;
        std::function<void(std::vector<ChannelPoint>&, Tolerances&)> change;
        bool gain_ok, offset_ok, linear_ok, settled_ok;
        std::size_t unsettled;
    };
    // The base values explain the tighter limits: 1000 ppm lies beyond 500 ppm, and 1.5 counts lie
    // beyond 1 count. Gains of 1.03 and 0.97 err by 30000 ppm on either side of the 20000 ppm
    // allowed, so the sign must not matter.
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
             // Allowing unsettled points changes the verdict, not the bookkeeping: both points are
             // still counted in `unsettled`.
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
        // Runs after both defaults are in place, as a row may replace the whole sweep or edit a
        // limit, and before the evaluation that reads them.
        c.change(points, tolerances);
        const ChannelResult r = evaluate_one(points, tolerances);
        EXPECT_EQ(r.gain_ok, c.gain_ok);
        EXPECT_EQ(r.offset_ok, c.offset_ok);
        EXPECT_EQ(r.linear_ok, c.linear_ok);
        EXPECT_EQ(r.settled_ok, c.settled_ok);
        EXPECT_EQ(r.unsettled, c.unsettled);
        // No set point repeats in these rows, so hysteresis cannot contribute and the four flags
        // alone must account for the result.
        EXPECT_EQ(r.pass, c.gain_ok && c.offset_ok && c.linear_ok && c.settled_ok);
        EXPECT_EQ(all_pass(std::vector{r}), r.pass);
    }
}

TEST(EvaluateTest, GivesTheLoopbackErrors) {
    const ChannelResult r = evaluate_one(sweep(0, 1.0025, -4.0955));
    // The meter was handed to evaluate, yet no reference lines may appear: without readings there
    // is nothing to fit them to.
    EXPECT_FALSE(r.output.has_value());
    EXPECT_FALSE(r.input.has_value());
    // Weighted, because each point carries a standard error of 0.2 counts.
    EXPECT_TRUE(r.loopback.weighted);
    EXPECT_EQ(r.loopback.n, 5u);
    EXPECT_NEAR(r.gain_error_ppm, 2500.0, 1e-6);
    EXPECT_NEAR(r.offset_mv, -5.0, 1e-9);  // 4.0955 counts are 5 mV
    EXPECT_NEAR(r.loopback.nonlinearity, 0.0, 1e-9);
}

TEST(EvaluateTest, FitsTheOutputAndTheInputAgainstTheReference) {
    std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0);
    add_reference(points, 1.001, 2.0, 0.998, -3.0);
    // The same data as channel 0 in a second channel, so that the missing reading is the only
    // difference between the two results.
    std::vector<ChannelPoint> partial = sweep(1, 1.0, 0.0);
    add_reference(partial, 1.001, 2.0, 0.998, -3.0);
    partial[2].reference_volts.reset();  // one reading missing: no reference fits
    // Copies the points, so the reading has to be removed before this step.
    points.insert(points.end(), partial.begin(), partial.end());

    const auto results = evaluate(points, {}, &run_meter());
    ASSERT_TRUE(results.has_value()) << results.error().text();
    // Fatal, because the indexing below would otherwise run past the end of a shorter vector.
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
    // 1.001 x 0.998 = 0.998998, which lies 1002 ppm below 1.
    EXPECT_NEAR(r.gain_error_ppm, -1002.0, 1e-6);
    // The loopback offset is 0.998 x 2 - 3 = -1.004 counts, or about -1.226 mV.
    EXPECT_NEAR(r.offset_mv, -1.004 / COUNTS_PER_VOLT * 1000.0, 1e-9);
    EXPECT_TRUE(r.pass);

    const ChannelResult& without = (*results)[1];
    EXPECT_EQ(without.channel, 1u);
    EXPECT_FALSE(without.output.has_value());
    EXPECT_FALSE(without.input.has_value());
    // Dropping a reading leaves the input means untouched, so the loopback line is the same as
    // channel 0's.
    EXPECT_NEAR(without.loopback.gain, 1.001 * 0.998, 1e-12);
}

TEST(EvaluateTest, JudgesTheReferenceFitsToo) {
    // Output and input errors that cancel in the loopback still fail the channel.
    struct Case {
        const char* name;
        double output_gain, output_offset, input_gain, input_offset;
        bool gain_ok, offset_ok;
    };
    // The input undoes the output in each row. In the first the errors are +10000 and about -9901
    // ppm, within 20000; in the second +30000 and about -29126 ppm; in the third the offsets are
    // +30 and -30 counts against 20.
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
        // Zero loopback errors in every row prove that a flag that fails was failed by the
        // output's or the input's line.
        EXPECT_NEAR(r.gain_error_ppm, 0.0, 1e-6);
        EXPECT_NEAR(r.loopback.offset, 0.0, 1e-9);
        EXPECT_EQ(r.gain_ok, c.gain_ok);
        EXPECT_EQ(r.offset_ok, c.offset_ok);
        EXPECT_TRUE(r.linear_ok);
        EXPECT_EQ(r.pass, c.gain_ok && c.offset_ok);
    }
}

// Near a limit the guarded rule names the verdict conditional, on the side the value lies; the
// simple rule judges the value alone. Five points of sem 0.2 from -30000 to 30000: the gain's U
// is 2 x 0.2 / sqrt(2.25 x 10^9) = 8.4 ppm, the offset's 2 x 0.2 / sqrt(5) = 0.18 counts.
TEST(EvaluateTest, NamesAChannelNearALimitConditional) {
    struct Case {
        const char* name;
        double gain, offset;
        Verdict guarded, simple;
        const char* reasons;  // under the guarded rule
    };
    using enum Verdict;
    // With a U of 8.4 ppm, 19995 ppm reaches past 20000 (conditional pass), 20004 ppm reaches back
    // inside (conditional fail) and 20100 ppm lies wholly outside (fail). The gain rows name no
    // point because the points' limit also includes the offset's 20 counts: at 30000 a gain of
    // 1.0201 errs by 604.5 against 620. In the last row points 1 and 2 stay unnamed because gain
    // and offset pull against each other there: -599.85 + 19.9 = -579.95 at -30000.
    const Case cases[] = {
        {"well within", 1.01, 1.5, pass, pass, ""},
        {"the gain's U past the limit", 1.019995, 1.5, conditional_pass, pass, "gain"},
        {"the gain past the limit, not its U", 1.020004, 1.5, conditional_fail, fail, "gain"},
        {"the gain and its U past the limit", 1.0201, 1.5, fail, fail, "gain"},
        // The point at 0 errs by the offset, its limit the offset's.
        {"the offset's U past the limit", 1.001, -19.9, conditional_pass, pass, "offset, point 3"},
        // At 15000: 0.019995 x 15000 + 19.9 = 319.8 against 320, its U past it.
        {"both", 1.019995, 19.9, conditional_pass, pass, "gain, offset, point 3, point 4, point 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same points go through both rules, so a difference in verdict can come only from the
        // rule.
        for (const DecisionRule rule : {DecisionRule::guarded, DecisionRule::simple}) {
            Tolerances tolerances;
            tolerances.decision_rule = rule;
            const ChannelResult r = evaluate_one(sweep(0, c.gain, c.offset), tolerances);
            const Verdict expected = rule == DecisionRule::guarded ? c.guarded : c.simple;
            EXPECT_EQ(r.verdict, expected);
            EXPECT_EQ(r.pass, expected == pass);
            ASSERT_EQ(r.judgements.size(), 1u);
            // With one line and no hysteresis, the line, the channel and the run must all reach
            // the same verdict.
            EXPECT_EQ(r.judgements[0].verdict, expected);
            EXPECT_EQ(overall_verdict(std::vector{r}), expected);
            // The table's reasons hold for the guarded rule only: under the simple rule the rows
            // that are conditional passes here become plain passes, which have no reasons.
            if (rule == DecisionRule::guarded) {
                EXPECT_EQ(failing_reasons(r), c.reasons);
            }
        }
    }
    ChannelResult passing = evaluate_one(sweep(0, 1.0, 0.0));
    ChannelResult conditional = evaluate_one(sweep(1, 1.019995, 1.5));
    const std::vector<ChannelResult> both{passing, conditional};
    EXPECT_EQ(overall_verdict(both), conditional_pass);
    // A run without channels has shown nothing, so it counts as failed.
    EXPECT_EQ(overall_verdict({}), fail);
    const std::string text = summary_text(both, {});
    // The line break right after "gain" proves that it is the only reason given.
    EXPECT_NE(text.find("CONDITIONAL PASS gain\n"), std::string::npos) << text;
    // A conditional channel is counted apart and is not among those that pass.
    EXPECT_NE(text.find("1 of 2 channels pass, 1 conditional\n"), std::string::npos) << text;
}

// A point whose error and its U reach past the limit at its nominal is named by its place in
// the run, from 1.
TEST(EvaluateTest, NamesAPointBeyondItsLimit) {
    std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0);
    // At 15000 the limit is 2 % x 15000 + 20 = 320 counts; 330 lies beyond it with its U.
    points[3].mean += 330.0;
    Tolerances tolerances;
    // The shifted point keeps a residual of 330 x 0.7 = 231 counts, far above the default limit of
    // 5. Raising the limit takes the size of the residual out of the question, so that the point's
    // own limit is what the test looks at.
    tolerances.max_nonlinearity_counts = 1000.0;
    const ChannelResult r = evaluate_one(points, tolerances);
    ASSERT_EQ(r.judgements.size(), 1u);
    // The judgements follow the order of the fit, which here is the order of the sweep, so index 3
    // is the set point 15000.
    const PointJudgement& p = r.judgements[0].points[3];
    EXPECT_EQ(p.point, 3u);
    EXPECT_EQ(p.nominal, 15000.0);
    EXPECT_NEAR(p.error, 330.0, 1e-9);
    EXPECT_EQ(p.decision.limit, 320.0);
    EXPECT_EQ(p.decision.verdict, Verdict::fail);
    EXPECT_EQ(r.verdict, Verdict::fail);
    // Searched for rather than compared whole, because the same shift also moves the fitted offset
    // by 330 / 5 = 66 counts, past its limit of 20. Reasons count points from 1, so index 3 reads
    // "point 4".
    EXPECT_NE(failing_reasons(r).find("point 4"), std::string::npos) << failing_reasons(r);
}

// Reference readings are judged with the instrument's accuracy, never without it.
TEST(EvaluateTest, RefusesReferenceReadingsWithoutTheirAccuracy) {
    std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0);
    std::vector<ChannelPoint> referenced = sweep(3, 1.0, 0.0);
    add_reference(referenced, 1.0, 0.0, 1.0, 0.0);
    points.insert(points.end(), referenced.begin(), referenced.end());
    // Only channel 3 carries readings, yet the whole evaluation is refused and channel 0 gets no
    // result either. This differs from a fit that cannot be made, which fails its channel alone.
    const auto without = evaluate(points, {});
    ASSERT_FALSE(without.has_value());
    EXPECT_NE(without.error().text().find("a reference file"), std::string::npos)
        << without.error().text();

    // 30000 counts is 36.6 V, beyond a meter of 10 V.
    ReferenceAccuracy small;
    small.ranges = {{.range_volts = 10.0, .percent_of_reading = 0.01}};
    const auto beyond = evaluate(points, {}, &small);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_NE(beyond.error().text().find("channel 3"), std::string::npos) << beyond.error().text();
    // The message is expected to name channel 3's first reading. The text is built with the same
    // division that add_reference used, on the same value (gain 1, offset 0), so the digits agree
    // exactly.
    EXPECT_NE(beyond.error().text().find(fmt::format("{} V", -30000.0 / COUNTS_PER_VOLT)),
              std::string::npos)
        << beyond.error().text();

    // Without reference readings, no reference is needed.
    EXPECT_TRUE(evaluate(sweep(0, 1.0, 0.0), {}).has_value());
}

// Two points read by hand: the reference lines state their uncertainty from the meter and the
// typed digits, never 0, and are judged after the loopback.
TEST(EvaluateTest, JudgesEveryLineOfTwoHandTypedPoints) {
    // Two points leave a line no residuals and no degrees of freedom, so scatter cannot supply an
    // uncertainty; what is stated has to come from the points' own uncertainties, the meter and
    // the typed digits.
    std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0, {-4095, 4095});
    // Kept as text because the resolution depends on the digits typed: as a number, a trailing
    // zero would be lost. Both strings end in the fourth decimal, a step of 0.0001 V.
    const std::array<std::string, 2> typed{"-4.9987", "5.0012"};
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i].reference_volts = std::stod(typed[i]);
        points[i].reference_resolution_volts = typed_resolution(typed[i]);
        // The input reads exactly what the reference reads, so its line has gain 1 and offset 0.
        // The output's gain error is about 112 ppm and its offset about 1.02 counts, from the mean
        // of the two readings, 0.00125 V.
        points[i].mean = *points[i].reference_volts * COUNTS_PER_VOLT;
    }
    const ChannelResult r = evaluate_one(points);
    ASSERT_EQ(r.judgements.size(), 3u);
    EXPECT_EQ(r.judgements[0].kind, FitKind::loopback);
    EXPECT_EQ(r.judgements[1].kind, FitKind::output);
    EXPECT_EQ(r.judgements[2].kind, FitKind::input);
    // An expanded uncertainty of 0 on any line or point would claim perfect knowledge, so each one
    // is checked.
    for (const FitJudgement& j : r.judgements) {
        SCOPED_TRACE(fit_kind_name(j.kind));
        EXPECT_GT(j.gain_error.expanded, 0.0);
        EXPECT_GT(j.offset.expanded, 0.0);
        for (const PointJudgement& p : j.points) {
            EXPECT_GT(p.budget.expanded, 0.0);
        }
    }
    // The meter's 0.0035 % of reading on 10 V alone: 2 x 0.0035 / sqrt(3) x 10^4 = 40.4 ppm.
    EXPECT_GT(r.judgements[1].gain_error.expanded, 40.4);
    EXPECT_TRUE(r.output.has_value());
    EXPECT_TRUE(r.output->gain_se.has_value());  // the typed digits' floor
    EXPECT_EQ(r.verdict, Verdict::pass);
}

// The nonlinearity's Monte Carlo is seeded from the channel and the line: a refit states the
// same U, another channel with the same points draws its own.
TEST(EvaluateTest, StatesTheSameNonlinearityUncertaintyOnARefit) {
    std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0);
    // Bends the line: the middle point keeps a residual of 0.5 x 0.8 = 0.4 counts.
    points[2].mean += 0.5;
    // Copied after the bend, so the two channels differ in nothing but their number.
    std::vector<ChannelPoint> twin = points;
    for (ChannelPoint& p : twin) {
        p.channel = 1;
    }
    points.insert(points.end(), twin.begin(), twin.end());
    const auto first = evaluate(points, {});
    const auto again = evaluate(points, {});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(again.has_value());
    const Budget& u0 = (*first)[0].judgements[0].nonlinearity;
    EXPECT_GT(u0.expanded, 0.0);
    // Exact equality is intended: the same seed has to draw the same numbers, so even the last bit
    // repeats.
    EXPECT_EQ(u0.expanded, (*again)[0].judgements[0].nonlinearity.expanded);
    EXPECT_EQ(u0.combined, (*again)[0].judgements[0].nonlinearity.combined);
    const Budget& u1 = (*first)[1].judgements[0].nonlinearity;
    // Different draws, so the two values differ, but they estimate the same quantity and must
    // agree to within 5 %. Equal values would mean that the channel had no part in the seed.
    EXPECT_NE(u1.expanded, u0.expanded);
    EXPECT_NEAR(u1.expanded, u0.expanded, 0.05 * u0.expanded);
}

TEST(EvaluateTest, PoolsTheNoiseOverThePoints) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, double>> count_sd;
        double noise;
    };
    // The pooled value is the root of the variances weighted by n - 1. In the second row the sum
    // is 9 + 76 + 0 + 1 = 86 over 32 degrees of freedom, which gives about 1.64. The last row
    // includes a count of 0, where n - 1 in an unsigned type would wrap to a huge weight; the
    // answer has to be 0, not a division by zero.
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
            // Distinct set points, 0, 1000, 2000 and so on, give the fit a slope and keep
            // hysteresis out of the result.
            set_points.push_back(static_cast<std::int16_t>(1000 * i));
        }
        std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0, set_points);
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Only the count and the spread change. `sem` stays 0.2, so points with a spread of 0
            // still have a usable weight in the fit.
            points[i].count = c.count_sd[i].first;
            points[i].sd = c.count_sd[i].second;
        }
        EXPECT_DOUBLE_EQ(evaluate_one(points).noise, c.noise);
    }
}

TEST(EvaluateTest, OrdersTheChannelsAndKeepsThePointsInTheirOrder) {
    std::vector<ChannelPoint> points;
    for (const std::size_t channel : {5u, 0u, 2u}) {
        // The offset equals the channel number, which tags each channel's data: a result paired
        // with the wrong points would show a wrong offset.
        std::vector<ChannelPoint> s = sweep(channel, 1.0, static_cast<double>(channel));
        points.insert(points.end(), s.begin(), s.end());
    }
    // Channel 5 was added first, so index 3 of the joined vector is its point at 15000.
    points[3].mean += 1.0;  // channel 5, fourth point
    const auto results = evaluate(points, {}, &run_meter());
    ASSERT_TRUE(results.has_value()) << results.error().text();
    ASSERT_EQ(results->size(), 3u);
    EXPECT_EQ((*results)[0].channel, 0u);
    EXPECT_EQ((*results)[1].channel, 2u);
    EXPECT_EQ((*results)[2].channel, 5u);
    for (const ChannelResult& r : *results) {
        // One count at one of five points raises channel 5's offset by 1 / 5 = 0.2; the other
        // channels keep theirs exactly.
        EXPECT_NEAR(r.loopback.offset, static_cast<double>(r.channel) + (r.channel == 5 ? 0.2 : 0),
                    1e-9);
    }
    const std::vector<double>& residuals = (*results)[2].loopback.residuals;
    ASSERT_EQ(residuals.size(), 5u);
    // The shifted point keeps a residual of 0.7 counts and the others end at or below 0, so the
    // largest value marks its place. Found at index 3, it shows that the residuals kept the order
    // of the points.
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
    // The rows stop at different stages: before any fit, at the loopback, and at the input after
    // the loopback and the output were made. In the last row the output can still be fitted,
    // because its x values are the distinct set points; equal readings only make its slope 0.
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0);
        std::vector<ChannelPoint> spoilt = sweep(3, 1.0, 0.0);
        c.spoil(spoilt);
        points.insert(points.end(), spoilt.begin(), spoilt.end());
        const auto results = evaluate(points, {}, &run_meter());
        ASSERT_TRUE(results.has_value()) << results.error().text();
        ASSERT_EQ(results->size(), 2u);
        const ChannelResult& good = (*results)[0];
        // The healthy channel sits in the same run, so this shows that one channel's failure does
        // not reach another.
        EXPECT_TRUE(good.pass);
        EXPECT_FALSE(good.failure.has_value());
        const ChannelResult& bad = (*results)[1];
        EXPECT_EQ(bad.channel, 3u);
        EXPECT_FALSE(bad.pass);
        ASSERT_TRUE(bad.failure.has_value());
        // rfind with position 0 tests for a prefix. The expected text holds only the start, so
        // further detail may follow it in the message.
        EXPECT_EQ(bad.failure->rfind(c.failure, 0), 0u) << *bad.failure;
        EXPECT_EQ(fitted(bad), c.loopback);
        EXPECT_EQ(bad.output.has_value(), c.output);
        // No row gets as far as an input line.
        EXPECT_FALSE(bad.input.has_value());
        EXPECT_EQ(failing_reasons(bad).rfind(*bad.failure, 0), 0u) << "the reason comes first";
        const std::string summary = summary_text(*results, {});
        EXPECT_NE(summary.find("FAIL " + *bad.failure), std::string::npos) << summary;
        EXPECT_NE(summary.find("1 of 2 channels pass"), std::string::npos) << summary;
        // Without a loopback line the row shows dashes in place of numbers. The last row does have
        // its loopback line, so it is left out of this check.
        if (!c.loopback) {
            EXPECT_NE(
                summary.find("AO3>AI3               -      -              -         -          -"),
                std::string::npos)
                << summary;
        }
    }
}

// A set point measured more than once: the largest difference of two of its means, the later
// less the earlier, over every set point; judged with its U against max_hysteresis_counts. Each
// point's type A is 0.2 counts with 99 degrees: U = 2.0127 x 0.2 sqrt(2) = 0.569 counts.
TEST(EvaluateTest, MeasuresTheHysteresisOfRepeatedSetPoints) {
    // Up and down: -30000, 0, 30000, 0, -30000; points 3 and 4 repeat 1 and 0.
    const std::vector<std::int16_t> up_and_down = {-30000, 0, 30000, 0, -30000};
    struct Case {
        const char* name;
        std::vector<std::int16_t> set_points;
        std::function<void(std::vector<ChannelPoint>&, Tolerances&)> change;
        std::optional<Hysteresis> hysteresis;
        Verdict verdict;
    };
    using enum Verdict;
    // With U = 0.57 and a limit of 2 counts: 1.25 reaches 1.82 (pass), 1.5 reaches 2.07
    // (conditional pass), 2.5 reaches back to 1.93 (conditional fail), and 2.6 only to 2.03
    // (fail). A value exactly at the limit counts as within it.
    const Case cases[] = {
        {"no set point twice", five_set_points, [](auto&, auto&) {}, std::nullopt, pass},
        // Ties: the first set point of the run.
        {"up and down alike", up_and_down, [](auto&, auto&) {},
         Hysteresis{-30000, 0.0, 0.2 * std::numbers::sqrt2}, pass},
        {"the way down higher", up_and_down, [](auto& p, auto&) { p[3].mean += 1.25; },
         Hysteresis{0, 1.25, 0.2 * std::numbers::sqrt2}, pass},
        {"the way down higher, its U reaching past the tolerance", up_and_down,
         [](auto& p, auto&) { p[3].mean += 1.5; }, Hysteresis{0, 1.5, 0.2 * std::numbers::sqrt2},
         conditional_pass},
        {"the largest of two set points, with its sign", up_and_down,
         [](auto& p, auto&) {
             // The two repeats differ by +1 at 0 and -2.5 at -30000. The larger one is picked by
             // size, while its sign is kept.
             p[3].mean += 1.0;
             p[4].mean -= 2.5;
         },
         Hysteresis{-30000, -2.5, 0.2 * std::numbers::sqrt2}, conditional_fail},
        {"beyond the tolerance, within its U", up_and_down,
         [](auto& p, auto&) { p[3].mean -= 2.01; }, Hysteresis{0, -2.01, 0.2 * std::numbers::sqrt2},
         conditional_fail},
        {"beyond the tolerance and its U", up_and_down, [](auto& p, auto&) { p[3].mean -= 2.6; },
         Hysteresis{0, -2.6, 0.2 * std::numbers::sqrt2}, fail},
        {"at the tolerance", up_and_down, [](auto& p, auto&) { p[3].mean += 2.0; },
         Hysteresis{0, 2.0, 0.2 * std::numbers::sqrt2}, conditional_pass},
        {"at the tolerance, the value alone judged", up_and_down,
         [](auto& p, auto& t) {
             p[3].mean += 2.0;
             t.decision_rule = DecisionRule::simple;
         },
         Hysteresis{0, 2.0, 0.2 * std::numbers::sqrt2}, pass},
        // The points' own u: 2 x 0.5 reaches past the tolerance.
        {"within, its uncertainty beyond", up_and_down,
         [](auto& p, auto&) {
             p[3].mean += 1.9;
             // Points 1 and 3 are the pair measured at 0, so their uncertainties combine to
             // sqrt(0.3^2 + 0.4^2) = 0.5. A `u` on the point takes the place of its `sem` of 0.2.
             p[1].u = 0.3;
             p[3].u = 0.4;
         },
         Hysteresis{0, 1.9, 0.5}, conditional_pass},
        {"a tighter tolerance", up_and_down,
         [](auto& p, auto& t) {
             // 1.75 - 0.57 = 1.18 still lies above the limit of 1, so this is a plain failure and
             // not a conditional one.
             p[3].mean += 1.75;
             t.max_hysteresis_counts = 1.0;
         },
         Hysteresis{0, 1.75, 0.2 * std::numbers::sqrt2}, fail},
        // Three times at 0: +1, then -1.5: the largest pair is the second and the third.
        {"the largest pair of several repeats",
         {-30000, 0, 30000, 0, -30000, 0},
         [](auto& p, auto&) {
             // The means at 0 become 0, +1 and -1.5 in run order. Later less earlier gives +1,
             // -1.5 and -2.5, so comparing only with the first measurement would miss the largest.
             p[3].mean += 1.0;
             p[5].mean -= 1.5;
         },
         Hysteresis{0, -2.5, 0.2 * std::numbers::sqrt2},
         conditional_fail},
        // The run's order decides which is the later, not the order of the points given.
        {"points given out of the run's order", up_and_down,
         [](auto& p, auto&) {
             p[3].mean += 1.25;
             // Reversed after the shift, because p[3] is found by its position. The `point` fields
             // move with their points; going by position instead would turn the result into -1.25.
             std::ranges::reverse(p);
         },
         Hysteresis{0, 1.25, 0.2 * std::numbers::sqrt2}, pass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0, c.set_points);
        Tolerances tolerances;
        c.change(points, tolerances);
        const ChannelResult r = evaluate_one(points, tolerances);
        // Fatal, because the optional is dereferenced below.
        ASSERT_EQ(r.hysteresis.has_value(), c.hysteresis.has_value());
        if (c.hysteresis) {
            EXPECT_EQ(r.hysteresis->set_point, c.hysteresis->set_point);
            EXPECT_NEAR(r.hysteresis->counts, c.hysteresis->counts, 1e-9);
            EXPECT_NEAR(r.hysteresis->u, c.hysteresis->u, 1e-12);
        }
        ASSERT_EQ(r.hysteresis_decision.has_value(), c.hysteresis.has_value());
        if (c.hysteresis) {
            EXPECT_EQ(r.hysteresis_decision->verdict, c.verdict);
        }
        // The channel's verdict has to equal that of the hysteresis, so the shifts are kept small
        // enough that no other tolerance is touched.
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.hysteresis_ok, c.verdict == pass);
        EXPECT_EQ(r.pass, c.verdict == pass);
        EXPECT_EQ(failing_reasons(r), c.verdict == pass ? "" : "hysteresis");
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
    // One drifting point among the unsettled is enough for the "(drifting)" note. When unsettled
    // points are allowed both counts are still kept, but no reason is given and the channel
    // passes.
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
        // The changes go to indexes 1 and 3; the other three points stay settled, so the expected
        // counts depend on this pair alone.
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
    // Only the flag is set and the verdict keeps its default of FAIL, so these expectations hold
    // only if all_pass goes by the flag.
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
    // The loopback row follows from these: 1.0004 x 0.9993 gives -300.3 ppm, and 0.9993 x 2.5 -
    // 1.75 gives +0.75 counts. The margin of 87.5 % comes from the output's offset, 2.5 of 20
    // counts, because the column covers all of the channel's lines.
    add_reference(points, 1.0004, 2.5, 0.9993, -1.75);
    // Shows up in the noise column only: sqrt((4 + 2.25 + 4) / 3) = 1.85. The fit's weights stay
    // the same.
    points[1].sd = 1.5;
    std::vector<ChannelPoint> failing = sweep(1, 1.025, -3.0, {-20000, 0, 20000});
    // The bend moves the offset by 0.75 / 3 to -2.75 and leaves a residual of 0.75 x 2/3 = 0.50.
    // With one degree of freedom the scatter is sqrt(0.375) / 0.2 = 3.1 times the noise.
    failing[1].mean += 0.75;
    failing[2].settled = false;
    points.insert(points.end(), failing.begin(), failing.end());

    const Tolerances tolerances;
    const auto results = evaluate(points, tolerances, &run_meter());
    ASSERT_TRUE(results.has_value()) << results.error().text();
    // Channel 1's ends lie 500 counts off against a limit of 2 % x 20000 + 20 = 420.
    EXPECT_EQ(summary_text(*results, tolerances),
              "Tolerances: |gain error| <= 20000 ppm, |offset| <= 20 counts,\n"
              "  nonlinearity <= 5 counts, every point settled\n" +
                  rule_line() +
                  "channel   gain error ppm  U ppm  offset counts  U counts  offset mV  "
                  "nonlinearity  noise  TUR  margin %  verdict\n"
                  "AO0>AI0           -300.3   14.2          +0.75      0.23     +0.914          "
                  "0.00   1.85  5.3     +87.5  PASS\n"
                  "  output          +400.0   52.0          +2.50      0.57     +3.052          "
                  "0.00\n"
                  "  input           -700.0   53.8          -1.75      0.61     -2.136          "
                  "0.00\n"
                  "AO1>AI1         +25000.0  302.4          -2.75      4.94     -3.357          "
                  "0.50   2.00  4.0     -25.0  FAIL gain, point 1, point 3, not settled\n"
                  "AO1>AI1: scatter 3.1\u00D7 its noise; its gain and offset uncertainties are "
                  "scaled by 3.1\n"
                  "1 of 2 channels pass\n");
}

// Up and down: a hysteresis column, and the tolerance named in the first line.
TEST(SummaryTextTest, ShowsTheHysteresisOfARunUpAndDown) {
    std::vector<ChannelPoint> points = sweep(0, 1.0, 0.0, {-20000, 0, 20000, 0, -20000});
    // 1.75 of 2 counts leaves the margin of 12.5 % in the table, the smallest of the channel. The
    // nonlinearity of 1.38 comes from the same shift.
    points[3].mean += 1.75;  // within the tolerance, its U not
    std::vector<ChannelPoint> failing = sweep(1, 1.0, 0.0, {-20000, 0, 20000, 0, -20000});
    // The second measurement at -20000 falls 3 counts below the first, which gives -3.00 and a
    // margin of 1 - 3 / 2 = -50 %.
    failing[4].mean -= 3.0;
    failing[1].settled = false;
    failing[1].drifting = true;
    points.insert(points.end(), failing.begin(), failing.end());
    // A channel of its own without a repeated set point.
    const std::vector<ChannelPoint> once = sweep(2, 1.0, 0.0, {-20000, 20000});
    points.insert(points.end(), once.begin(), once.end());

    const Tolerances tolerances;
    const auto results = evaluate(points, tolerances, &run_meter());
    ASSERT_TRUE(results.has_value()) << results.error().text();
    // Channel 0's hysteresis lies within the tolerance, its U of 0.57 counts not.
    EXPECT_EQ(summary_text(*results, tolerances),
              "Tolerances: |gain error| <= 20000 ppm, |offset| <= 20 counts,\n"
              "  nonlinearity <= 5 counts, |hysteresis| <= 2 counts, every point settled\n" +
                  rule_line() +
                  "channel  gain error ppm  U ppm  offset counts  U counts  offset mV  "
                  "nonlinearity  hysteresis  noise   TUR  margin %  verdict\n"
                  "AO0>AI0            +6.2   88.5          +0.38      1.37     +0.458          "
                  "1.38       +1.75   2.00   3.5     +12.5  CONDITIONAL PASS hysteresis\n"
                  "AO1>AI1           +42.9  129.4          -0.43      2.00     -0.523          "
                  "1.71       -3.00   2.00   3.5     -50.0  FAIL not settled (drifting), "
                  "hysteresis\n"
                  "AO2>AI2            +0.0   14.2          +0.00      0.28     +0.000          "
                  "0.00           -   2.00  70.3    +100.0  PASS\n"
                  "AO0>AI0: scatter 4.5\u00D7 its noise; its gain and offset uncertainties are "
                  "scaled by 4.5\n"
                  "AO1>AI1: scatter 6.5\u00D7 its noise; its gain and offset uncertainties are "
                  "scaled by 6.5\n"
                  "1 of 3 channels pass, 1 conditional\n");
    // Printed alone, the same channel brings neither the column nor the tolerance, so both depend
    // on the results passed in.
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
    // Comes after add_reference, which would overwrite it. The reference readings stay on their
    // line, so the output has no scatter to report.
    referenced[1].mean -= 2.0;  // the input's line (and the loopback) scatter, the output's not
    points.insert(points.end(), referenced.begin(), referenced.end());

    const auto results = evaluate(points, {}, &run_meter());
    ASSERT_TRUE(results.has_value()) << results.error().text();
    ASSERT_EQ(results->size(), 3u);
    EXPECT_FALSE((*results)[0].loopback.scatter.has_value());
    const std::optional<double> scatter = (*results)[1].loopback.scatter;
    ASSERT_TRUE(scatter.has_value());
    // The expected size is 3 x sqrt(0.8 / 3) / 0.2, about 7.7; the bound of 5 leaves room and
    // still proves that the bend was noticed.
    EXPECT_GT(*scatter, 5.0);
    ASSERT_TRUE((*results)[2].input.has_value());
    ASSERT_TRUE((*results)[2].input->scatter.has_value());
    ASSERT_TRUE((*results)[2].loopback.scatter.has_value());

    const std::string text = summary_text(*results, {});
    // The numbers are taken from the fits, so this checks wording and order: ascending channels,
    // with the loopback before the input. The closing count shows that scatter alone does not fail
    // a channel.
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
    // The table's own "output" row has no colon, so this search can match only a scatter note.
    EXPECT_EQ(text.find("output:"), std::string::npos) << text;
}

// The sentences before the table are broken within 80 columns, under either rule; the table
// starts on its own line after them.
TEST(SummaryTextTest, BreaksItsSentencesWithinEightyColumns) {
    for (const DecisionRule rule : {DecisionRule::guarded, DecisionRule::simple}) {
        Tolerances tolerances;
        tolerances.decision_rule = rule;
        // Also covers the other wording of the first sentence, which the tables above show as
        // "every point settled".
        tolerances.allow_unsettled = true;
        const std::string text =
            summary_text(std::vector{evaluate_one(sweep(0, 1.0, 0.0))}, tolerances);
        const std::string start =
            "Tolerances: |gain error| <= 20000 ppm, |offset| <= 20 counts,\n"
            "  nonlinearity <= 5 counts, unsettled points allowed\n" +
            rule_line(rule) + "channel  ";
        // Compares a prefix of the text that ends at the table's first heading, so the rows
        // themselves do not matter here.
        EXPECT_EQ(text.substr(0, start.size()), start);
    }
}

TEST(SummaryTextTest, ShowsAValueThatRoundsToZeroAsPositive) {
    // Filled in by hand rather than by evaluate, so there are no judgements and the columns for U
    // show "-".
    ChannelResult r;
    r.channel = 12;
    // A count of 0 would mean that no loopback line was made, and the row would show dashes
    // instead of numbers.
    r.loopback.n = 3;
    r.loopback.gain = 1.0 - 1e-9;  // -0.001 ppm
    // Rounds to zero at two decimals, where plain formatting would print "-0.00". In millivolts it
    // is about -0.005, which does not round away and keeps its sign. `offset_mv` is left at 0
    // here, so the expected figure can come only from the fitted offset.
    r.loopback.offset = -0.004;
    r.pass = true;
    const std::string text = summary_text(std::vector{r}, {});
    EXPECT_NE(text.find("AO12>AI12            +0.0      -          +0.00         -     -0.005"),
              std::string::npos)
        << text;
    // `verdict` still has its default of FAIL, so the closing count has to go by the `pass` flag.
    EXPECT_NE(text.find("1 of 1 channels pass\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kmvcal
