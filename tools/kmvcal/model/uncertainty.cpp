#include "tools/kmvcal/model/uncertainty.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/random/normal_distribution.hpp>
#include <random>

#include "tools/kmvcal/model/effective_samples.h"
#include "ulvlibsh/device.h"
#include "ulvlibsh/value.h"

namespace kmvcal {
namespace {

using ulvlibsh::COUNTS_PER_VOLT;

constexpr const char* TYPE_A = "repeatability (type A)";
constexpr const char* INPUT_RESOLUTION = "resolution of the input";
constexpr const char* INSTRUMENT = "reference instrument";
constexpr const char* TYPED = "resolution of the typed reading";

constexpr double PPM = 1e6;

/// What the reference instrument says about one point's reading.
struct ReadingAccuracy {
    AccuracyAt at;
    double half_step_volts = 0.0;  // half the step of the typed reading; 0 when unknown
    Distribution distribution = Distribution::rectangular;
};

quimbrel::Result<ReadingAccuracy> reading_accuracy(const ChannelPoint& p,
                                                   const ReferenceAccuracy* reference) {
    if (reference == nullptr) {
        return std::unexpected(quimbrel::Error(fmt::format(
            "channel {}: the points carry reference readings: their uncertainty needs the "
            "reference instrument's accuracy (a reference file)",
            p.channel)));
    }
    if (!p.reference_volts) {
        return std::unexpected(quimbrel::Error(
            fmt::format("channel {}: point {} has no reference reading", p.channel, p.point + 1)));
    }
    auto at = accuracy_at(*reference, *p.reference_volts);
    if (!at) {
        return std::unexpected(
            quimbrel::Error(fmt::format("channel {}: {}", p.channel, at.error().text())));
    }
    // The typed digits cannot be finer than the display, nor the display than the digits.
    const double step = std::max(p.reference_resolution_volts.value_or(0.0),
                                 at->range->resolution_volts.value_or(0.0));
    return ReadingAccuracy{
        .at = *at,
        .half_step_volts = step / 2.0,
        .distribution = reference->form == ReferenceAccuracy::Form::datasheet
                            ? Distribution::rectangular
                            : Distribution::normal,
    };
}

/// The standard uncertainty of a typed reading's resolution, counts.
double typed_u_counts(const ReadingAccuracy& r) noexcept {
    return r.half_step_volts / std::numbers::sqrt3 * COUNTS_PER_VOLT;
}

/// The point's type A, sd / sqrt(n_eff), as the point's u carries it (u less its resolution),
/// with n_eff - 1 degrees; for a points file without `u`, its sem with count - 1. At least one
/// degree.
BudgetComponent type_a(const ChannelPoint& p) {
    const double count_dof = p.count > 1 ? static_cast<double>(p.count - 1) : 1.0;
    if (p.u) {
        const double resolution = p.sd < 1.0 ? RESOLUTION_U : 0.0;
        const double value = std::sqrt(std::max(*p.u * *p.u - resolution * resolution, 0.0));
        const double dof = p.n_eff >= 1.0 ? std::max(p.n_eff - 1.0, 1.0) : count_dof;
        return component(TYPE_A, value, "counts", Distribution::normal, 1.0, 1.0, dof);
    }
    return component(TYPE_A, p.sem, "counts", Distribution::normal, 1.0, 1.0, count_dof);
}

/// The input's resolution, half a count, when the point's u carries it (see
/// point_uncertainty).
std::optional<BudgetComponent> input_resolution(const ChannelPoint& p) {
    if (!p.u || !(p.sd < 1.0)) {
        return std::nullopt;
    }
    return component(INPUT_RESOLUTION, 0.5, "counts", Distribution::rectangular,
                     std::numbers::sqrt3, 1.0, std::nullopt);
}

/// The weights of a line (1 / sem^2, or 1 for equal weights), their sum, the weighted mean of
/// x and the weighted sum of squares of x about it.
struct Leverage {
    std::vector<double> w;
    double weight = 0.0;
    double xm = 0.0;
    double s_xx = 0.0;
};

Leverage leverage_of(std::span<const Observation> observations, bool weighted) {
    Leverage l;
    for (const Observation& o : observations) {
        const bool usable = weighted && o.sem && *o.sem > 0.0;
        l.w.push_back(usable ? 1.0 / (*o.sem * *o.sem) : 1.0);
    }
    double swx = 0.0;
    for (std::size_t i = 0; i < observations.size(); ++i) {
        l.weight += l.w[i];
        swx += l.w[i] * observations[i].x;
    }
    l.xm = swx / l.weight;
    for (std::size_t i = 0; i < observations.size(); ++i) {
        const double dx = observations[i].x - l.xm;
        l.s_xx += l.w[i] * dx * dx;
    }
    return l;
}

/// One group of the points' independent components, summed over the points.
struct Group {
    std::string name;
    double sum_squares = 0.0;        // of the contributions to the quantity
    double sum_fourth_by_dof = 0.0;  // of the finite-degree ones, for Welch-Satterthwaite
    bool finite = false;
};

void add_to_group(std::vector<Group>& groups, const std::string& name, double contribution,
                  std::optional<double> dof) {
    auto it = std::ranges::find(groups, name, &Group::name);
    if (it == groups.end()) {
        groups.push_back(Group{.name = name});
        it = std::prev(groups.end());
    }
    const double c2 = contribution * contribution;
    it->sum_squares += c2;
    if (dof && contribution > 0.0) {
        it->sum_fourth_by_dof += c2 * c2 / *dof;
        it->finite = true;
    }
}

std::vector<BudgetComponent> group_components(const std::vector<Group>& groups,
                                              const std::string& unit) {
    std::vector<BudgetComponent> components;
    for (const Group& g : groups) {
        std::optional<double> dof;
        if (g.finite) {
            dof = g.sum_squares * g.sum_squares / g.sum_fourth_by_dof;
        }
        components.push_back(
            component(g.name, std::sqrt(g.sum_squares), unit, Distribution::normal, 1.0, 1.0, dof));
    }
    return components;
}

/// The instrument's parts common to every reading of a line: the largest % of reading of the
/// ranges used, and the largest constant part (% of range and volts).
struct CommonParts {
    double percent_of_reading = 0.0;
    double constant_volts = 0.0;
    double divisor = 1.0;
    Distribution distribution = Distribution::rectangular;
};

/// The number of Monte Carlo trials for a line of `n` points: 10^5 draws give U to two
/// significant digits (its 2.3 % tails hold some 2300 draws each); the work, trials x n, is
/// held to about 4 x 10^6 for a long line, but never below 2000 trials.
std::size_t trials_for(std::size_t n) {
    constexpr double WORK = 4e6;
    const double by_work = WORK / static_cast<double>(std::max<std::size_t>(n, 1));
    return static_cast<std::size_t>(std::clamp(by_work, 2000.0, 100000.0));
}

/// The seed of a line's Monte Carlo: the channel and the line, so that a refit draws the same.
std::uint64_t seed_of(std::size_t channel, FitKind kind) {
    constexpr std::uint64_t BASE = 0x6b6d7663616c2d31ULL;
    return BASE ^ ((static_cast<std::uint64_t>(channel) << 2U) |
                   static_cast<std::uint64_t>(std::to_underlying(kind)));
}

}  // namespace

quimbrel::Result<LineObservations> line_observations(std::span<const ChannelPoint* const> points,
                                                     FitKind kind,
                                                     const ReferenceAccuracy* reference) {
    LineObservations line;
    if (kind == FitKind::output) {
        line.resolution = 0.0;
    }
    for (const ChannelPoint* p : points) {
        if (kind == FitKind::loopback) {
            line.observations.push_back(
                {static_cast<double>(p->set_point), p->mean, point_weight_u(*p)});
            continue;
        }
        auto accuracy = reading_accuracy(*p, reference);
        if (!accuracy) {
            return std::unexpected(std::move(accuracy.error()));
        }
        const double counts = ulvlibsh::volts_to_counts(*p->reference_volts);
        const double typed = typed_u_counts(*accuracy);
        if (kind == FitKind::output) {
            line.observations.push_back({static_cast<double>(p->set_point), counts, std::nullopt});
            line.resolution = std::max(line.resolution, typed);
        } else {
            line.observations.push_back({counts, p->mean, std::hypot(point_weight_u(*p), typed)});
        }
    }
    return line;
}

quimbrel::Result<Budget> point_budget(const ChannelPoint& point, FitKind kind,
                                      const ReferenceAccuracy* reference) {
    std::vector<BudgetComponent> components;
    if (kind != FitKind::output) {
        components.push_back(type_a(point));
        if (auto resolution = input_resolution(point)) {
            components.push_back(std::move(*resolution));
        }
    }
    if (kind != FitKind::loopback) {
        auto accuracy = reading_accuracy(point, reference);
        if (!accuracy) {
            return std::unexpected(std::move(accuracy.error()));
        }
        // The error is reading - nominal: the reference is the output's reading and the
        // input's nominal, so that it enters the input's error with the opposite sign.
        const double sensitivity = kind == FitKind::output ? COUNTS_PER_VOLT : -COUNTS_PER_VOLT;
        components.push_back(component(INSTRUMENT, accuracy->at.bound_volts, "V",
                                       accuracy->distribution, accuracy->at.divisor, sensitivity,
                                       std::nullopt));
        components.push_back(component(TYPED, accuracy->half_step_volts, "V",
                                       Distribution::rectangular, std::numbers::sqrt3, sensitivity,
                                       std::nullopt));
    }
    return make_budget(fmt::format("error at {}", point.set_point), "counts",
                       std::move(components));
}

quimbrel::Result<FitJudgement> judge_fit(const LineFit& fit, FitKind kind,
                                         std::span<const ChannelPoint* const> points,
                                         const Tolerances& tolerances,
                                         const ReferenceAccuracy* reference) {
    if (points.empty() || points.size() != fit.n) {
        return std::unexpected(quimbrel::Error(
            fmt::format("cannot judge a line of {} points from {} points", fit.n, points.size())));
    }
    auto line = line_observations(points, kind, reference);
    if (!line) {
        return std::unexpected(std::move(line.error()));
    }
    const std::vector<Observation>& observations = line->observations;
    const std::size_t n = observations.size();
    const Leverage l = leverage_of(observations, fit.weighted);
    const bool x_is_reference = kind == FitKind::input;

    FitJudgement j;
    j.kind = kind;
    std::vector<Group> gain_groups;
    std::vector<Group> offset_groups;
    std::vector<double> draw_u;
    CommonParts common;
    for (std::size_t i = 0; i < n; ++i) {
        const ChannelPoint& p = *points[i];
        auto budget = point_budget(p, kind, reference);
        if (!budget) {
            return std::unexpected(std::move(budget.error()));
        }
        draw_u.push_back(budget->combined);
        // The sensitivities of the gain and the offset to y_i; a component of the reference
        // reading on the input line moves x_i, as a move of y_i by -gain times it does.
        const double c = l.w[i] * (observations[i].x - l.xm) / l.s_xx;
        const double d = l.w[i] / l.weight - l.xm * c;
        for (const BudgetComponent& b : budget->components) {
            if (b.name == INSTRUMENT) {
                continue;  // its common parts are taken once for the line, below
            }
            const bool on_x = x_is_reference && b.name == TYPED;
            const double scale = on_x ? std::abs(fit.gain) : 1.0;
            add_to_group(gain_groups, b.name, std::abs(c) * PPM * scale * b.contribution, b.dof);
            add_to_group(offset_groups, b.name, std::abs(d) * scale * b.contribution, b.dof);
        }
        if (kind != FitKind::loopback) {
            const AccuracyAt at = accuracy_at(*reference, *p.reference_volts).value();
            common.percent_of_reading =
                std::max(common.percent_of_reading, at.range->percent_of_reading);
            common.constant_volts = std::max(common.constant_volts, at.constant_volts);
            common.divisor = at.divisor;
            common.distribution = reference->form == ReferenceAccuracy::Form::datasheet
                                      ? Distribution::rectangular
                                      : Distribution::normal;
        }
        const double nominal =
            kind == FitKind::input ? observations[i].x : static_cast<double>(p.set_point);
        const double reading = kind == FitKind::output ? observations[i].y : p.mean;
        PointJudgement pj{.point = p.point,
                          .set_point = p.set_point,
                          .nominal = nominal,
                          .reading = reading,
                          .error = reading - nominal,
                          .budget = std::move(*budget),
                          .decision = {}};
        pj.decision = decide(pj.error, pj.budget.expanded, point_limit(tolerances, nominal),
                             tolerances.decision_rule);
        j.points.push_back(std::move(pj));
    }

    std::vector<BudgetComponent> gain_components;
    std::vector<BudgetComponent> offset_components;
    const auto dof_n2 =
        n > 2 ? std::optional<double>(static_cast<double>(n) - 2.0) : std::optional<double>();
    if (fit.weighted) {
        gain_components = group_components(gain_groups, "ppm");
        offset_components = group_components(offset_groups, "counts");
        if (fit.scatter && fit.gain_se && fit.offset_se) {
            // The scaled errors are the scatter's: what the noise leaves of them is added.
            const double beyond = std::sqrt(*fit.scatter * *fit.scatter - 1.0) / *fit.scatter;
            gain_components.push_back(component("scatter beyond the noise",
                                                beyond * *fit.gain_se * PPM, "ppm",
                                                Distribution::normal, 1.0, 1.0, dof_n2));
            offset_components.push_back(component("scatter beyond the noise",
                                                  beyond * *fit.offset_se, "counts",
                                                  Distribution::normal, 1.0, 1.0, dof_n2));
        }
    } else if (fit.gain_se && fit.offset_se) {
        // Equal weights: the scatter about the line is what the points' noise is measured by,
        // or the resolution's floor when that is larger (its degrees are then infinite).
        const bool floor = n <= 2 || !fit.residual_sd || *fit.residual_sd <= line->resolution;
        const std::optional<double> dof = floor ? std::nullopt : dof_n2;
        gain_components.push_back(component("scatter about the line", *fit.gain_se * PPM, "ppm",
                                            Distribution::normal, 1.0, 1.0, dof));
        offset_components.push_back(component("scatter about the line", *fit.offset_se, "counts",
                                              Distribution::normal, 1.0, 1.0, dof));
    }
    if (kind != FitKind::loopback) {
        // A scale error of the instrument moves the output's gain with it and the input's
        // against it; a constant error moves the output's offset, and the input's by -gain.
        const double gain_sensitivity =
            (kind == FitKind::output ? 1.0 : -1.0) * 1e4 * std::abs(fit.gain);
        const double offset_sensitivity =
            kind == FitKind::output ? COUNTS_PER_VOLT : -COUNTS_PER_VOLT * std::abs(fit.gain);
        gain_components.push_back(
            component("reference instrument (scale)", common.percent_of_reading, "% of reading",
                      common.distribution, common.divisor, gain_sensitivity, std::nullopt));
        offset_components.push_back(component("reference instrument (constant)",
                                              common.constant_volts, "V", common.distribution,
                                              common.divisor, offset_sensitivity, std::nullopt));
    }
    j.gain_error = make_budget("gain error", "ppm", std::move(gain_components));
    j.offset = make_budget("offset", "counts", std::move(offset_components));
    j.nonlinearity = nonlinearity_budget(observations, draw_u, fit.weighted,
                                         seed_of(points.front()->channel, kind), trials_for(n));

    const DecisionRule rule = tolerances.decision_rule;
    j.gain_decision = decide(ulvlibsh::gain_error_ppm(fit.gain), j.gain_error.expanded,
                             tolerances.max_gain_error_ppm, rule);
    j.offset_decision = decide(fit.offset, j.offset.expanded, tolerances.max_offset_counts, rule);
    j.nonlinearity_decision =
        decide(fit.nonlinearity, j.nonlinearity.expanded, tolerances.max_nonlinearity_counts, rule);
    j.verdict = worst(std::array{j.gain_decision.verdict, j.offset_decision.verdict,
                                 j.nonlinearity_decision.verdict});
    for (const PointJudgement& pj : j.points) {
        j.verdict = worst(j.verdict, pj.decision.verdict);
    }
    return j;
}

Budget nonlinearity_budget(std::span<const Observation> observations, std::span<const double> u,
                           bool weighted, std::uint64_t seed, std::size_t trials) {
    const std::size_t n = observations.size();
    trials = std::max<std::size_t>(trials, 1);
    const Leverage l = leverage_of(observations, weighted);
    // The measured residuals, about the weighted means; a line through two points leaves none.
    std::vector<double> residuals(n, 0.0);
    std::vector<double> dx(n, 0.0);
    if (n > 2 && l.s_xx > 0.0) {
        double ym = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            ym += l.w[i] * observations[i].y;
        }
        ym /= l.weight;
        double s_xy = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            dx[i] = observations[i].x - l.xm;
            s_xy += l.w[i] * dx[i] * (observations[i].y - ym);
        }
        const double gain = s_xy / l.s_xx;
        for (std::size_t i = 0; i < n; ++i) {
            residuals[i] = (observations[i].y - ym) - gain * dx[i];
        }
    }
    double measured = 0.0;
    for (const double r : residuals) {
        measured = std::max(measured, std::abs(r));
    }

    // The fit is linear in y: a draw's residuals are the measured ones plus those of its
    // deviations, refitted with the same weights.
    std::vector<double> draws(trials, 0.0);
    if (n > 2 && l.s_xx > 0.0) {
        std::mt19937_64 engine(seed);
        boost::random::normal_distribution<double> normal(0.0, 1.0);
        std::vector<double> delta(n);
        for (double& draw : draws) {
            double mean = 0.0;
            double slope = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                delta[i] = (i < u.size() ? u[i] : 0.0) * normal(engine);
                mean += l.w[i] * delta[i];
                slope += l.w[i] * dx[i] * delta[i];
            }
            mean /= l.weight;
            slope /= l.s_xx;
            double largest = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                largest =
                    std::max(largest, std::abs(residuals[i] + delta[i] - mean - slope * dx[i]));
            }
            draw = largest;
        }
    } else {
        std::ranges::fill(draws, measured);
    }

    double average = 0.0;
    for (const double d : draws) {
        average += d;
    }
    average /= static_cast<double>(trials);
    double sum_squares = 0.0;
    for (const double d : draws) {
        sum_squares += (d - average) * (d - average);
    }
    const double sd = trials > 1 ? std::sqrt(sum_squares / static_cast<double>(trials - 1)) : 0.0;

    // The probabilistically symmetric interval: as many draws below its lower end as above its
    // upper one, (1 - p) / 2 of them each.
    // Two selections, not a sort: the draws below the upper end are left before it.
    const double tail = (1.0 - COVERAGE_PROBABILITY) / 2.0;
    const auto last = static_cast<double>(trials - 1);
    const auto low = static_cast<std::ptrdiff_t>(std::floor(tail * last));
    const auto high = static_cast<std::ptrdiff_t>(std::ceil((1.0 - tail) * last));
    std::ranges::nth_element(draws, draws.begin() + high);
    const double upper = draws[static_cast<std::size_t>(high)];
    std::ranges::nth_element(draws.begin(), draws.begin() + low, draws.begin() + high);
    const double lower = draws[static_cast<std::size_t>(low)];
    const double expanded = std::max(std::abs(measured - lower), std::abs(upper - measured));

    Budget b = make_budget("nonlinearity", "counts",
                           {component("Monte Carlo over the points", sd, "counts",
                                      Distribution::monte_carlo, 1.0, 1.0, std::nullopt)});
    b.expanded = expanded;
    if (sd > 0.0) {
        b.k = expanded / sd;
    }
    return b;
}

Decision judge_hysteresis(const Hysteresis& hysteresis, const ChannelPoint& earlier,
                          const ChannelPoint& later, const Tolerances& tolerances) {
    std::vector<BudgetComponent> components;
    for (const ChannelPoint* p : {&earlier, &later}) {
        components.push_back(type_a(*p));
        if (auto resolution = input_resolution(*p)) {
            components.push_back(std::move(*resolution));
        }
    }
    const Budget b = make_budget("hysteresis", "counts", std::move(components));
    return decide(hysteresis.counts, b.expanded, tolerances.max_hysteresis_counts,
                  tolerances.decision_rule);
}

}  // namespace kmvcal
