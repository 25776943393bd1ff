#include "tools/kmvcal/options.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/utf8.h"
#include "ulvlibsh/value.h"
#include "support/cli/options.h"
#include "support/cli/options.h"

namespace kmvcal {
namespace {

using quimbrel::Error;

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<long long> whole_number(std::string_view text) {
    const auto value = ulvlibsh::parse_integer(trimmed(text), std::numeric_limits<long long>::min() + 1,
                                               std::numeric_limits<long long>::max());
    if (!value) {
        return std::nullopt;
    }
    return *value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

// A finite number within [lo, hi].
CLI::Validator number_within(double lo, double hi, std::string name) {
    return support::finite_number({.lo = lo, .hi = hi},
                                fmt::format("must be a number from {} to {}", lo, hi),
                                std::move(name));
}

// The tolerances, which sweep and fit both take.
void add_tolerances(CLI::App& cmd, Options& options) {
    cmd.add_option("--max-gain-error", options.tolerances.max_gain_error_ppm,
                   "Largest |gain - 1| that passes, in ppm")
        ->check(number_within(0, 1e6, "PPM"))
        ->capture_default_str();
    cmd.add_option("--max-offset", options.tolerances.max_offset_counts,
                   "Largest |offset| that passes, in counts")
        ->check(number_within(0, 65536, "COUNTS"))
        ->capture_default_str();
    cmd.add_option("--max-nonlinearity", options.tolerances.max_nonlinearity_counts,
                   "Largest |residual| of the line that passes, in counts")
        ->check(number_within(0, 65536, "COUNTS"))
        ->capture_default_str();
    cmd.add_flag("--allow-unsettled", options.tolerances.allow_unsettled,
                 "A point that did not settle does not fail its channel");
}

void add_output(CLI::App& cmd, Options& options, std::string_view default_name) {
    cmd.add_option(
        "--out", options.out,
        fmt::format("Folder for the run's files (default: a new {}-DATE-TIME here)", default_name));
    cmd.add_flag("--force", options.force, "Write into an --out folder that already holds files");
}

}  // namespace

Commands add_options(CLI::App& app, Options& options) {
    app.require_subcommand(1);
    app.fallthrough();
    support::add_table_options(app, options.root, options.region);

    Commands commands;
    CLI::App* sweep = app.add_subcommand(
        "sweep", "The calibration run: steps the outputs, waits until settled, fits, reports");
    commands.sweep = sweep;
    SweepSettings& s = options.sweep;
    sweep->add_option(
        "--points", options.points_text,
        "Set points in raw counts, comma-separated (default -8191,-4096,0,4096,8191)");
    CLI::Option* from =
        sweep->add_option("--from", options.from, "First set point of an even spacing, counts")
            ->check(CLI::Range(-32768, 32767));
    CLI::Option* to =
        sweep->add_option("--to", options.to, "Last set point of an even spacing, counts")
            ->check(CLI::Range(-32768, 32767));
    CLI::Option* steps =
        sweep->add_option("--steps", options.steps, "Number of evenly spaced set points")
            ->check(CLI::Range(2, 1000));
    from->needs(to, steps);
    to->needs(from, steps);
    steps->needs(from, to);
    sweep->get_option("--points")->excludes(from)->excludes(to)->excludes(steps);
    sweep->add_option("--channels", options.channels_text,
                      "Channels, e.g. 0-7 or 0,2,4-5: AO i is written and AI i read (default: "
                      "the first 8 pairs the table holds)");
    CLI::Option* sem = sweep
                           ->add_option("--sem", s.sem_target,
                                        "Collect at each point until every channel's standard "
                                        "error of the mean is at most this, in counts")
                           ->check(number_within(1e-6, 1e6, "COUNTS"))
                           ->capture_default_str();
    sweep->add_option("--samples", s.samples, "A fixed number of samples per point instead")
        ->check(CLI::Range(std::uint64_t{2}, std::uint64_t{10'000'000}))
        ->excludes(sem);
    sweep->add_option("--min-samples", s.min_samples, "Fewest samples per point with --sem")
        ->check(CLI::Range(std::uint64_t{2}, std::uint64_t{10'000'000}))
        ->capture_default_str();
    sweep->add_option("--max-samples", s.max_samples, "Most samples per point with --sem")
        ->check(CLI::Range(std::uint64_t{2}, std::uint64_t{10'000'000}))
        ->capture_default_str();
    sweep
        ->add_option("--rate", s.rate_hz,
                     "Most samples per second (default: every update of the driver, whose rate "
                     "is measured at the start)")
        ->check(number_within(0.01, 100'000, "HZ"));
    sweep
        ->add_option("--settle-window", options.settle_window_s,
                     "Settled: the means of two successive windows this long agree within their "
                     "standard errors, in seconds (default 0.1)")
        ->check(number_within(0.001, 60, "SECONDS"));
    sweep
        ->add_option("--settle-timeout", options.settle_timeout_s,
                     "After this long unsettled, a point is marked \"not settled\" and collected "
                     "anyway, in seconds (default 10)")
        ->check(number_within(0.01, 3600, "SECONDS"));
    sweep->add_flag("--reference", s.reference,
                    "Ask at each point for a reference instrument's reading of every channel, and "
                    "fit the output's and the input's errors apart");
    sweep
        ->add_option("--park", options.park,
                     "Leave the outputs at this raw count at the end, instead of giving them "
                     "their values back")
        ->check(CLI::Range(-32768, 32767));
    add_tolerances(*sweep, options);
    add_output(*sweep, options, "kmvcal");
    sweep->add_option("--history", options.history,
                      "History file to append the run to (default ROOT/log/kmvcal-history.jsonl)");

    CLI::App* fit = app.add_subcommand(
        "fit",
        "Refits a saved points.csv and writes the same results and report, without a driver");
    commands.fit = fit;
    fit->add_option("FILE", options.points_file, "points.csv of an earlier run")->required();
    add_tolerances(*fit, options);
    add_output(*fit, options, "kmvcal-fit");

    CLI::App* history = app.add_subcommand(
        "history", "The past runs, one line per run and channel, and each channel's drift");
    commands.history = history;
    history->add_option("--history", options.history,
                        "History file to read (default ROOT/log/kmvcal-history.jsonl)");
    return commands;
}

void finish_options(const CLI::App& /*app*/, const Commands& commands, Options& options) {
    if (options.history.empty()) {
        options.history =
            (std::filesystem::path(options.root) / "log" / "kmvcal-history.jsonl").string();
    }
    if (commands.fit->parsed() && options.out.empty()) {
        options.out =
            fmt::format("kmvcal-fit-{:%Y%m%d-%H%M%S}",
                        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    }
    if (!commands.sweep->parsed()) {
        return;
    }
    if (options.out.empty()) {
        options.out =
            fmt::format("kmvcal-{:%Y%m%d-%H%M%S}",
                        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    }
    SweepSettings& s = options.sweep;
    if (!options.points_text.empty()) {
        auto points = parse_points(options.points_text);
        if (!points) {
            throw CLI::ValidationError("--points", points.error().text());
        }
        s.points = std::move(*points);
    } else if (options.from) {
        auto points = spaced_points(*options.from, *options.to, *options.steps);
        if (!points) {
            throw CLI::ValidationError("--from", points.error().text());
        }
        s.points = std::move(*points);
    }
    if (!options.channels_text.empty()) {
        auto channels = parse_channels(options.channels_text);
        if (!channels) {
            throw CLI::ValidationError("--channels", channels.error().text());
        }
        s.channels = std::move(*channels);
    }
    if (s.min_samples > s.max_samples) {
        throw CLI::ValidationError("--min-samples", "must not exceed --max-samples");
    }
    const auto to_ns = [](double seconds) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(seconds));
    };
    if (options.settle_window_s) {
        s.settle_window = to_ns(*options.settle_window_s);
    }
    if (options.settle_timeout_s) {
        s.settle_timeout = to_ns(*options.settle_timeout_s);
    }
    if (options.park) {
        s.park = static_cast<std::int16_t>(*options.park);
    }
}

quimbrel::Result<std::vector<std::int16_t>> parse_points(std::string_view text) {
    std::vector<std::int16_t> points;
    for (const std::string_view part : split(text, ',')) {
        const std::string_view number = trimmed(part);
        const auto value = ulvlibsh::parse_raw_count(number);
        if (!value && value.error() == ulvlibsh::LibShIntegerError::out_of_range) {
            return std::unexpected(
                Error(fmt::format("{} is outside -32768 to 32767", base::utf8::shown(number))));
        }
        if (!value) {
            return std::unexpected(Error(fmt::format("\"{}\" is not a whole number of counts",
                                                     base::utf8::shown(number))));
        }
        points.push_back(*value);
    }
    if (std::set<std::int16_t>(points.begin(), points.end()).size() < 2) {
        return std::unexpected(Error("needs at least two different set points"));
    }
    return points;
}

quimbrel::Result<std::vector<std::int16_t>> spaced_points(int from, int to, int steps) {
    if (steps < 2) {
        return std::unexpected(Error("needs at least two steps"));
    }
    if (from == to) {
        return std::unexpected(Error("--from and --to must differ"));
    }
    std::vector<std::int16_t> points;
    for (int k = 0; k < steps; ++k) {
        const double x = from + (static_cast<double>(to) - from) * k / (steps - 1);
        points.push_back(static_cast<std::int16_t>(std::lround(x)));
    }
    return points;
}

quimbrel::Result<std::vector<std::size_t>> parse_channels(std::string_view text) {
    constexpr long long MAX_CHANNEL = 9999;
    std::set<std::size_t> channels;
    for (const std::string_view part : split(text, ',')) {
        const std::size_t dash = part.find('-', trimmed(part).empty() ? 0 : 1);
        const std::optional<long long> lo = whole_number(part.substr(0, dash));
        const std::optional<long long> hi =
            dash == std::string_view::npos ? lo : whole_number(part.substr(dash + 1));
        if (!lo || !hi || *lo < 0 || *hi < *lo || *hi > MAX_CHANNEL) {
            return std::unexpected(
                Error(fmt::format("\"{}\" is not a channel or a range of channels such as 0-7",
                                  base::utf8::shown(trimmed(part)))));
        }
        for (long long c = *lo; c <= *hi; ++c) {
            channels.insert(static_cast<std::size_t>(c));
        }
    }
    return std::vector<std::size_t>(channels.begin(), channels.end());
}

std::optional<double> parse_volts(std::string_view line) {
    std::string_view text = trimmed(line);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string shown_input(std::string_view line) {
    constexpr std::size_t MAX_SHOWN = 40;
    const bool cut = line.size() > MAX_SHOWN;
    std::string shown = base::utf8::shown(line.substr(0, MAX_SHOWN));
    if (cut) {
        shown += "...";
    }
    return shown;
}

nlohmann::ordered_json settings_json(const Options& options) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    const SweepSettings& s = options.sweep;
    if (!options.points_file.empty()) {
        j["points_file"] = options.points_file;
    } else {
        j["points"] = s.points;
        j["channels"] = s.channels;  // empty: the first 8 pairs; the sweep fills them in
        if (s.samples) {
            j["samples"] = *s.samples;
        } else {
            j["sem"] = s.sem_target;
            j["min_samples"] = s.min_samples;
            j["max_samples"] = s.max_samples;
        }
        if (s.rate_hz) {
            j["rate_hz"] = *s.rate_hz;
        }
        j["settle_window_s"] = std::chrono::duration<double>(s.settle_window).count();
        j["settle_timeout_s"] = std::chrono::duration<double>(s.settle_timeout).count();
        j["reference"] = s.reference;
        if (s.park) {
            j["park"] = *s.park;
        }
        j["history"] = options.history;
    }
    j["allow_unsettled"] = options.tolerances.allow_unsettled;
    j["out"] = options.out;
    return j;
}

std::string residual_svg_name(std::size_t channel) {
    return fmt::format("residuals-AI{:02}.svg", channel);
}

}  // namespace kmvcal
