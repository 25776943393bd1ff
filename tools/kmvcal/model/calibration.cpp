#include "tools/kmvcal/model/calibration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/columns.h"
#include "tools/kmvcal/model/uncertainty.h"
#include "ulvlibsh/value.h"

namespace kmvcal {
namespace {

/// A fit, or the error of one that failed with the channel and the fit named before it.
quimbrel::Result<LineFit> fit_channel(std::span<const Observation> observations,
                                      std::size_t channel, const char* which,
                                      double resolution = RESOLUTION_U) {
    auto fit = fit_line(observations, resolution);
    if (!fit) {
        std::vector<std::string> causes{fit.error().text()};
        causes.insert(causes.end(), fit.error().causes().begin(), fit.error().causes().end());
        return std::unexpected(quimbrel::Error(
            fmt::format("channel {}: the {} fit failed", channel, which), std::move(causes)));
    }
    return fit;
}

double gain_error_of(const LineFit& fit) noexcept {
    return ulvlibsh::gain_error_ppm(fit.gain);
}

using ChannelPoints = std::vector<const ChannelPoint*>;

/// Refuses a channel of fewer than two distinct set points: no line goes through it.
std::optional<quimbrel::Error> too_few_set_points(std::size_t channel,
                                                  const ChannelPoints& points) {
    std::set<std::int16_t> set_points;
    for (const ChannelPoint* p : points) {
        set_points.insert(p->set_point);
    }
    if (set_points.size() >= 2) {
        return std::nullopt;
    }
    return quimbrel::Error(
        fmt::format("channel {} has {} distinct set point{}: a fit takes at least two", channel,
                    set_points.size(), set_points.size() == 1 ? "" : "s"));
}

/// The failure of a fit with its causes, as ChannelResult::failure keeps it.
std::string failure_text(const quimbrel::Error& error) {
    std::string text = error.text();
    for (const std::string& cause : error.causes()) {
        text += ": " + cause;
    }
    return text;
}

/// The output's and the input's own lines, when every point carries a reference reading. The
/// output's line stays when only the input's fails. The output's line has equal weights, its
/// floor the typed readings' resolution; the input's is weighted by its points' and the typed
/// readings' uncertainty (see line_observations).
quimbrel::Result<> fit_references(ChannelResult& result, const ChannelPoints& points,
                                  const ReferenceAccuracy* reference) {
    if (!std::ranges::all_of(
            points, [](const ChannelPoint* p) { return p->reference_volts.has_value(); })) {
        return {};
    }
    auto output = line_observations(points, FitKind::output, reference);
    auto input = line_observations(points, FitKind::input, reference);
    if (!output || !input) {
        return std::unexpected(std::move(!output ? output.error() : input.error()));
    }
    auto output_fit =
        fit_channel(output->observations, result.channel, "output", output->resolution);
    if (!output_fit) {
        return std::unexpected(std::move(output_fit.error()));
    }
    result.output = std::move(*output_fit);
    auto input_fit = fit_channel(input->observations, result.channel, "input", input->resolution);
    if (!input_fit) {
        return std::unexpected(std::move(input_fit.error()));
    }
    result.input = std::move(*input_fit);
    return {};
}

/// The pooled noise, the unsettled points and those that drifted.
void add_noise(ChannelResult& result, const ChannelPoints& points) {
    double sum_squares = 0.0;
    double degrees = 0.0;
    for (const ChannelPoint* p : points) {
        if (p->count > 1) {
            const auto dof = static_cast<double>(p->count - 1);
            sum_squares += dof * p->sd * p->sd;
            degrees += dof;
        }
        if (!p->settled) {
            ++result.unsettled;
        }
        if (!p->settled && p->drifting) {
            ++result.drifting;
        }
    }
    result.noise = degrees > 0.0 ? std::sqrt(sum_squares / degrees) : 0.0;
}

/// The largest difference of a set point measured twice, and the two measurements.
struct Repeat {
    Hysteresis hysteresis;
    const ChannelPoint* earlier = nullptr;
    const ChannelPoint* later = nullptr;
};

/// The largest difference between two measurements of one set point, the later less the
/// earlier (in the run's order), over every set point measured more than once; empty when no
/// set point was.
std::optional<Repeat> hysteresis_of(const ChannelPoints& points) {
    std::optional<Repeat> largest;
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            if (points[i]->set_point != points[j]->set_point) {
                continue;
            }
            // Points come in the run's order; `point` decides should they not.
            const bool in_order = points[i]->point <= points[j]->point;
            const ChannelPoint& earlier = in_order ? *points[i] : *points[j];
            const ChannelPoint& later = in_order ? *points[j] : *points[i];
            const double counts = later.mean - earlier.mean;
            if (!largest || std::abs(counts) > std::abs(largest->hysteresis.counts)) {
                largest = Repeat{
                    .hysteresis = {.set_point = earlier.set_point,
                                   .counts = counts,
                                   .u = std::hypot(point_weight_u(earlier), point_weight_u(later))},
                    .earlier = &earlier,
                    .later = &later};
            }
        }
    }
    return largest;
}

/// The hysteresis and its decision, with its U.
void add_hysteresis(ChannelResult& result, const ChannelPoints& points,
                    const Tolerances& tolerances) {
    const std::optional<Repeat> repeat = hysteresis_of(points);
    if (!repeat) {
        return;
    }
    result.hysteresis = repeat->hysteresis;
    result.hysteresis_decision =
        judge_hysteresis(repeat->hysteresis, *repeat->earlier, *repeat->later, tolerances);
    result.hysteresis_ok = result.hysteresis_decision->verdict == Verdict::pass;
}

/// Every line of the channel judged, and the verdict: the worst of the lines' and the
/// hysteresis', FAIL with a failure or a point that did not settle when that is not allowed.
quimbrel::Result<> judge(ChannelResult& result, const ChannelPoints& points,
                         const Tolerances& tolerances, const ReferenceAccuracy* reference) {
    const std::array<std::pair<FitKind, const std::optional<LineFit>*>, 2> references{
        {{FitKind::output, &result.output}, {FitKind::input, &result.input}}};
    auto loopback = judge_fit(result.loopback, FitKind::loopback, points, tolerances, reference);
    if (!loopback) {
        return std::unexpected(std::move(loopback.error()));
    }
    result.judgements.push_back(std::move(*loopback));
    for (const auto& [kind, fit] : references) {
        if (!fit->has_value()) {
            continue;
        }
        auto judged = judge_fit(**fit, kind, points, tolerances, reference);
        if (!judged) {
            return std::unexpected(std::move(judged.error()));
        }
        result.judgements.push_back(std::move(*judged));
    }
    const auto all_pass_of = [&result](Decision FitJudgement::*decision) {
        return std::ranges::all_of(result.judgements, [decision](const FitJudgement& j) {
            return (j.*decision).verdict == Verdict::pass;
        });
    };
    result.gain_ok = all_pass_of(&FitJudgement::gain_decision);
    result.offset_ok = all_pass_of(&FitJudgement::offset_decision);
    result.linear_ok = all_pass_of(&FitJudgement::nonlinearity_decision);
    return {};
}

/// The verdict from the judgements, the hysteresis, the settling and the failure.
void conclude(ChannelResult& result, const Tolerances& tolerances) {
    result.settled_ok = result.unsettled == 0 || tolerances.allow_unsettled;
    Verdict verdict = Verdict::pass;
    for (const FitJudgement& j : result.judgements) {
        verdict = worst(verdict, j.verdict);
    }
    if (result.hysteresis_decision) {
        verdict = worst(verdict, result.hysteresis_decision->verdict);
    }
    if (result.failure || !fitted(result) || !result.settled_ok) {
        verdict = Verdict::fail;
    }
    result.verdict = verdict;
    result.pass = verdict == Verdict::pass;
}

/// The channel's fits and verdict from its points, in the order given; a fit that cannot be
/// made fails the channel with its reason.
quimbrel::Result<ChannelResult> evaluate_channel(std::size_t channel, const ChannelPoints& points,
                                                 const Tolerances& tolerances,
                                                 const ReferenceAccuracy* reference) {
    ChannelResult result;
    result.channel = channel;
    add_noise(result, points);
    add_hysteresis(result, points, tolerances);
    if (std::optional<quimbrel::Error> few = too_few_set_points(channel, points)) {
        result.failure = failure_text(*few);
        conclude(result, tolerances);
        return result;
    }
    std::vector<Observation> loopback;
    for (const ChannelPoint* p : points) {
        loopback.push_back({static_cast<double>(p->set_point), p->mean, point_weight_u(*p)});
    }
    auto fit = fit_channel(loopback, channel, "loopback");
    if (!fit) {
        result.failure = failure_text(fit.error());
        conclude(result, tolerances);
        return result;
    }
    result.loopback = std::move(*fit);
    result.gain_error_ppm = gain_error_of(result.loopback);
    result.offset_mv = ulvlibsh::counts_to_volts(result.loopback.offset) * 1000.0;
    if (auto references = fit_references(result, points, reference); !references) {
        result.failure = failure_text(references.error());
    }
    if (auto judged = judge(result, points, tolerances, reference); !judged) {
        return std::unexpected(std::move(judged.error()));
    }
    conclude(result, tolerances);
    return result;
}

/// Refuses reference readings that no accuracy is known for: without the reference, or
/// outside its ranges.
quimbrel::Result<> check_readings(std::span<const ChannelPoint> points,
                                  const ReferenceAccuracy* reference) {
    for (const ChannelPoint& p : points) {
        if (!p.reference_volts) {
            continue;
        }
        if (reference == nullptr) {
            return std::unexpected(quimbrel::Error(
                "the points carry reference readings: their uncertainty needs the reference "
                "instrument's accuracy (a reference file)"));
        }
        if (auto at = accuracy_at(*reference, *p.reference_volts); !at) {
            return std::unexpected(quimbrel::Error(fmt::format(
                "channel {}, point {}: {}", p.channel, p.point + 1, at.error().text())));
        }
    }
    return {};
}

/// The judgement of a channel's line `kind`, when it was judged.
const FitJudgement* judgement_of(const ChannelResult& r, FitKind kind) {
    const auto it = std::ranges::find(r.judgements, kind, &FitJudgement::kind);
    return it == r.judgements.end() ? nullptr : &*it;
}

/// The cells of a fit: gain error and its U, offset in counts and its U, in millivolts,
/// nonlinearity.
void put_fit(std::vector<std::string>& row, const LineFit& fit, const FitJudgement* judgement) {
    const auto expanded = [judgement](const Budget FitJudgement::*budget, int decimals) {
        return judgement == nullptr ? std::string("-")
                                    : ulvlibsh::fixed_text((judgement->*budget).expanded, decimals);
    };
    row.push_back(ulvlibsh::fixed_text(gain_error_of(fit), 1, true));
    row.push_back(expanded(&FitJudgement::gain_error, 1));
    row.push_back(ulvlibsh::fixed_text(fit.offset, 2, true));
    row.push_back(expanded(&FitJudgement::offset, 2));
    row.push_back(ulvlibsh::fixed_text(ulvlibsh::counts_to_volts(fit.offset) * 1000.0, 3, true));
    row.push_back(ulvlibsh::fixed_text(fit.nonlinearity, 2));
}

/// Every decision of a channel: its lines', their points', the hysteresis'.
std::vector<const Decision*> decisions_of(const ChannelResult& r) {
    std::vector<const Decision*> decisions;
    for (const FitJudgement& j : r.judgements) {
        decisions.insert(decisions.end(),
                         {&j.gain_decision, &j.offset_decision, &j.nonlinearity_decision});
        for (const PointJudgement& p : j.points) {
            decisions.push_back(&p.decision);
        }
    }
    if (r.hysteresis_decision) {
        decisions.push_back(&*r.hysteresis_decision);
    }
    return decisions;
}

/// The smallest test uncertainty ratio and the smallest margin of a channel's decisions, as
/// cells; "-" without one.
std::pair<std::string, std::string> ratio_cells(const ChannelResult& r) {
    std::optional<double> tur;
    std::optional<double> margin;
    for (const Decision* d : decisions_of(r)) {
        if (d->tur) {
            tur = std::min(tur.value_or(*d->tur), *d->tur);
        }
        margin = std::min(margin.value_or(d->margin_percent), d->margin_percent);
    }
    return {tur ? ulvlibsh::fixed_text(*tur, 1) : "-",
            margin ? ulvlibsh::fixed_text(*margin, 1, true) : "-"};
}

/// The reference fits of a channel by the names of their rows.
std::array<std::pair<const char*, const std::optional<LineFit>*>, 2> reference_fits(
    const ChannelResult& r) {
    return {{{"output", &r.output}, {"input", &r.input}}};
}

/// One line per fit that scatters beyond its points' noise, whose uncertainties were scaled.
std::string scatter_lines(std::span<const ChannelResult> results) {
    std::string text;
    const auto line = [&text](const ChannelResult& r, std::string_view which, const LineFit& fit) {
        if (fit.scatter) {
            text += fmt::format(
                "AO{0}>AI{0}{1}: scatter {2:.1f}\u00D7 its noise; its gain and offset "
                "uncertainties are scaled by {2:.1f}\n",
                r.channel, which, *fit.scatter);
        }
    };
    for (const ChannelResult& r : results) {
        if (fitted(r)) {
            line(r, "", r.loopback);
        }
        for (const auto& [name, fit] : reference_fits(r)) {
            if (fit->has_value()) {
                line(r, fmt::format(" {}", name), **fit);
            }
        }
    }
    return text;
}

std::string verdict(const ChannelResult& r) {
    if (r.pass) {
        return "PASS";
    }
    const std::string reasons = failing_reasons(r);
    const Verdict v = r.verdict == Verdict::pass ? Verdict::fail : r.verdict;
    return reasons.empty() ? std::string(verdict_text(v))
                           : fmt::format("{} {}", verdict_text(v), reasons);
}

// A sentence of the summary in lines of at most 80 columns, broken at blanks (after a comma by
// preference), the later lines indented by two; with a line end.
std::string wrapped_sentence(std::string_view sentence) {
    constexpr std::size_t WIDTH = 80;
    constexpr std::size_t INDENT = 2;
    std::string text;
    for (const std::string& line : support::wrap_words(sentence, WIDTH, WIDTH - INDENT)) {
        text += text.empty() ? line : "\n" + std::string(INDENT, ' ') + line;
    }
    return text + "\n";
}

}  // namespace

double point_weight_u(const ChannelPoint& point) noexcept {
    return point.u.value_or(point.sem);
}

double point_limit(const Tolerances& tolerances, double nominal) noexcept {
    return tolerances.max_gain_error_ppm * 1e-6 * std::abs(nominal) + tolerances.max_offset_counts;
}

std::string_view fit_kind_name(FitKind kind) noexcept {
    switch (kind) {
        case FitKind::loopback:
            return "loopback";
        case FitKind::output:
            return "output";
        case FitKind::input:
            return "input";
    }
    return "loopback";
}

quimbrel::Result<std::vector<ChannelResult>> evaluate(std::span<const ChannelPoint> points,
                                                      const Tolerances& tolerances,
                                                      const ReferenceAccuracy* reference) {
    if (auto checked = check_readings(points, reference); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    std::map<std::size_t, std::vector<const ChannelPoint*>> channels;
    for (const ChannelPoint& p : points) {
        channels[p.channel].push_back(&p);
    }
    std::vector<ChannelResult> results;
    results.reserve(channels.size());
    for (const auto& [channel, channel_points] : channels) {
        auto result = evaluate_channel(channel, channel_points, tolerances, reference);
        if (!result) {
            return std::unexpected(std::move(result.error()));
        }
        results.push_back(std::move(*result));
    }
    return results;
}

std::string failing_reasons(const ChannelResult& r) {
    std::vector<std::string> reasons;
    if (r.failure) {
        reasons.push_back(*r.failure);
    }
    if (!fitted(r)) {
        return fmt::format("{}", fmt::join(reasons, ", "));
    }
    if (!r.gain_ok) {
        reasons.emplace_back("gain");
    }
    if (!r.offset_ok) {
        reasons.emplace_back("offset");
    }
    if (!r.linear_ok) {
        reasons.emplace_back("nonlinearity");
    }
    std::set<std::size_t> failing_points;
    for (const FitJudgement& j : r.judgements) {
        for (const PointJudgement& p : j.points) {
            if (p.decision.verdict != Verdict::pass) {
                failing_points.insert(p.point);
            }
        }
    }
    for (const std::size_t point : failing_points) {
        reasons.push_back(fmt::format("point {}", point + 1));
    }
    if (!r.settled_ok) {
        reasons.emplace_back(r.drifting > 0 ? "not settled (drifting)" : "not settled");
    }
    if (!r.hysteresis_ok) {
        reasons.emplace_back("hysteresis");
    }
    return fmt::format("{}", fmt::join(reasons, ", "));
}

bool fitted(const ChannelResult& result) noexcept {
    return result.loopback.n > 0;
}

bool all_pass(std::span<const ChannelResult> results) noexcept {
    return !results.empty() &&
           std::ranges::all_of(results, [](const ChannelResult& r) { return r.pass; });
}

Verdict overall_verdict(std::span<const ChannelResult> results) noexcept {
    if (results.empty()) {
        return Verdict::fail;
    }
    Verdict verdict = Verdict::pass;
    for (const ChannelResult& r : results) {
        verdict = worst(verdict, r.verdict);
    }
    return verdict;
}

std::string summary_text(std::span<const ChannelResult> results, const Tolerances& tolerances) {
    const bool any_hysteresis = std::ranges::any_of(
        results, [](const ChannelResult& r) { return r.hysteresis.has_value(); });
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"channel", "gain error ppm", "U ppm", "offset counts", "U counts", "offset mV",
                    "nonlinearity"});
    if (any_hysteresis) {
        rows.back().emplace_back("hysteresis");
    }
    rows.back().insert(rows.back().end(), {"noise", "TUR", "margin %", "verdict"});
    for (const ChannelResult& r : results) {
        std::vector<std::string> row{fmt::format("AO{0}>AI{0}", r.channel)};
        if (fitted(r)) {
            put_fit(row, r.loopback, judgement_of(r, FitKind::loopback));
        } else {
            row.insert(row.end(), 6, "-");
        }
        if (any_hysteresis) {
            row.push_back(r.hysteresis ? ulvlibsh::fixed_text(r.hysteresis->counts, 2, true) : "-");
        }
        row.push_back(ulvlibsh::fixed_text(r.noise, 2));
        auto [tur, margin] = ratio_cells(r);
        row.push_back(std::move(tur));
        row.push_back(std::move(margin));
        row.push_back(verdict(r));
        rows.push_back(std::move(row));
        for (const auto& [name, fit] : reference_fits(r)) {
            if (fit->has_value()) {
                std::vector<std::string> sub{fmt::format("  {}", name)};
                put_fit(sub, **fit,
                        judgement_of(r, std::string_view(name) == "output" ? FitKind::output
                                                                           : FitKind::input));
                rows.push_back(std::move(sub));
            }
        }
    }
    // The two sentences fit 80 columns; the table is as wide as its columns.
    std::string text = wrapped_sentence(fmt::format(
        "Tolerances: |gain error| <= {} ppm, |offset| <= {} counts, nonlinearity <= {} counts, "
        "{}{}",
        tolerances.max_gain_error_ppm, tolerances.max_offset_counts,
        tolerances.max_nonlinearity_counts,
        any_hysteresis
            ? fmt::format("|hysteresis| <= {} counts, ", tolerances.max_hysteresis_counts)
            : "",
        tolerances.allow_unsettled ? "unsettled points allowed" : "every point settled"));
    text += wrapped_sentence(
        fmt::format("Decision rule: {}", rule_statement(tolerances.decision_rule)));
    // The channel and the verdict read from the left, the numbers line up on the right.
    using support::Align;
    // Built column by column: g++ 12 at -O2 takes an insert of a list here for a copy past the
    // vector's end (a false -Warray-bounds).
    std::vector<Align> align(rows.front().size(), Align::right);
    align.front() = Align::left;
    align.back() = Align::left;
    text += support::lay_out_columns(rows, align, true);
    text += scatter_lines(results);
    const auto passing =
        std::ranges::count_if(results, [](const ChannelResult& r) { return r.pass; });
    const auto conditional = std::ranges::count_if(results, [](const ChannelResult& r) {
        return r.verdict == Verdict::conditional_pass || r.verdict == Verdict::conditional_fail;
    });
    text += fmt::format("{} of {} channels pass{}\n", passing, results.size(),
                        conditional > 0 ? fmt::format(", {} conditional", conditional) : "");
    return text;
}

}  // namespace kmvcal
