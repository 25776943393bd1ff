#include "tools/kmvcal/model/fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/math/distributions/chi_squared.hpp>

namespace kmvcal {
namespace {

/// A running sum with Neumaier's compensation: the low-order bits each addition drops are kept
/// apart and added back at the end.
class CompensatedSum {
  public:
    void add(double value) noexcept {
        const double t = sum_ + value;
        if (std::abs(sum_) >= std::abs(value)) {
            compensation_ += (sum_ - t) + value;
        } else {
            compensation_ += (value - t) + sum_;
        }
        sum_ = t;
    }
    double value() const noexcept { return sum_ + compensation_; }

  private:
    double sum_ = 0.0;
    double compensation_ = 0.0;
};

/// A standard error that is known and usable as a weight.
bool usable_sem(const std::optional<double>& sem) noexcept {
    return sem.has_value() && *sem > 0.0;
}

quimbrel::Error not_finite(const char* what, std::size_t index) {
    return quimbrel::Error(
        fmt::format("cannot fit a line: the {} of observation {} is not finite", what, index + 1));
}

/// Why no line can be fitted through `observations`; nothing when one can.
std::optional<quimbrel::Error> unfit(std::span<const Observation> observations) {
    const std::size_t n = observations.size();
    if (n < 2) {
        return quimbrel::Error(
            fmt::format("cannot fit a line through {} observation{}: it takes at least two", n,
                        n == 1 ? "" : "s"));
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Observation& o = observations[i];
        if (!std::isfinite(o.x)) {
            return not_finite("x", i);
        }
        if (!std::isfinite(o.y)) {
            return not_finite("y", i);
        }
        if (o.sem.has_value() && !std::isfinite(*o.sem)) {
            return not_finite("standard error", i);
        }
    }
    const double x0 = observations.front().x;
    if (std::ranges::all_of(observations, [x0](const Observation& o) { return o.x == x0; })) {
        return quimbrel::Error(
            fmt::format("cannot fit a line: every observation has the same x ({})", x0));
    }
    return std::nullopt;
}

/// The weights of a fit: 1/sem^2 scaled by the smallest sem squared, so that they lie in (0, 1]
/// whatever the sems' size, and `scale` that turns the variances back; all 1 with a scale of 1
/// for equal weights.
struct Weights {
    std::vector<double> w;
    double scale = 1.0;
};

Weights weights_of(std::span<const Observation> observations, bool weighted) {
    Weights weights{std::vector<double>(observations.size(), 1.0), 1.0};
    if (weighted) {
        const double smallest = std::ranges::min(observations, {}, [](const Observation& o) {
                                    return *o.sem;
                                }).sem.value();
        for (std::size_t i = 0; i < observations.size(); ++i) {
            const double ratio = smallest / *observations[i].sem;
            weights.w[i] = ratio * ratio;
        }
        weights.scale = smallest * smallest;
    }
    return weights;
}

/// The sum of the weights and the weighted means of x and y.
struct Centre {
    double weight = 0.0;
    double xm = 0.0;
    double ym = 0.0;
};

/// The weighted means, corrected by a second pass over the deviations from the first estimate.
Centre centre_of(std::span<const Observation> observations, const std::vector<double>& w) {
    const std::size_t n = observations.size();
    CompensatedSum sw;
    CompensatedSum swx;
    CompensatedSum swy;
    for (std::size_t i = 0; i < n; ++i) {
        sw.add(w[i]);
        swx.add(w[i] * observations[i].x);
        swy.add(w[i] * observations[i].y);
    }
    Centre c;
    c.weight = sw.value();
    c.xm = swx.value() / c.weight;
    c.ym = swy.value() / c.weight;
    CompensatedSum dx_sum;
    CompensatedSum dy_sum;
    for (std::size_t i = 0; i < n; ++i) {
        dx_sum.add(w[i] * (observations[i].x - c.xm));
        dy_sum.add(w[i] * (observations[i].y - c.ym));
    }
    c.xm += dx_sum.value() / c.weight;
    c.ym += dy_sum.value() / c.weight;
    return c;
}

/// The weighted sum of squares of x about its mean, and of the products of the deviations.
std::pair<double, double> centred_sums(std::span<const Observation> observations,
                                       const std::vector<double>& w, const Centre& c) {
    CompensatedSum sxx;
    CompensatedSum sxy;
    for (std::size_t i = 0; i < observations.size(); ++i) {
        const double dx = observations[i].x - c.xm;
        const double dy = observations[i].y - c.ym;
        sxx.add(w[i] * dx * dx);
        sxy.add(w[i] * dx * dy);
    }
    return {sxx.value(), sxy.value()};
}

/// Fills in the residuals, the nonlinearity and the residual sd; returns the weighted chi2 (0
/// for equal weights) and the sum of squared residuals.
std::pair<double, double> add_residuals(LineFit& fit, std::span<const Observation> observations,
                                        const Centre& c) {
    // Residuals about the centred line: y - ym - gain (x - xm) is y - (gain x + offset) without
    // the cancellation of two large terms.
    fit.residuals.reserve(observations.size());
    CompensatedSum ssr;
    CompensatedSum chi2;
    for (const Observation& o : observations) {
        const double r = (o.y - c.ym) - fit.gain * (o.x - c.xm);
        fit.residuals.push_back(r);
        fit.nonlinearity = std::max(fit.nonlinearity, std::abs(r));
        ssr.add(r * r);
        if (fit.weighted) {
            const double z = r / *o.sem;
            chi2.add(z * z);
        }
    }
    if (fit.n > 2) {
        fit.residual_sd = std::sqrt(ssr.value() / (static_cast<double>(fit.n) - 2.0));
    }
    return {chi2.value(), ssr.value()};
}

/// The standard errors of gain and offset, and the reduced chi2 of a weighted fit.
void add_standard_errors(LineFit& fit, const Weights& weights, const Centre& c, double s_xx,
                         double chi2, double ssr, double resolution) {
    const auto dof = static_cast<double>(fit.n) - 2.0;
    const double xm = c.xm;
    if (fit.weighted) {
        // The sems are measured: they alone give the errors, unless the points scatter about
        // the line more than they allow. Then the scatter is what the line's errors are made
        // of, and they are scaled by the Birge ratio (the measured noise does not describe
        // every error of the points: a tail, a drift, a nonlinearity).
        double scale = 1.0;
        if (fit.n > 2) {
            fit.reduced_chi2 = chi2 / dof;
            if (*fit.reduced_chi2 > reduced_chi2_limit(dof)) {
                fit.scatter = std::sqrt(*fit.reduced_chi2);
                scale = *fit.scatter;
            }
        }
        fit.gain_se = scale * std::sqrt(weights.scale / s_xx);
        fit.offset_se =
            scale * std::sqrt(weights.scale / c.weight + weights.scale * xm * xm / s_xx);
    } else if (fit.n > 2 || resolution > 0.0) {
        const double s2 = std::max(fit.n > 2 ? ssr / dof : 0.0, resolution * resolution);
        fit.gain_se = std::sqrt(s2 / s_xx);
        fit.offset_se = std::sqrt(s2 * (1.0 / static_cast<double>(fit.n) + xm * xm / s_xx));
    }
}

}  // namespace

double reduced_chi2_limit(double dof) {
    if (!(dof >= 1.0)) {
        return std::numeric_limits<double>::infinity();
    }
    return boost::math::quantile(boost::math::chi_squared_distribution<double>(dof), 0.99) / dof;
}

quimbrel::Result<LineFit> fit_line(std::span<const Observation> observations, double resolution) {
    if (std::optional<quimbrel::Error> why = unfit(observations)) {
        return std::unexpected(std::move(*why));
    }
    LineFit fit;
    fit.n = observations.size();
    fit.weighted =
        std::ranges::all_of(observations, [](const Observation& o) { return usable_sem(o.sem); });

    const Weights weights = weights_of(observations, fit.weighted);
    const Centre centre = centre_of(observations, weights.w);
    const auto [s_xx, s_xy] = centred_sums(observations, weights.w, centre);
    fit.gain = s_xy / s_xx;
    fit.offset = centre.ym - fit.gain * centre.xm;
    if (!(s_xx > 0.0) || !std::isfinite(s_xx) || !std::isfinite(fit.gain) ||
        !std::isfinite(fit.offset)) {
        return std::unexpected(
            quimbrel::Error("cannot fit a line: the values are too large or too close together"));
    }
    const auto [chi2, ssr] = add_residuals(fit, observations, centre);
    add_standard_errors(fit, weights, centre, s_xx, chi2, ssr, resolution);
    return fit;
}

}  // namespace kmvcal
