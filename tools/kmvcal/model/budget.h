// An uncertainty budget after the GUM: the components of one measured quantity, each with its
// distribution, divisor and sensitivity, combined by the law of propagation, with the effective
// degrees of freedom (Welch-Satterthwaite), the coverage factor for about 95 % from Student's t
// and the expanded uncertainty U.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kmvcal {

/// How a component's value is distributed, which sets its divisor.
enum class Distribution {
    normal,       // a standard uncertainty (divisor 1), or an expanded one with its k (divisor k)
    rectangular,  // a half-width a, equally likely anywhere within +-a (divisor sqrt(3))
    monte_carlo,  // the standard deviation of a simulated distribution (divisor 1)
};

/// "normal", "rectangular", "Monte Carlo".
std::string_view distribution_text(Distribution distribution) noexcept;
/// "normal", "rectangular", "monte_carlo": as result.json keeps it.
std::string_view distribution_key(Distribution distribution) noexcept;

/// The coverage probability of an expanded uncertainty: 95.45 %, for which k = 2 with infinite
/// degrees of freedom (GUM G.3, Table G.2).
inline constexpr double COVERAGE_PROBABILITY = 0.9545;

/// One line of a budget.
struct BudgetComponent {
    std::string name;  // "repeatability (type A)", "resolution of the input", ...
    /// The value as it is known, in `unit`: a standard uncertainty, a half-width or an expanded
    /// uncertainty, as `distribution` and `divisor` say.
    double value = 0.0;
    std::string unit;  // of `value`: "counts", "% of reading", "V", ...
    Distribution distribution = Distribution::normal;
    double divisor = 1.0;      // value / divisor is the component's standard uncertainty
    double sensitivity = 1.0;  // the quantity's change per unit of `value` (its unit's ratio)
    /// |sensitivity| x value / divisor: the standard uncertainty the component adds to the
    /// quantity, in the budget's unit.
    double contribution = 0.0;
    std::optional<double> dof{};  // degrees of freedom; empty: infinite
};

/// A component with its contribution worked out from value, divisor and sensitivity.
BudgetComponent component(std::string name, double value, std::string unit,
                          Distribution distribution, double divisor, double sensitivity,
                          std::optional<double> dof);

/// The budget of one quantity and what it combines to.
struct Budget {
    std::string quantity;  // "gain error", "offset", "error at -8191", ...
    std::string unit;      // of the quantity and of every contribution: "ppm", "counts"
    std::vector<BudgetComponent> components;
    double combined = 0.0;        // u_c = sqrt(sum of contribution^2)
    std::optional<double> dof{};  // effective degrees of freedom; empty: infinite
    double k = 2.0;               // coverage factor for COVERAGE_PROBABILITY
    double expanded = 0.0;        // U = k u_c
};

/// The budget of `components`: combined by root sum of squares, the effective degrees of freedom
/// by Welch-Satterthwaite, k from Student's t at those degrees (see coverage_factor), U = k u_c.
/// Components whose contribution is 0 are kept (they show what was considered) and add nothing.
Budget make_budget(std::string quantity, std::string unit, std::vector<BudgetComponent> components);

/// Welch-Satterthwaite: u_c^4 / sum(contribution^4 / dof) over the components with finite
/// degrees of freedom and a contribution above 0; empty (infinite) when there are none, and 0
/// when every contribution is 0.
std::optional<double> welch_satterthwaite(std::span<const BudgetComponent> components);

/// The coverage factor for COVERAGE_PROBABILITY with `dof` degrees of freedom: Student's t
/// quantile (two-sided) at the whole degrees below `dof` (GUM G.4.1: truncated), 2 for infinite
/// degrees; dof below 1 is taken as 1 (k = 13.97).
double coverage_factor(std::optional<double> dof);

}  // namespace kmvcal
