// The uncertainty of what a calibration states: each point's error, each line's gain error,
// offset and nonlinearity, as budgets of their components, and the decisions they lead to.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "tools/kmvcal/model/calibration.h"

namespace kmvcal {

/// The observations of a channel's line `kind`, as the fit takes them, and the resolution
/// fit_line is given for an equal-weight fit.
struct LineObservations {
    std::vector<Observation> observations;  // in the points' order
    double resolution = RESOLUTION_U;       // counts
};

/// The observations of line `kind` from `points`. Loopback: the input mean against the set
/// point, weighted by point_weight_u. Output: the reference reading in counts against the set
/// point, equal weights, the resolution the largest standard uncertainty of a typed reading in
/// counts. Input: the input mean against the reference reading, weighted by point_weight_u
/// combined with the typed reading's standard uncertainty. Fails as point_budget does.
quimbrel::Result<LineObservations> line_observations(std::span<const ChannelPoint* const> points,
                                                     FitKind kind,
                                                     const ReferenceAccuracy* reference);

/// The budget of one point's error on line `kind` (counts). Loopback: type A (sd / sqrt(n_eff),
/// n_eff - 1 degrees), the input's resolution (1 / sqrt(12) when its spread is below a count,
/// as point_uncertainty has it). Output: the reference instrument at the reading (its bound
/// over its divisor) and the typed reading's resolution (rectangular, half a step). Input: all
/// four. Fails when the reading lies outside the reference's ranges, or a reference line is
/// asked for without `reference`.
quimbrel::Result<Budget> point_budget(const ChannelPoint& point, FitKind kind,
                                      const ReferenceAccuracy* reference);

/// The judgement of one fitted line of a channel: `fit` made from `points` (in that order) on
/// line `kind`. Gain error and offset by the law of propagation through the fit's weights: the
/// points' independent components grouped by kind (type A with Welch-Satterthwaite degrees
/// over the points, resolutions), the scatter beyond the noise when the fit states one
/// (sqrt(scatter^2 - 1) x its unscaled error, n - 2 degrees), and for the reference lines the
/// instrument's scale (% of reading: the gain) and constant (% of range and volts: the offset)
/// parts, common to every point. Nonlinearity by Monte Carlo (GUM Supplement 1) over the points'
/// uncertainties, seeded from the channel so that a refit states the same. Every decision by
/// tolerances.decision_rule.
quimbrel::Result<FitJudgement> judge_fit(const LineFit& fit, FitKind kind,
                                         std::span<const ChannelPoint* const> points,
                                         const Tolerances& tolerances,
                                         const ReferenceAccuracy* reference);

/// The Monte Carlo budget of a line's nonlinearity (the largest |residual|): `trials` draws of
/// every y from a normal distribution about its value with its standard uncertainty `u`, each
/// refitted with the fit's weights (1 / u^2, or equal when `weighted` is false). The budget's
/// one component is the draws' standard deviation; U is the larger distance from the measured
/// nonlinearity to either end of the draws' probabilistically symmetric interval of
/// COVERAGE_PROBABILITY, k = U / u. The same `seed` gives the same budget.
Budget nonlinearity_budget(std::span<const Observation> observations, std::span<const double> u,
                           bool weighted, std::uint64_t seed, std::size_t trials);

/// The hysteresis of a channel judged: U from the two points' budgets (their type A and
/// resolution), against max_hysteresis_counts.
Decision judge_hysteresis(const Hysteresis& hysteresis, const ChannelPoint& earlier,
                          const ChannelPoint& later, const Tolerances& tolerances);

}  // namespace kmvcal
