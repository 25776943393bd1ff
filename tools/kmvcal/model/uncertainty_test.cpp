#include "tools/kmvcal/model/uncertainty.h"

#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/kmvcal/model/effective_samples.h"

namespace kmvcal {
namespace {

using ulvlibsh::COUNTS_PER_VOLT;

// A bench meter: 0.0035 % of reading + 0.0005 % of range on 10 V, its display to 10 uV.
ReferenceAccuracy bench_meter() {
    ReferenceAccuracy a;
    a.ranges = {{.range_volts = 10.0,
                 .percent_of_reading = 0.0035,
                 .percent_of_range = 0.0005,
                 .volts = 0.0,
                 .resolution_volts = 1e-5}};
    return a;
}

// sd 0.5 over 11 effective samples, read at 5 V typed to 0.1 mV.
ChannelPoint quiet_point() {
    ChannelPoint p;
    p.set_point = 4096;
    p.count = 200;
    p.mean = 4096.2;
    p.sd = 0.5;
    p.n_eff = 11.0;
    p.u = point_uncertainty(p.sd, p.n_eff);
    p.reference_volts = 5.0;
    p.reference_resolution_volts = 1e-4;
    return p;
}

const BudgetComponent* component_named(const Budget& b, const std::string& name) {
    for (const BudgetComponent& c : b.components) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

// By hand: type A 0.5 / sqrt(11) = 0.150756 with 10 degrees; the input's resolution
// 0.5 / sqrt(3) = 0.288675; the meter at 5 V, 175 + 50 uV / sqrt(3) x 819.1 = 0.106404 counts;
// the typed digits (coarser than the display), 50 uV / sqrt(3) x 819.1 = 0.023645 counts.
TEST(PointBudgetTest, GivesEachLineItsComponents) {
    struct Case {
        FitKind kind;
        std::vector<std::string> names;
        double combined;
        std::optional<double> dof;
        double k;  // by the t table, or 2 + (z^3 + z) / (4 nu) for many degrees
    };
    const Case cases[] = {
        // nu = 0.325669^4 / (0.150756^4 / 10) = 217.8: k = 2 + 10 / 868 = 2.0115.
        {FitKind::loopback,
         {"repeatability (type A)", "resolution of the input"},
         0.325669,
         217.78,
         2.0115},
        {FitKind::output,
         {"reference instrument", "resolution of the typed reading"},
         0.109000,
         std::nullopt,
         2.0},
        // nu = 0.343426^4 / (0.150756^4 / 10) = 269.3: k = 2 + 10 / 1076 = 2.0093.
        {FitKind::input,
         {"repeatability (type A)", "resolution of the input", "reference instrument",
          "resolution of the typed reading"},
         0.343426,
         269.30,
         2.0093},
    };
    const ReferenceAccuracy reference = bench_meter();
    for (const Case& c : cases) {
        SCOPED_TRACE(fit_kind_name(c.kind));
        const auto b = point_budget(quiet_point(), c.kind, &reference);
        ASSERT_TRUE(b.has_value()) << b.error().text();
        ASSERT_EQ(b->components.size(), c.names.size());
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(b->components[i].name, c.names[i]);
        }
        EXPECT_EQ(b->unit, "counts");
        EXPECT_NEAR(b->combined, c.combined, 1e-6);
        ASSERT_EQ(b->dof.has_value(), c.dof.has_value());
        if (c.dof) {
            EXPECT_NEAR(*b->dof, *c.dof, 0.01);
        }
        EXPECT_NEAR(b->k, c.k, 5e-4);
        EXPECT_NEAR(b->expanded, b->k * c.combined, 1e-5);
    }
    const auto input = point_budget(quiet_point(), FitKind::input, &reference);
    ASSERT_TRUE(input.has_value());
    EXPECT_NEAR(component_named(*input, "repeatability (type A)")->contribution, 0.150756, 1e-6);
    EXPECT_EQ(component_named(*input, "repeatability (type A)")->dof, 10.0);
    const BudgetComponent* instrument = component_named(*input, "reference instrument");
    EXPECT_EQ(instrument->unit, "V");
    EXPECT_NEAR(instrument->value, 2.25e-4, 1e-12);
    EXPECT_EQ(instrument->distribution, Distribution::rectangular);
    EXPECT_NEAR(instrument->contribution, 0.106404, 1e-6);
    EXPECT_NEAR(component_named(*input, "resolution of the typed reading")->value, 5e-5, 1e-15);
}

TEST(PointBudgetTest, TakesWhatAPointCarries) {
    const ReferenceAccuracy reference = bench_meter();
    // A spread of a count or more: no resolution of the input.
    ChannelPoint noisy = quiet_point();
    noisy.sd = 2.0;
    noisy.n_eff = 25.0;
    noisy.u = point_uncertainty(noisy.sd, noisy.n_eff);
    auto b = point_budget(noisy, FitKind::loopback, nullptr);
    ASSERT_TRUE(b.has_value());
    ASSERT_EQ(b->components.size(), 1u);
    EXPECT_NEAR(b->combined, 0.4, 1e-12);
    EXPECT_EQ(b->components[0].dof, 24.0);

    // An old points file, no u: the sem with count - 1 degrees, and no resolution.
    ChannelPoint old = quiet_point();
    old.u.reset();
    old.sem = 0.05;
    old.count = 100;
    b = point_budget(old, FitKind::loopback, nullptr);
    ASSERT_TRUE(b.has_value());
    ASSERT_EQ(b->components.size(), 1u);
    EXPECT_EQ(b->combined, 0.05);
    EXPECT_EQ(b->components[0].dof, 99.0);

    // A reading typed finer than the display is held to the display's step: 10 uV.
    ChannelPoint fine = quiet_point();
    fine.reference_resolution_volts = 1e-6;
    b = point_budget(fine, FitKind::output, &reference);
    ASSERT_TRUE(b.has_value());
    EXPECT_NEAR(component_named(*b, "resolution of the typed reading")->value, 5e-6, 1e-18);

    // A certificate's U over its k: 225 uV / 2 x 819.1 = 0.092149 counts.
    ReferenceAccuracy certificate = bench_meter();
    certificate.form = ReferenceAccuracy::Form::certificate;
    b = point_budget(quiet_point(), FitKind::output, &certificate);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(component_named(*b, "reference instrument")->distribution, Distribution::normal);
    EXPECT_NEAR(component_named(*b, "reference instrument")->contribution, 0.0921488, 1e-7);

    // No reference, or a reading beyond it.
    EXPECT_FALSE(point_budget(quiet_point(), FitKind::output, nullptr).has_value());
    ChannelPoint beyond = quiet_point();
    beyond.reference_volts = 12.0;
    EXPECT_FALSE(point_budget(beyond, FitKind::input, &reference).has_value());
}

// Three points on a line, each u = 0.2 (sd 2 over 100 samples, 99 degrees) at -20000, 0 and
// 20000: the gain's error is 0.2 / sqrt(8 x 10^8) = 7.0711 ppm, from the two ends alone, with
// 2 x 99 = 198 degrees (k = 2.0127); the offset's 0.2 / sqrt(3) = 0.11547 counts from all
// three, 297 degrees (k = 2.0084).
TEST(JudgeFitTest, PropagatesThePointsThroughTheWeights) {
    std::vector<ChannelPoint> points;
    for (const std::int16_t x : std::array<std::int16_t, 3>{-20000, 0, 20000}) {
        ChannelPoint p;
        p.point = points.size();
        p.set_point = x;
        p.count = 100;
        p.mean = 1.0005 * x + 1.25;
        p.sd = 2.0;
        p.n_eff = 100.0;
        p.u = point_uncertainty(p.sd, p.n_eff);
        points.push_back(p);
    }
    std::vector<const ChannelPoint*> pointers;
    std::vector<Observation> observations;
    for (const ChannelPoint& p : points) {
        pointers.push_back(&p);
        observations.push_back({static_cast<double>(p.set_point), p.mean, *p.u});
    }
    const auto fit = fit_line(observations);
    ASSERT_TRUE(fit.has_value());
    Tolerances tolerances;
    tolerances.max_gain_error_ppm = 510.0;
    const auto j = judge_fit(*fit, FitKind::loopback, pointers, tolerances, nullptr);
    ASSERT_TRUE(j.has_value()) << j.error().text();

    EXPECT_EQ(j->gain_error.unit, "ppm");
    ASSERT_EQ(j->gain_error.components.size(), 1u);
    EXPECT_EQ(j->gain_error.components[0].name, "repeatability (type A)");
    EXPECT_NEAR(j->gain_error.combined, 7.0711, 1e-4);
    EXPECT_NEAR(*j->gain_error.dof, 198.0, 1e-6);
    EXPECT_NEAR(j->gain_error.expanded, 14.232, 0.002);
    EXPECT_NEAR(j->offset.combined, 0.11547, 1e-5);
    EXPECT_NEAR(*j->offset.dof, 297.0, 1e-6);
    EXPECT_NEAR(j->offset.expanded, 0.23192, 0.0002);

    // 500 ppm with U 14.2 against 510: its U reaches past the limit.
    EXPECT_NEAR(j->gain_decision.value, 500.0, 1e-6);
    EXPECT_EQ(j->gain_decision.verdict, Verdict::conditional_pass);
    EXPECT_EQ(j->offset_decision.verdict, Verdict::pass);
    EXPECT_EQ(j->verdict, Verdict::conditional_pass);
    ASSERT_EQ(j->points.size(), 3u);
    // The point at 20000: error 0.0005 x 20000 + 1.25 = 11.25 against 510 ppm x 20000 + 20.
    EXPECT_NEAR(j->points[2].error, 11.25, 1e-9);
    EXPECT_NEAR(j->points[2].decision.limit, 30.2, 1e-9);
    EXPECT_NEAR(j->points[2].budget.combined, 0.2, 1e-12);
}

// A line that scatters beyond its noise: what the noise leaves of the scaled errors is a
// component of its own, so that the budget combines to the fit's own standard errors.
TEST(JudgeFitTest, AddsTheScatterBeyondTheNoise) {
    std::vector<ChannelPoint> points;
    for (const std::int16_t x : std::array<std::int16_t, 5>{-30000, -15000, 0, 15000, 30000}) {
        ChannelPoint p;
        p.point = points.size();
        p.set_point = x;
        p.count = 100;
        p.mean = x + (x == 0 ? 3.0 : 0.0);
        p.sd = 0.8;
        p.n_eff = 40.0;
        p.u = point_uncertainty(p.sd, p.n_eff);
        points.push_back(p);
    }
    std::vector<const ChannelPoint*> pointers;
    std::vector<Observation> observations;
    for (const ChannelPoint& p : points) {
        pointers.push_back(&p);
        observations.push_back({static_cast<double>(p.set_point), p.mean, *p.u});
    }
    const auto fit = fit_line(observations);
    ASSERT_TRUE(fit.has_value());
    ASSERT_TRUE(fit->scatter.has_value());
    const auto j = judge_fit(*fit, FitKind::loopback, pointers, {}, nullptr);
    ASSERT_TRUE(j.has_value());
    EXPECT_NE(component_named(j->gain_error, "scatter beyond the noise"), nullptr);
    EXPECT_EQ(component_named(j->gain_error, "scatter beyond the noise")->dof, 3.0);
    EXPECT_NEAR(j->gain_error.combined, *fit->gain_se * 1e6, 1e-9 * j->gain_error.combined);
    EXPECT_NEAR(j->offset.combined, *fit->offset_se, 1e-9 * j->offset.combined);
    EXPECT_NE(component_named(j->offset, "resolution of the input"), nullptr);
}

// Two points read by hand at about +-5 V, typed to 0.1 mV, with a meter of 0.01 % of reading +
// 0.001 % of range on 10 V (no display step given). The output's line: equal weights, its floor
// the typed digits, 50 uV / sqrt(3) x 819.1 = 0.023645 counts: the gain 4.083 ppm
// (0.023645 / sqrt(2 x 4095^2)), the offset 0.016720 counts (0.023645 / sqrt(2)). The meter's
// scale: 0.01 % / sqrt(3) x 10^4 x 1.000112 = 57.742 ppm; its constant: 100 uV / sqrt(3) x 819.1
// = 0.047291 counts. U = 2 x sqrt(57.742^2 + 4.083^2) = 115.77 ppm and
// 2 x sqrt(0.047291^2 + 0.016720^2) = 0.10032 counts.
TEST(JudgeFitTest, NeverStatesAReferenceLineWithoutUncertainty) {
    ReferenceAccuracy reference;
    reference.ranges = {
        {.range_volts = 10.0, .percent_of_reading = 0.01, .percent_of_range = 0.001, .volts = 0.0}};
    std::vector<ChannelPoint> points;
    for (const auto& [x, typed] :
         {std::pair<std::int16_t, const char*>{-4095, "-4.9987"}, {4095, "5.0012"}}) {
        ChannelPoint p;
        p.point = points.size();
        p.channel = 2;
        p.set_point = x;
        p.count = 100;
        p.sd = 2.0;
        p.n_eff = 100.0;
        p.u = point_uncertainty(p.sd, p.n_eff);
        p.reference_volts = std::stod(typed);
        p.reference_resolution_volts = typed_resolution(typed);
        p.mean = *p.reference_volts * COUNTS_PER_VOLT;  // the input reads the reference
        points.push_back(p);
    }
    std::vector<const ChannelPoint*> pointers{points.data(), &points[1]};
    const auto output = line_observations(pointers, FitKind::output, &reference);
    ASSERT_TRUE(output.has_value());
    EXPECT_NEAR(output->resolution, 0.0236454, 1e-7);
    const auto output_fit = fit_line(output->observations, output->resolution);
    ASSERT_TRUE(output_fit.has_value());
    const auto j = judge_fit(*output_fit, FitKind::output, pointers, {}, &reference);
    ASSERT_TRUE(j.has_value()) << j.error().text();
    EXPECT_NEAR(j->gain_decision.value, 112.099, 0.001);
    EXPECT_NEAR(component_named(j->gain_error, "scatter about the line")->contribution, 4.0830,
                1e-4);
    EXPECT_FALSE(component_named(j->gain_error, "scatter about the line")->dof.has_value());
    const BudgetComponent* scale = component_named(j->gain_error, "reference instrument (scale)");
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(scale->unit, "% of reading");
    EXPECT_NEAR(scale->contribution, 57.7415, 1e-4);
    EXPECT_NEAR(j->gain_error.expanded, 115.771, 0.001);
    EXPECT_NEAR(component_named(j->offset, "reference instrument (constant)")->contribution,
                0.0472908, 1e-7);
    EXPECT_NEAR(j->offset.expanded, 0.100319, 1e-6);
    // Two points leave no residual, and nothing to draw one from.
    EXPECT_EQ(j->nonlinearity.expanded, 0.0);
    for (const PointJudgement& p : j->points) {
        EXPECT_GT(p.budget.expanded, 0.2);  // 2 x the meter and the digits, at least 0.2 counts
    }

    // The input's line: weighted by the points' and the digits' uncertainty, never 0 either.
    const auto input = line_observations(pointers, FitKind::input, &reference);
    ASSERT_TRUE(input.has_value());
    const auto input_fit = fit_line(input->observations, input->resolution);
    ASSERT_TRUE(input_fit.has_value());
    EXPECT_TRUE(input_fit->weighted);
    const auto ji = judge_fit(*input_fit, FitKind::input, pointers, {}, &reference);
    ASSERT_TRUE(ji.has_value());
    EXPECT_GT(ji->gain_error.expanded, 115.0);
    EXPECT_GT(ji->offset.expanded, 0.0945);  // 2 x the constant part alone
    EXPECT_NE(component_named(ji->gain_error, "resolution of the typed reading"), nullptr);

    EXPECT_FALSE(judge_fit(*output_fit, FitKind::output, pointers, {}, nullptr).has_value());
}

// Three points at -1, 0, 1 on their line, u = 1 each: the residuals of a three-point line are
// (e1 - 2 e2 + e3) / 6 x (1, -2, 1), so its largest is |Z| sqrt(6) / 3 with Z normal. The
// draws are half-normal with scale 0.8165: sd 0.8165 sqrt(1 - 2 / pi) = 0.4922, and the
// symmetric interval's upper end 0.8165 x z(0.988625) = 1.8597, the distance from 0.
TEST(NonlinearityBudgetTest, MatchesTheClosedFormOfThreePoints) {
    const std::vector<Observation> line{{-1.0, 0.0, 1.0}, {0.0, 0.0, 1.0}, {1.0, 0.0, 1.0}};
    const std::vector<double> u{1.0, 1.0, 1.0};
    const Budget b = nonlinearity_budget(line, u, true, 7, 100000);
    ASSERT_EQ(b.components.size(), 1u);
    EXPECT_EQ(b.components[0].name, "Monte Carlo over the points");
    EXPECT_EQ(b.components[0].distribution, Distribution::monte_carlo);
    EXPECT_FALSE(b.dof.has_value());
    EXPECT_NEAR(b.combined, 0.4922, 0.005);
    EXPECT_NEAR(b.expanded, 1.8597, 0.02);
    EXPECT_NEAR(b.k, b.expanded / b.combined, 1e-12);

    // One seed, one budget; another seed, nearly the same.
    const Budget again = nonlinearity_budget(line, u, true, 7, 100000);
    EXPECT_EQ(again.expanded, b.expanded);
    EXPECT_EQ(again.combined, b.combined);
    const Budget other = nonlinearity_budget(line, u, false, 8, 100000);
    EXPECT_NE(other.expanded, b.expanded);
    EXPECT_NEAR(other.expanded, b.expanded, 0.03);
}

// A bend far above the noise: the middle point 10 up, u = 0.01. The largest residual is the
// middle's, 20 / 3, moved by (-e1 + 2 e2 - e3) / 3, normal with sd 0.01 sqrt(6) / 3: a
// symmetric distribution about the measured value, k about 2.
TEST(NonlinearityBudgetTest, IsSymmetricAboutAMeasuredBend) {
    const std::vector<Observation> line{{-1.0, 0.0, 0.01}, {0.0, 10.0, 0.01}, {1.0, 0.0, 0.01}};
    const std::vector<double> u{0.01, 0.01, 0.01};
    const Budget b = nonlinearity_budget(line, u, true, 11, 20000);
    EXPECT_NEAR(b.combined, 0.008165, 0.0002);
    EXPECT_NEAR(b.k, 2.0, 0.06);
    // A line of two points has no residual to vary.
    const Budget two = nonlinearity_budget(std::span(line).first(2), u, true, 11, 2000);
    EXPECT_EQ(two.combined, 0.0);
    EXPECT_EQ(two.expanded, 0.0);
}

// Two type A parts of 0.2 counts with 99 degrees each: u = 0.28284 with 198 degrees, k =
// 2.0127, U = 0.5693.
TEST(JudgeHysteresisTest, CombinesBothPoints) {
    ChannelPoint earlier;
    earlier.sd = 2.0;
    earlier.n_eff = 100.0;
    earlier.u = point_uncertainty(earlier.sd, earlier.n_eff);
    const ChannelPoint later = earlier;
    struct Case {
        double counts;
        DecisionRule rule;
        Verdict verdict;
    };
    const Case cases[] = {
        {1.4, DecisionRule::guarded, Verdict::pass},
        {-1.5, DecisionRule::guarded, Verdict::conditional_pass},
        {1.5, DecisionRule::simple, Verdict::pass},
        {2.5, DecisionRule::guarded, Verdict::conditional_fail},
        {2.6, DecisionRule::guarded, Verdict::fail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counts);
        Tolerances tolerances;
        tolerances.decision_rule = c.rule;
        const Decision d = judge_hysteresis({.set_point = 0, .counts = c.counts, .u = 0.28284},
                                            earlier, later, tolerances);
        EXPECT_NEAR(d.expanded, 0.5693, 2e-4);
        EXPECT_EQ(d.limit, 2.0);
        EXPECT_EQ(d.verdict, c.verdict);
    }
}

}  // namespace
}  // namespace kmvcal
