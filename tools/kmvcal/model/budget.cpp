/*
 * Turns the separate uncertainties of one measured quantity into a single expanded figure. Each
 * contribution is worked out once, when its component is built, and everything later reads that
 * stored number, so changing a value, divisor or sensitivity afterwards has no effect on the
 * budget. Building the budget runs in a fixed order: combined uncertainty, effective degrees,
 * coverage factor from those degrees, then their product. No state is shared between calls.
 */
#include "tools/kmvcal/model/budget.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>

namespace kmvcal {

std::string_view distribution_text(Distribution distribution) noexcept {
    switch (distribution) {
        case Distribution::normal:
            return "normal";
        case Distribution::rectangular:
            return "rectangular";
        case Distribution::monte_carlo:
            return "Monte Carlo";
    }
    return "normal";
}

std::string_view distribution_key(Distribution distribution) noexcept {
    // Only the Monte Carlo text has a capital and a blank, so the other keys reuse the display
    // text.
    return distribution == Distribution::monte_carlo ? "monte_carlo"
                                                     : distribution_text(distribution);
}

BudgetComponent component(std::string name, double value, std::string unit,
                          Distribution distribution, double divisor, double sensitivity,
                          std::optional<double> dof) {
    BudgetComponent c{.name = std::move(name),
                      .value = value,
                      .unit = std::move(unit),
                      .distribution = distribution,
                      .divisor = divisor,
                      .sensitivity = sensitivity,
                      .dof = dof};
    c.contribution = std::abs(sensitivity) * value / divisor;
    return c;
}

std::optional<double> welch_satterthwaite(std::span<const BudgetComponent> components) {
    double sum_squares = 0.0;
    double denominator = 0.0;
    bool finite = false;
    for (const BudgetComponent& c : components) {
        const double c2 = c.contribution * c.contribution;
        sum_squares += c2;
        // Infinite degrees add nothing to the denominator but still count in the sum:
        // contributions 3 with 8 degrees and 4 with infinite give 25^2 / (81 / 8) = 61.7.
        if (c.dof && c.contribution > 0.0) {
            denominator += c2 * c2 / *c.dof;
            finite = true;
        }
    }
    // Tested before `finite`, so an all-zero budget gives 0 even when its degrees are infinite;
    // the negated comparison also catches NaN.
    if (!(sum_squares > 0.0)) {
        return 0.0;
    }
    if (!finite) {
        return std::nullopt;
    }
    return sum_squares * sum_squares / denominator;
}

double coverage_factor(std::optional<double> dof) {
    // Two-sided coverage leaves half the remainder in each tail, so the quantile is taken at
    // 0.97725.
    const double p = (1.0 + COVERAGE_PROBABILITY) / 2.0;
    if (!dof || !std::isfinite(*dof)) {
        return boost::math::quantile(boost::math::normal_distribution<double>(), p);
    }
    const double whole = std::max(1.0, std::floor(*dof));
    return boost::math::quantile(boost::math::students_t_distribution<double>(whole), p);
}

Budget make_budget(std::string quantity, std::string unit,
                   std::vector<BudgetComponent> components) {
    Budget b{.quantity = std::move(quantity),
             .unit = std::move(unit),
             .components = std::move(components)};
    double sum_squares = 0.0;
    // Reads `b.components`, since the parameter has been moved from.
    for (const BudgetComponent& c : b.components) {
        sum_squares += c.contribution * c.contribution;
    }
    b.combined = std::sqrt(sum_squares);
    b.dof = welch_satterthwaite(b.components);
    b.k = coverage_factor(b.dof);
    b.expanded = b.k * b.combined;
    return b;
}

}  // namespace kmvcal
