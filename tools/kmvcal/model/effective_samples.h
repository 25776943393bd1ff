// How many independent samples a series of correlated samples is worth, and the standard
// uncertainty of its mean.
#pragma once

#include <cstddef>
#include <span>

namespace kmvcal {

/// The effective number of independent samples of a series: n / tau, with tau the integrated
/// autocorrelation time, 1 + 2 sum of the autocorrelations rho_k for k = 1..M.
struct EffectiveSamples {
    double tau = 1.0;        // in samples, at least 1
    double raw_tau = 1.0;    // the windowed sum itself, before tau is held to at least 1
    double n_eff = 0.0;      // n / tau
    std::size_t window = 0;  // M, the lags summed
    /// false: the autocorrelation had not died out within the longest window the series allows
    /// (a quarter of it): tau is a lower bound, the series is too short for its correlation.
    bool resolved = true;
};

/// The lags over a window of at least this many integrated autocorrelation times: Sokal's
/// automatic window, the smallest M with M >= WINDOW_FACTOR x tau(M).
inline constexpr double WINDOW_FACTOR = 5.0;

/// Estimates the effective samples of `values` by the integrated autocorrelation time with an
/// automatic window (see WINDOW_FACTOR).
///
/// Why this and not batch means: the samples of one point are few (a few hundred to a few
/// thousand) and their correlation time is unknown; batch means need batches many correlation
/// times long and some twenty of them before their spread means anything, and a choice of batch
/// length that the series cannot confirm. The windowed sum adapts its window to the correlation
/// it finds, costs n x M, and its error is known: the variance of tau is about
/// 2 (2M + 1) / n tau^2 (Sokal), about 12 % of tau for white noise over 1000 samples.
///
/// tau is at least 1: a series that looks anticorrelated is not credited with more samples than
/// it has. A constant series (or fewer than 4 values) has tau 1.
EffectiveSamples effective_samples(std::span<const double> values);

/// The standard uncertainty of a point's mean, in counts: the type A part, sd / sqrt(n_eff),
/// combined with the resolution of a count (1/sqrt(12), rectangular) when the spread is below
/// one count. A spread of a count or more dithers the readings across counts, so that their
/// mean is not held to the nearest count and the resolution is in the spread already; a smaller
/// spread leaves the mean as close to a count as the level is, however many samples are taken.
/// Never 0.
double point_uncertainty(double sd, double n_eff) noexcept;

/// The type A part alone: sd / sqrt(n_eff); 0 for no spread or n_eff below 1.
double type_a_uncertainty(double sd, double n_eff) noexcept;

}  // namespace kmvcal
