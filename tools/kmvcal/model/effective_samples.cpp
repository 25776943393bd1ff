#include "tools/kmvcal/model/effective_samples.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tools/kmvcal/model/fit.h"

namespace kmvcal {

EffectiveSamples effective_samples(std::span<const double> values) {
    const std::size_t n = values.size();
    EffectiveSamples out;
    out.n_eff = static_cast<double>(n);
    if (n < 4) {
        return out;
    }
    double mean = 0.0;
    for (const double v : values) {
        mean += v;
    }
    mean /= static_cast<double>(n);
    std::vector<double> d(n);
    double c0 = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        d[t] = values[t] - mean;
        c0 += d[t] * d[t];
    }
    if (!(c0 > 0.0)) {
        return out;
    }
    // The autocovariances are divided by n, not by n - k: the estimate of far lags is biased
    // towards 0 a little and its variance stays bounded (the usual choice for this sum).
    const std::size_t longest = n / 4;
    double tau = 1.0;
    std::size_t m = 0;
    out.resolved = false;
    while (m < longest) {
        ++m;
        double ck = 0.0;
        for (std::size_t t = 0; t + m < n; ++t) {
            ck += d[t] * d[t + m];
        }
        tau += 2.0 * ck / c0;
        if (static_cast<double>(m) >= WINDOW_FACTOR * tau) {
            out.resolved = true;
            break;
        }
    }
    out.window = m;
    // The mean that the autocovariances are taken about is the series' own, not the true one:
    // each of them comes out low by the variance of that mean, tau / n of the variance, and
    // their windowed sum by (2M + 1) tau / n. A short series of correlated noise (a few tens of
    // effective samples, as a point collected to a coarse target has) would state some 40 %
    // too few samples' worth of correlation without this.
    const double lags = 2.0 * static_cast<double>(m) + 1.0;
    tau /= std::max(0.5, 1.0 - lags / static_cast<double>(n));
    out.raw_tau = tau;
    out.tau = std::max(1.0, tau);
    out.n_eff = static_cast<double>(n) / out.tau;
    return out;
}

double type_a_uncertainty(double sd, double n_eff) noexcept {
    if (!(sd > 0.0) || !(n_eff >= 1.0)) {
        return 0.0;
    }
    return sd / std::sqrt(n_eff);
}

double point_uncertainty(double sd, double n_eff) noexcept {
    const double a = type_a_uncertainty(sd, n_eff);
    return sd < 1.0 ? std::hypot(a, RESOLUTION_U) : a;
}

}  // namespace kmvcal
