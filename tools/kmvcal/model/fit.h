// The straight line through a channel's points: weighted least squares on centred data.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace kmvcal {

/// One point of a fit: y measured at x, with the standard error of y when it is known.
struct Observation {
    double x = 0.0;
    double y = 0.0;
    std::optional<double> sem;  // the standard uncertainty of y; empty or 0: unknown
};

/// The line y = gain x + offset that fits a set of observations best.
struct LineFit {
    std::size_t n = 0;      // observations
    bool weighted = false;  // weights 1/sem^2; false: equal weights
    double gain = 0.0;
    double offset = 0.0;
    /// Standard errors of gain and offset. Weighted: from the weights alone (the sems are
    /// measured), scaled by `scatter` when there is one. Equal weights: scaled by the residual
    /// variance, SSR / (n - 2), or the resolution's; empty for two points without a resolution.
    std::optional<double> gain_se;
    std::optional<double> offset_se;
    std::vector<double> residuals;  // y - (gain x + offset), in the observations' order
    double nonlinearity = 0.0;      // the largest |residual|
    /// sqrt(SSR / (n - 2)), unweighted; empty for two points.
    std::optional<double> residual_sd;
    /// Weighted: sum of (residual / sem)^2 over n - 2; empty for two points or equal weights.
    std::optional<double> reduced_chi2;
    /// Scatter beyond the noise: sqrt(reduced_chi2) (the Birge ratio) when reduced_chi2 exceeds
    /// its 99 % limit for n - 2 degrees of freedom; gain_se and offset_se are scaled by it then.
    std::optional<double> scatter;
};

/// The standard uncertainty of a reading's resolution of one count: rectangular, 1 / sqrt(12).
inline constexpr double RESOLUTION_U = 0.28867513459481287;

/// The reduced chi-squared that `dof` degrees of freedom exceed by chance 1 % of the time.
double reduced_chi2_limit(double dof);

/// Fits y = gain x + offset by least squares, with weights 1/sem^2 when every observation
/// carries a positive sem and equal weights otherwise. The sums are taken about the weighted
/// means of x and y, so that no digits are lost at the ends of the 16-bit range. An equal-weight
/// fit takes each y's spread as the residual scatter, sqrt(SSR / (n - 2)), or `resolution` when
/// that is larger (or there are two points), so that its standard errors are never 0 with a
/// resolution given. A weighted fit whose reduced chi-squared exceeds reduced_chi2_limit states
/// `scatter` and scales its standard errors by it. Fails for fewer than two observations, for x
/// all equal, or for a value that is not finite.
quimbrel::Result<LineFit> fit_line(std::span<const Observation> observations,
                                   double resolution = 0.0);

}  // namespace kmvcal
