/*
 * Tests the straight-line fit of fit_line against answers obtained without it: lines known by
 * construction, a textbook closed form run in long double on seeded noise, and the certified
 * Norris data. Small helpers build the observations, and near_relative judges a result within a
 * tolerance given as a fraction of a scale. The later tests pin down the rules around the numbers:
 * when sems become weights, when standard errors exist, when scatter widens them or the resolution
 * holds them up, and which input is refused with what message. The tests share only constant
 * tables, so they may run in any order.
 */
#include "tools/kmvcal/model/fit.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kmvcal {
namespace {

// |actual - expected| within `relative` of `scale`.
::testing::AssertionResult near_relative(double actual, long double expected, long double scale,
                                         long double relative) {
    // The difference is taken in long double, so an expected value keeps the extra digits it has
    // where that type is wider than double.
    const long double error = std::abs(static_cast<long double>(actual) - expected);
    // The scale may be negative, as a gain can be, so its magnitude sets the allowance. A scale of
    // 0 lets only an exact match through, and a NaN result fails because comparing it gives false.
    if (error <= relative * std::abs(scale)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << actual << " differs from " << static_cast<double>(expected) << " by "
           << static_cast<double>(error) << ", more than " << static_cast<double>(relative) << " x "
           << static_cast<double>(scale);
}

// Builds points on y = gain * x + offset, exact apart from the rounding of y to double, in the
// order of xs.
std::vector<Observation> line(const std::vector<double>& xs, double gain, double offset,
                              bool with_sems) {
    std::vector<Observation> out;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        Observation o{xs[i], gain * xs[i] + offset, std::nullopt};
        if (with_sems) {
            // The sems cycle through 0.25, 0.375, 0.5, 0.625 and 0.75, so weights of 1/sem^2
            // differ by up to a factor of nine. On an exact line that must not move the fit.
            o.sem = 0.25 + 0.125 * static_cast<double>(i % 5);
        }
        out.push_back(o);
    }
    return out;
}

// gain and offset serve twice: as the input of line() and as the result expected from the fit.
struct ExactLine {
    const char* name;
    double gain;
    double offset;
    std::vector<double> xs;
};

// Symmetric about 0 in steps of 8192, except that the two outermost points stop one short, at
// +-32767.
const std::vector<double> full_range = {-32767, -24576, -16384, -8192, 0,
                                        8192,   16384,  24576,  32767};

// The entries copy full_range, so it has to stay defined above this table: both are initialised at
// run time, in the order they stand here.
const ExactLine exact_lines[] = {
    {"identity", 1.0, 0.0, full_range},
    {"representable", 1.25, -37.5, full_range},
    {"inexact gain", 0.98, 3.7, full_range},
    {"large offset", 1.0003, 12345.678, full_range},
    {"negative gain", -0.5, -20000.0, full_range},
    {"two points at the ends", 1.02, -4.5, {-32767, 32767}},
    // Close together at the top of the range: sums of x^2 about zero lose eight digits here.
    {"clustered at the top", 0.999, 12.3, {32760, 32761, 32762, 32763, 32764, 32765, 32766, 32767}},
    {"clustered at the bottom", 1.001, -7.25, {-32767, -32766, -32765, -32764, -32763}},
};

TEST(FitLineTest, RecoversExactLines) {
    for (const ExactLine& c : exact_lines) {
        for (const bool with_sems : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (with_sems ? ", weighted" : ", equal weights"));
            const std::vector<Observation> obs = line(c.xs, c.gain, c.offset, with_sems);
            const auto fit = fit_line(obs);
            ASSERT_TRUE(fit.has_value()) << fit.error().text();
            // The size of the y values sets what "exact" can mean for the offset and residuals.
            const double y_scale = std::abs(c.offset) + std::abs(c.gain) * 32767.0;
            EXPECT_EQ(fit->n, c.xs.size());
            EXPECT_EQ(fit->weighted, with_sems);
            EXPECT_TRUE(near_relative(fit->gain, c.gain, c.gain, 1e-12L));
            EXPECT_TRUE(near_relative(fit->offset, c.offset, y_scale, 1e-12L));
            ASSERT_EQ(fit->residuals.size(), c.xs.size());
            for (const double r : fit->residuals) {
                // A residual is the small difference of two numbers of the size of y, so its
                // rounding error follows y. For "large offset" y_scale is about 45122, which
                // allows 4.5e-10.
                EXPECT_TRUE(near_relative(r, 0.0L, y_scale, 1e-14L));
            }
            EXPECT_TRUE(near_relative(fit->nonlinearity, 0.0L, y_scale, 1e-14L));
            if (c.xs.size() > 2) {
                ASSERT_TRUE(fit->residual_sd.has_value());
                EXPECT_TRUE(near_relative(*fit->residual_sd, 0.0L, y_scale, 1e-14L));
                // Reduced chi2 needs both a spare degree of freedom and sems to measure the
                // residuals against.
                EXPECT_EQ(fit->reduced_chi2.has_value(), with_sems);
            } else {
                // Two points leave n - 2 = 0 degrees of freedom: the line passes through both, and
                // there is no scatter to estimate, with or without sems.
                EXPECT_FALSE(fit->residual_sd.has_value());
                EXPECT_FALSE(fit->reduced_chi2.has_value());
            }
        }
    }
}

// A line with noise from a fixed seed (mt19937's sequence is the same everywhere), x over the
// whole 16-bit range, and sems that differ from point to point.
std::vector<Observation> noisy_line() {
    // The raw output is reduced with % because a standard distribution would not repeat
    // everywhere: its algorithm is left to each library.
    std::mt19937 generator(20261223);
    std::vector<Observation> obs;
    for (int i = 0; i < 21; ++i) {
        // The 21 points run from -32767 at i = 0 to -32767 + 65534 = 32767 at i = 20.
        const double x = -32767.0 + 3276.7 * i;
        // The remainder is 0 to 20000, so the noise lies between -4 and 4 in steps of 0.0004; a
        // remainder of 12500 gives 1.0. Each point takes two draws, noise first, and swapping them
        // would change the whole data set.
        const double noise = (static_cast<double>(generator() % 20001) - 10000.0) / 2500.0;
        // Between 0.5 and 2.9975, drawn independently of the noise, so the sems do not describe
        // the scatter that is really there.
        const double sem = 0.5 + static_cast<double>(generator() % 1000) / 400.0;
        obs.push_back({x, 1.0125 * x - 17.25 + noise, sem});
    }
    return obs;
}

// The closed form of the weighted straight-line fit, from raw sums in long double: the textbook
// determinant, not the centred sums of fit_line.
struct ClosedForm {
    // The two standard errors are those before any Birge scaling, which the caller has to allow
    // for when it compares them with a fit.
    long double gain, offset, gain_se, offset_se, residual_sd, reduced_chi2;
    std::vector<long double> residuals;
};

// Needs more than two observations and at least two different x, because it divides by the degrees
// of freedom and by delta. With `weighted` set, each observation must also have a nonzero sem,
// which is dereferenced unchecked.
ClosedForm closed_form(const std::vector<Observation>& obs, bool weighted) {
    long double s = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Observation& o : obs) {
        // One factor is converted before the multiplication, so the square itself is formed in
        // long double.
        const long double w = weighted ? 1.0L / (static_cast<long double>(*o.sem) * *o.sem) : 1.0L;
        const long double x = o.x;
        const long double y = o.y;
        s += w;
        sx += w * x;
        sy += w * y;
        sxx += w * x * x;
        sxy += w * x * y;
    }
    // The determinant of the normal matrix. It is a difference of two products that nearly cancel
    // when the x lie far from 0 compared with their spread; the points of noisy_line are spread
    // evenly about 0, where little is lost.
    const long double delta = s * sxx - sx * sx;
    ClosedForm c{};
    c.gain = (s * sxy - sx * sy) / delta;
    c.offset = (sxx * sy - sx * sxy) / delta;
    long double ssr = 0, chi2 = 0;
    for (const Observation& o : obs) {
        const long double r = o.y - (c.gain * o.x + c.offset);
        c.residuals.push_back(r);
        ssr += r * r;
        chi2 += weighted ? r * r / (static_cast<long double>(*o.sem) * *o.sem) : 0.0L;
    }
    const long double dof = static_cast<long double>(obs.size()) - 2;
    c.residual_sd = std::sqrt(ssr / dof);
    // For equal weights chi2 stayed 0, so this is 0 and not a statement about the fit; the test
    // compares it only for the weighted case.
    c.reduced_chi2 = chi2 / dof;
    // Weighted: the covariance is the inverse of the normal matrix. Equal weights: the same,
    // scaled by the residual variance.
    const long double scale = weighted ? 1.0L : ssr / dof;
    c.gain_se = std::sqrt(scale * s / delta);
    c.offset_se = std::sqrt(scale * sxx / delta);
    return c;
}

TEST(FitLineTest, NoisyLineMatchesTheClosedForm) {
    std::vector<Observation> weighted = noisy_line();
    // The same x and y without sems, so that the two passes below differ in nothing but the
    // weighting.
    std::vector<Observation> equal = weighted;
    for (Observation& o : equal) {
        o.sem.reset();
    }
    for (const auto* obs : {&weighted, &equal}) {
        // The address tells which of the two sets this pass works on.
        const bool is_weighted = obs == &weighted;
        SCOPED_TRACE(is_weighted ? "weighted" : "equal weights");
        const ClosedForm want = closed_form(*obs, is_weighted);
        const auto fit = fit_line(*obs);
        ASSERT_TRUE(fit.has_value()) << fit.error().text();
        EXPECT_EQ(fit->weighted, is_weighted);
        EXPECT_TRUE(near_relative(fit->gain, want.gain, want.gain, 1e-13L));
        EXPECT_TRUE(near_relative(fit->offset, want.offset, want.offset, 1e-12L));
        ASSERT_TRUE(fit->gain_se && fit->offset_se && fit->residual_sd);
        // The noisy line scatters beyond its sems: its errors are scaled by the Birge ratio.
        EXPECT_EQ(fit->scatter.has_value(), is_weighted);
        const double birge = fit->scatter.value_or(1.0);
        if (is_weighted) {
            EXPECT_DOUBLE_EQ(*fit->scatter, std::sqrt(*fit->reduced_chi2));
        }
        // The closed form leaves the scatter out of its weighted errors, so the factor is divided
        // out of the fit's before comparing. For equal weights scatter is empty and birge is 1.
        EXPECT_TRUE(near_relative(*fit->gain_se / birge, want.gain_se, want.gain_se, 1e-12L));
        EXPECT_TRUE(near_relative(*fit->offset_se / birge, want.offset_se, want.offset_se, 1e-12L));
        EXPECT_TRUE(near_relative(*fit->residual_sd, want.residual_sd, want.residual_sd, 1e-12L));
        if (is_weighted) {
            ASSERT_TRUE(fit->reduced_chi2.has_value());
            EXPECT_TRUE(
                near_relative(*fit->reduced_chi2, want.reduced_chi2, want.reduced_chi2, 1e-12L));
        } else {
            EXPECT_FALSE(fit->reduced_chi2.has_value());
        }
        ASSERT_EQ(fit->residuals.size(), obs->size());
        long double largest = 0;
        for (std::size_t i = 0; i < obs->size(); ++i) {
            // A scale of 1 makes this an absolute tolerance of 1e-10. A residual may lie close to
            // 0, where a tolerance relative to itself would ask for more digits than the
            // subtraction leaves.
            EXPECT_TRUE(near_relative(fit->residuals[i], want.residuals[i], 1.0L, 1e-10L)) << i;
            largest = std::max(largest, std::abs(want.residuals[i]));
        }
        // The nonlinearity is held to be the largest residual by magnitude, in the units of y.
        EXPECT_TRUE(near_relative(fit->nonlinearity, largest, largest, 1e-10L));
        EXPECT_GT(fit->nonlinearity, 1.0);  // the noise is there
    }
}

// NIST Statistical Reference Datasets (StRD), linear least squares, "Norris" (Norris, J., NIST,
// calibration of ozone monitors): 36 observations of y against x, lower difficulty, and the
// certified values of the straight-line fit.
struct NorrisPoint {
    // y stands first here, the reverse of the order in an Observation.
    double y, x;
};
const NorrisPoint norris[] = {
    {0.1, 0.2},     {338.8, 337.4}, {118.1, 118.2}, {888.0, 884.6}, {9.2, 10.1},    {228.1, 226.5},
    {668.5, 666.3}, {998.5, 996.3}, {449.1, 448.6}, {778.9, 777.0}, {559.2, 558.2}, {0.3, 0.4},
    {0.1, 0.6},     {778.1, 775.5}, {668.8, 666.9}, {339.3, 338.0}, {448.9, 447.5}, {10.8, 11.6},
    {557.7, 556.0}, {228.3, 228.1}, {998.0, 995.8}, {888.8, 887.6}, {119.6, 120.2}, {0.3, 0.3},
    {0.6, 0.3},     {557.6, 556.8}, {339.3, 339.1}, {888.0, 887.2}, {998.5, 999.0}, {778.9, 779.0},
    {10.2, 11.1},   {117.6, 118.3}, {228.9, 229.2}, {668.4, 669.1}, {449.2, 448.9}, {0.2, 0.5},
};
// b0 is the intercept, compared with the fit's offset, and b1 the slope, compared with its gain.
// The _sd values beside them are the standard deviations of these estimates, the fit's offset_se
// and gain_se.
constexpr double norris_b0 = -0.262323073774029;
constexpr double norris_b0_sd = 0.232818234301152;
constexpr double norris_b1 = 1.00211681802045;
constexpr double norris_b1_sd = 0.429796848199937e-03;
constexpr double norris_residual_sd = 0.884796396144373;

TEST(FitLineTest, ReproducesTheCertifiedNorrisFit) {
    std::vector<Observation> obs;
    for (const NorrisPoint& p : norris) {
        // Swaps the pair into x, y order. Without a sem on the points the fit takes equal weights,
        // as the certified one does.
        obs.push_back({p.x, p.y, std::nullopt});
    }
    // Guards the table: a lost or doubled row would otherwise show up only as a puzzling mismatch
    // in the digits.
    ASSERT_EQ(obs.size(), 36u);
    const auto fit = fit_line(obs);
    ASSERT_TRUE(fit.has_value()) << fit.error().text();
    EXPECT_FALSE(fit->weighted);
    ASSERT_TRUE(fit->gain_se && fit->offset_se && fit->residual_sd);
    // The certified values carry 15 digits; ten must agree.
    EXPECT_TRUE(near_relative(fit->offset, norris_b0, norris_b0, 1e-10L));
    EXPECT_TRUE(near_relative(fit->gain, norris_b1, norris_b1, 1e-10L));
    EXPECT_TRUE(near_relative(*fit->offset_se, norris_b0_sd, norris_b0_sd, 1e-10L));
    EXPECT_TRUE(near_relative(*fit->gain_se, norris_b1_sd, norris_b1_sd, 1e-10L));
    EXPECT_TRUE(near_relative(*fit->residual_sd, norris_residual_sd, norris_residual_sd, 1e-10L));
}

// A single missing, zero or negative sem turns the weighting off for the whole fit. Such a sem is
// not an error: the fit still succeeds, with equal weights.
TEST(FitLineTest, WeighsOnlyWhenEverySemIsKnown) {
    struct Case {
        const char* name;
        std::vector<std::optional<double>> sems;
        bool weighted;
    };
    const Case cases[] = {
        {"all positive", {0.5, 1.0, 2.0}, true},
        {"one empty", {0.5, std::nullopt, 2.0}, false},
        {"one zero", {0.5, 1.0, 0.0}, false},
        {"one negative", {0.5, -1.0, 2.0}, false},
        {"none", {std::nullopt, std::nullopt, std::nullopt}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three points leave one degree of freedom, so a missing reduced chi2 can only come from
        // missing weights.
        std::vector<Observation> obs = {{-1000, -990.5, {}}, {0, 11.0, {}}, {1000, 1010.0, {}}};
        for (std::size_t i = 0; i < obs.size(); ++i) {
            // Relies on each case listing three sems, one for each observation.
            obs[i].sem = c.sems[i];
        }
        const auto fit = fit_line(obs);
        ASSERT_TRUE(fit.has_value()) << fit.error().text();
        EXPECT_EQ(fit->weighted, c.weighted);
        EXPECT_EQ(fit->reduced_chi2.has_value(), c.weighted);
    }
}

TEST(FitLineTest, TwoPointsHaveStandardErrorsOnlyFromTheirSems) {
    // The sems give weights of 1/0.5^2 = 4 and 1/2^2 = 0.25. Two points fix the line y = x + 2
    // whatever their weights, so the weights show only in the errors.
    const auto weighted = fit_line(std::vector<Observation>{{-100, -98, 0.5}, {100, 102, 2.0}});
    ASSERT_TRUE(weighted.has_value());
    EXPECT_DOUBLE_EQ(weighted->gain, 1.0);
    EXPECT_DOUBLE_EQ(weighted->offset, 2.0);
    // var(gain) = 1/Sxx, var(offset) = 1/W + xm^2/Sxx, with W = 4.25, xm = -88.235...
    const double w = 4.0 + 0.25;
    const double xm = (4.0 * -100 + 0.25 * 100) / w;
    // About 4 x 11.765^2 + 0.25 x 188.235^2 = 9411.8, which gives a gain error of 0.0103. The
    // offset's variance is 0.2353 + 0.8272 = 1.0625, an error of 1.031.
    const double sxx = 4.0 * (-100 - xm) * (-100 - xm) + 0.25 * (100 - xm) * (100 - xm);
    ASSERT_TRUE(weighted->gain_se && weighted->offset_se);
    EXPECT_DOUBLE_EQ(*weighted->gain_se, std::sqrt(1.0 / sxx));
    EXPECT_DOUBLE_EQ(*weighted->offset_se, std::sqrt(1.0 / w + xm * xm / sxx));
    EXPECT_FALSE(weighted->residual_sd.has_value());
    EXPECT_FALSE(weighted->reduced_chi2.has_value());

    // Without sems, a spare point or a resolution passed in, nothing is left to derive an error
    // from, and the errors are empty rather than 0.
    const auto equal = fit_line(std::vector<Observation>{{-100, -98, {}}, {100, 102, {}}});
    ASSERT_TRUE(equal.has_value());
    EXPECT_FALSE(equal->gain_se.has_value());
    EXPECT_FALSE(equal->offset_se.has_value());
    EXPECT_FALSE(equal->residual_sd.has_value());
}

// Scatter beyond the noise: the errors are scaled by sqrt(reduced chi2) once it passes its
// 99 % limit for n - 2 degrees of freedom, and only then.
TEST(FitLineTest, ScalesItsErrorsByTheBirgeRatioPastThe99PercentLimit) {
    // chi2_0.99(3) = 11.345, so a reduced limit of 3.78 for five points.
    EXPECT_NEAR(reduced_chi2_limit(3.0), 11.344866730144 / 3.0, 1e-9);
    // For one degree of freedom the limit is the square of the normal distribution's two-sided 99
    // % point, 2.5758^2.
    EXPECT_NEAR(reduced_chi2_limit(1.0), 6.634896601021, 1e-9);
    // With no degree of freedom the limit is infinite, so no scatter can pass it.
    EXPECT_TRUE(std::isinf(reduced_chi2_limit(0.0)));
    // Residuals +-k about the line y = x (orthogonal to it), with sems of 1: chi2 = 4 k^2, over
    // 3 degrees of freedom; the limit is passed from k = 1.684.
    struct Case {
        double k;
        bool scaled;
    };
    // The middle two values bracket the limit closely: 4 x 1.68^2 = 11.29 stays below 11.345, and
    // 4 x 1.69^2 = 11.42 passes it.
    for (const Case c : {Case{1.0, false}, Case{1.68, false}, Case{1.69, true}, Case{3.0, true}}) {
        SCOPED_TRACE(c.k);
        // The residuals +k, -k, 0, -k, +k sum to 0, and so do their products with x: -2k + k - k +
        // 2k. The fitted line therefore stays y = x for any k, and chi2 is known exactly.
        const std::vector<Observation> obs = {{-2, -2 + c.k, 1.0},
                                              {-1, -1 - c.k, 1.0},
                                              {0, 0, 1.0},
                                              {1, 1 - c.k, 1.0},
                                              {2, 2 + c.k, 1.0}};
        const auto fit = fit_line(obs);
        ASSERT_TRUE(fit.has_value());
        ASSERT_TRUE(fit->reduced_chi2.has_value());
        EXPECT_EQ(fit->scatter.has_value(), c.scaled);
        // The same x and sems without residuals: chi2 is practically 0, so these are the errors
        // before any scaling.
        const auto plain = fit_line(std::vector<Observation>{
            {-2, -2, 1.0}, {-1, -1, 1.0}, {0, 0, 1.0}, {1, 1, 1.0}, {2, 2, 1.0}});
        const double factor = c.scaled ? std::sqrt(*fit->reduced_chi2) : 1.0;
        // At k = 3 the reduced chi2 is 36 / 3 = 12, and both errors grow by sqrt(12), about 3.46.
        EXPECT_DOUBLE_EQ(*fit->gain_se, factor * *plain->gain_se);
        EXPECT_DOUBLE_EQ(*fit->offset_se, factor * *plain->offset_se);
    }
}

// Points without sems (hand-written, or every sample one count) are fitted with equal weights,
// their errors from the residual scatter or, when that is smaller, from the resolution: never 0.
TEST(FitLineTest, EqualWeightsStateTheResolutionAtLeast) {
    // Sems of 0 give equal weights, and an exact line leaves no residual scatter, so only the
    // resolution can supply the errors. The x are centred on 0, which makes Sxx 20000 and leaves
    // the offset's error without an Sxx term.
    const std::vector<Observation> exact = {{-100, -100, 0.0}, {0, 0, 0.0}, {100, 100, 0.0}};
    const auto fit = fit_line(exact, RESOLUTION_U);
    ASSERT_TRUE(fit.has_value());
    EXPECT_FALSE(fit->weighted);
    // s = 1/sqrt(12): var(gain) = s^2 / Sxx, var(offset) = s^2 / n.
    EXPECT_DOUBLE_EQ(*fit->gain_se, RESOLUTION_U / std::sqrt(20'000.0));
    EXPECT_DOUBLE_EQ(*fit->offset_se, RESOLUTION_U / std::sqrt(3.0));
    // With a resolution given, even two points without sems get errors, unlike in the test above
    // that passes none. Dropping the middle point leaves Sxx at 20000.
    const auto two = fit_line(std::vector<Observation>{{-100, -98, {}}, {100, 102, {}}}, 0.5);
    ASSERT_TRUE(two.has_value() && two->gain_se.has_value());
    EXPECT_DOUBLE_EQ(*two->gain_se, 0.5 / std::sqrt(20'000.0));
    // A scatter above the resolution is what it is.
    const std::vector<Observation> rough = {{-100, -97, {}}, {0, 3, {}}, {100, 97, {}}};
    // The fit is y = 0.97 x + 1 with residuals -1, 2 and -1, so residual_sd is sqrt(6 / 1) =
    // 2.449, well above the resolution, and the offset's error is 2.449 / sqrt(3) = 1.414.
    const auto r = fit_line(rough, RESOLUTION_U);
    ASSERT_TRUE(r.has_value());
    EXPECT_DOUBLE_EQ(*r->offset_se, *r->residual_sd / std::sqrt(3.0));
}

TEST(FitLineTest, RefusesWhatCannotBeFitted) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<Observation> obs;
        const char* says;
    };
    // The messages count observations from 1, so the second entry is "observation 2". The values
    // of the last case are finite, but 1e200 squared passes the largest double, about 1.8e308.
    const Case cases[] = {
        {"no observation", {}, "0 observations"},
        {"one observation", {{1, 2, {}}}, "1 observation"},
        {"x all equal", {{5, 1, {}}, {5, 2, {}}, {5, 3, {}}}, "same x"},
        {"x not a number", {{0, 1, {}}, {nan, 2, {}}, {2, 3, {}}}, "x of observation 2"},
        {"y infinite", {{0, 1, {}}, {1, 2, {}}, {2, -inf, {}}}, "y of observation 3"},
        {"sem not a number", {{0, 1, 0.5}, {1, 2, nan}}, "standard error of observation 2"},
        {"too large to square", {{-1e200, 0, {}}, {1e200, 1, {}}}, "too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fit = fit_line(c.obs);
        ASSERT_FALSE(fit.has_value());
        // Only a fragment is looked for, so the wording around it may change, while the offending
        // observation or cause must still be named.
        EXPECT_NE(fit.error().text().find(c.says), std::string::npos) << fit.error().text();
    }
}

}  // namespace
}  // namespace kmvcal
