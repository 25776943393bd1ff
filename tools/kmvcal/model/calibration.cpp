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
/// output's line stays when only the input's fails.
quimbrel::Result<> fit_references(ChannelResult& result, const ChannelPoints& points) {
    if (!std::ranges::all_of(
            points, [](const ChannelPoint* p) { return p->reference_volts.has_value(); })) {
        return {};
    }
    std::vector<Observation> output;
    std::vector<Observation> input;
    for (const ChannelPoint* p : points) {
        const double reference = ulvlibsh::volts_to_counts(*p->reference_volts);
        output.push_back({static_cast<double>(p->set_point), reference, std::nullopt});
        input.push_back({reference, p->mean, point_weight_u(*p)});
    }
    // The reference readings' own uncertainty is not known here: the output's line states
    // its errors from its scatter alone.
    auto output_fit = fit_channel(output, result.channel, "output", 0.0);
    if (!output_fit) {
        return std::unexpected(std::move(output_fit.error()));
    }
    result.output = std::move(*output_fit);
    auto input_fit = fit_channel(input, result.channel, "input");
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

/// The largest difference between two measurements of one set point, the later less the
/// earlier (in the run's order), over every set point measured more than once; empty when no
/// set point was.
std::optional<Hysteresis> hysteresis_of(const ChannelPoints& points) {
    std::optional<Hysteresis> largest;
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
            if (!largest || std::abs(counts) > std::abs(largest->counts)) {
                largest =
                    Hysteresis{.set_point = earlier.set_point,
                               .counts = counts,
                               .u = std::hypot(point_weight_u(earlier), point_weight_u(later))};
            }
        }
    }
    return largest;
}

/// The hysteresis and its verdict: the value itself against the tolerance.
void add_hysteresis(ChannelResult& result, const ChannelPoints& points,
                    const Tolerances& tolerances) {
    result.hysteresis = hysteresis_of(points);
    result.hysteresis_ok = !result.hysteresis ||
                           std::abs(result.hysteresis->counts) <= tolerances.max_hysteresis_counts;
}

/// The verdicts: every fit of the channel against the tolerances.
void judge(ChannelResult& result, const Tolerances& tolerances) {
    result.gain_ok = true;
    result.offset_ok = true;
    result.linear_ok = true;
    for (const LineFit* f : {&result.loopback, result.output ? &*result.output : nullptr,
                             result.input ? &*result.input : nullptr}) {
        if (f == nullptr) {
            continue;
        }
        result.gain_ok =
            result.gain_ok && std::abs(gain_error_of(*f)) <= tolerances.max_gain_error_ppm;
        result.offset_ok = result.offset_ok && std::abs(f->offset) <= tolerances.max_offset_counts;
        result.linear_ok =
            result.linear_ok && f->nonlinearity <= tolerances.max_nonlinearity_counts;
    }
    result.settled_ok = result.unsettled == 0 || tolerances.allow_unsettled;
    result.pass = result.gain_ok && result.offset_ok && result.linear_ok && result.settled_ok &&
                  result.hysteresis_ok && !result.failure;
}

/// The channel's fits and verdict from its points, in the order given; a fit that cannot be
/// made fails the channel with its reason.
ChannelResult evaluate_channel(std::size_t channel, const ChannelPoints& points,
                               const Tolerances& tolerances) {
    ChannelResult result;
    result.channel = channel;
    add_noise(result, points);
    add_hysteresis(result, points, tolerances);
    if (std::optional<quimbrel::Error> few = too_few_set_points(channel, points)) {
        result.failure = failure_text(*few);
        return result;
    }
    std::vector<Observation> loopback;
    for (const ChannelPoint* p : points) {
        loopback.push_back({static_cast<double>(p->set_point), p->mean, point_weight_u(*p)});
    }
    auto fit = fit_channel(loopback, channel, "loopback");
    if (!fit) {
        result.failure = failure_text(fit.error());
        return result;
    }
    result.loopback = std::move(*fit);
    result.gain_error_ppm = gain_error_of(result.loopback);
    result.offset_mv = ulvlibsh::counts_to_volts(result.loopback.offset) * 1000.0;
    if (auto references = fit_references(result, points); !references) {
        result.failure = failure_text(references.error());
    }
    judge(result, tolerances);
    return result;
}

/// The cells of a fit: gain error, offset in counts and millivolts, nonlinearity.
void put_fit(std::vector<std::string>& row, const LineFit& fit) {
    row.push_back(ulvlibsh::fixed_text(gain_error_of(fit), 1, true));
    row.push_back(ulvlibsh::fixed_text(fit.offset, 2, true));
    row.push_back(ulvlibsh::fixed_text(ulvlibsh::counts_to_volts(fit.offset) * 1000.0, 3, true));
    row.push_back(ulvlibsh::fixed_text(fit.nonlinearity, 2));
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
    return r.pass ? "PASS" : "FAIL " + failing_reasons(r);
}

}  // namespace

double point_weight_u(const ChannelPoint& point) noexcept {
    return point.u.value_or(point.sem);
}

quimbrel::Result<std::vector<ChannelResult>> evaluate(std::span<const ChannelPoint> points,
                                                      const Tolerances& tolerances,
                                                      const ReferenceAccuracy* reference) {
    static_cast<void>(reference);
    std::map<std::size_t, std::vector<const ChannelPoint*>> channels;
    for (const ChannelPoint& p : points) {
        channels[p.channel].push_back(&p);
    }
    std::vector<ChannelResult> results;
    results.reserve(channels.size());
    for (const auto& [channel, channel_points] : channels) {
        results.push_back(evaluate_channel(channel, channel_points, tolerances));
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

std::string summary_text(std::span<const ChannelResult> results, const Tolerances& tolerances) {
    const bool any_hysteresis = std::ranges::any_of(
        results, [](const ChannelResult& r) { return r.hysteresis.has_value(); });
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"channel", "gain error ppm", "offset counts", "offset mV", "nonlinearity"});
    if (any_hysteresis) {
        rows.back().emplace_back("hysteresis");
    }
    rows.back().insert(rows.back().end(), {"noise", "verdict"});
    for (const ChannelResult& r : results) {
        std::vector<std::string> row{fmt::format("AO{0}>AI{0}", r.channel)};
        if (fitted(r)) {
            put_fit(row, r.loopback);
        } else {
            row.insert(row.end(), 4, "-");
        }
        if (any_hysteresis) {
            row.push_back(r.hysteresis ? ulvlibsh::fixed_text(r.hysteresis->counts, 2, true) : "-");
        }
        row.push_back(ulvlibsh::fixed_text(r.noise, 2));
        row.push_back(verdict(r));
        rows.push_back(std::move(row));
        for (const auto& [name, fit] : reference_fits(r)) {
            if (fit->has_value()) {
                std::vector<std::string> sub{fmt::format("  {}", name)};
                put_fit(sub, **fit);
                rows.push_back(std::move(sub));
            }
        }
    }
    std::string text = fmt::format(
        "Tolerances: |gain error| <= {} ppm, |offset| <= {} counts, nonlinearity <= {} counts, "
        "{}{}\n",
        tolerances.max_gain_error_ppm, tolerances.max_offset_counts,
        tolerances.max_nonlinearity_counts,
        any_hysteresis
            ? fmt::format("|hysteresis| <= {} counts, ", tolerances.max_hysteresis_counts)
            : "",
        tolerances.allow_unsettled ? "unsettled points allowed" : "every point settled");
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
    text += fmt::format("{} of {} channels pass\n", passing, results.size());
    return text;
}

}  // namespace kmvcal
