#include "tools/kmvcal/model/effective_samples.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tools/kmvcal/model/fit.h"

namespace kmvcal {
namespace {

// A first-order autoregression of unit spread and lag-one correlation rho, from its stationary
// distribution.
std::vector<double> ar1(double rho, std::size_t count, std::mt19937_64& engine) {
    std::normal_distribution<double> gauss(0.0, 1.0);
    double x = gauss(engine);
    std::vector<double> out;
    for (std::size_t k = 0; k < count; ++k) {
        out.push_back(x);
        x = rho * x + std::sqrt(1.0 - rho * rho) * gauss(engine);
    }
    return out;
}

// Over many series of known correlation: the estimated autocorrelation time is close to the
// true (1 + rho) / (1 - rho) on average, its spread within Sokal's bound, and above all the
// standard uncertainty it gives the mean, sd / sqrt(n_eff), is the true spread of the means.
TEST(EffectiveSamplesTest, StatesTheTrueSpreadOfTheMeanOfCorrelatedSeries) {
    constexpr std::size_t SERIES = 400;
    std::mt19937_64 engine(20261225);
    struct Case {
        double rho;
        std::size_t length;
    };
    // The short series: 200 samples of rho 0.8 hold some 22 independent ones, what a point
    // collected to a coarse target has.
    for (const auto [rho, length] : {Case{0.0, 2000}, Case{0.5, 2000}, Case{0.8, 2000},
                                     Case{0.9, 2000}, Case{0.8, 200}, Case{0.0, 225}}) {
        SCOPED_TRACE(testing::Message() << rho << ", " << length);
        const std::size_t LENGTH = length;
        const auto N = static_cast<double>(length);
        const double true_tau = (1.0 + rho) / (1.0 - rho);
        double tau_sum = 0.0;
        double tau_squares = 0.0;
        double mean_squares = 0.0;  // of the means, whose truth is 0
        double stated_squares = 0.0;
        double window = 0.0;
        for (std::size_t s = 0; s < SERIES; ++s) {
            const std::vector<double> x = ar1(rho, LENGTH, engine);
            const EffectiveSamples e = effective_samples(x);
            // The short correlated series may end before its window does (tau a bound).
            EXPECT_TRUE(e.resolved || length < 1000);
            double mean = 0.0;
            for (const double v : x) {
                mean += v;
            }
            mean /= N;
            double ss = 0.0;
            for (const double v : x) {
                ss += (v - mean) * (v - mean);
            }
            const double stated = type_a_uncertainty(std::sqrt(ss / (N - 1.0)), e.n_eff);
            tau_sum += e.tau;
            tau_squares += e.tau * e.tau;
            mean_squares += mean * mean;
            stated_squares += stated * stated;
            window += static_cast<double>(e.window);
        }
        const double tau_mean = tau_sum / SERIES;
        const double tau_sd = std::sqrt(tau_squares / SERIES - tau_mean * tau_mean);
        const double m = window / SERIES;
        // Bias: within 15 % (the estimate is clipped at 1 for white noise, which lifts it a
        // little there; the short series' window is cut at a quarter of it). Spread: Sokal's
        // sqrt(2 (2M + 1) / n) tau, with room for its own error.
        const bool short_correlated = length < 1000 && rho > 0.0;
        if (short_correlated) {
            // Some 22 effective samples: the estimate errs high (the correction of the mean's
            // variance grows with the window), which keeps the stated uncertainty covering.
            EXPECT_GT(tau_mean / true_tau, 0.9);
            EXPECT_LT(tau_mean / true_tau, 1.45);
        } else {
            EXPECT_NEAR(tau_mean / true_tau, 1.0, 0.15);
        }
        EXPECT_LT(tau_sd, 1.3 * std::sqrt(2.0 * (2.0 * m + 1.0) / N) * true_tau);
        // The spread of 400 means is known to about 3.5 %; the stated uncertainties agree with it
        // within 12 %, and a short correlated series' cover it.
        const double ratio = std::sqrt(stated_squares / mean_squares);
        if (short_correlated) {
            EXPECT_GT(ratio, 0.95);
            EXPECT_LT(ratio, 1.3);
        } else {
            EXPECT_NEAR(ratio, 1.0, 0.12);
        }
    }
}

TEST(EffectiveSamplesTest, SeriesWithoutCorrelationToMeasure) {
    const std::vector<double> constant(500, 42.0);
    EXPECT_EQ(effective_samples(constant).tau, 1.0);
    EXPECT_EQ(effective_samples(constant).n_eff, 500.0);
    const std::vector<double> three = {1.0, 2.0, 3.0};
    EXPECT_EQ(effective_samples(three).n_eff, 3.0);
    // Alternating: anticorrelated, never credited with more samples than it has.
    std::vector<double> alternating;
    for (int k = 0; k < 400; ++k) {
        alternating.push_back(k % 2 == 0 ? 1.0 : -1.0);
    }
    EXPECT_EQ(effective_samples(alternating).tau, 1.0);
    // A ramp is correlated beyond any window the series allows: tau is a lower bound.
    std::vector<double> ramp;
    for (int k = 0; k < 400; ++k) {
        ramp.push_back(k);
    }
    const EffectiveSamples r = effective_samples(ramp);
    EXPECT_FALSE(r.resolved);
    EXPECT_GT(r.tau, 20.0);
}

// The resolution joins the type A part when the spread is below one count, and a point's
// uncertainty is never 0.
TEST(PointUncertaintyTest, TheResolutionCountsBelowOneCountOfSpread) {
    struct Case {
        double sd;
        double n_eff;
        double u;
    };
    const Case cases[] = {
        {0.0, 100.0, RESOLUTION_U},                     // every sample one count
        {0.5, 100.0, std::hypot(0.05, RESOLUTION_U)},   // quiet: the resolution dominates
        {0.999, 1.0, std::hypot(0.999, RESOLUTION_U)},  // one sample
        {1.0, 100.0, 0.1},                              // dithered: the spread alone
        {1.5, 225.0, 0.1},                              //
        {1.5, 25.0, 0.3},                               // correlated: fewer effective
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sd);
        EXPECT_NEAR(point_uncertainty(c.sd, c.n_eff), c.u, 1e-12);
        EXPECT_GT(point_uncertainty(c.sd, c.n_eff), 0.0);
    }
    EXPECT_EQ(type_a_uncertainty(0.0, 10.0), 0.0);
    EXPECT_NEAR(type_a_uncertainty(2.0, 16.0), 0.5, 1e-15);
}

}  // namespace
}  // namespace kmvcal
