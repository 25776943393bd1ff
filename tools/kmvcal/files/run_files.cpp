#include "tools/kmvcal/files/run_files.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "support/columns.h"
#include "ulvlibsh/value.h"

namespace kmvcal {
namespace {

using nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// points.csv

/// The columns of points.csv in the order points_csv writes them.
constexpr std::array<std::string_view, 17> COLUMNS = {"point",
                                                      "set_point",
                                                      "channel",
                                                      "count",
                                                      "mean",
                                                      "sd",
                                                      "sem",
                                                      "min",
                                                      "max",
                                                      "settle_s",
                                                      "settled",
                                                      "reference_volts",
                                                      "n_eff",
                                                      "u",
                                                      "tau_s",
                                                      "drifting",
                                                      "reference_resolution"};

/// The columns a row cannot do without; the others have defaults (settle_s 0, settled true, no
/// reference reading, n_eff the count, no u, no tau_s, drifting false, no reference resolution).
constexpr std::array<std::string_view, 9> REQUIRED = {
    "point", "set_point", "channel", "count", "mean", "sd", "sem", "min", "max"};

void append_number(std::string& out, double value) {
    fmt::format_to(std::back_inserter(out), "{:.17g}", value);
}

/// One record of a CSV text: its fields and the line it starts on (from 1).
struct Record {
    std::size_t line = 0;
    std::vector<std::string> fields;
};

/// True when `pos` is at a line end: "\n", "\r\n", or a "\r" that ends the text.
bool at_line_end(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) {
        return false;
    }
    return text[pos] == '\n' ||
           (text[pos] == '\r' && (pos + 1 == text.size() || text[pos + 1] == '\n'));
}

/// Moves `pos` past the line end it is at.
void skip_line_end(std::string_view text, std::size_t& pos) noexcept {
    if (text[pos] == '\r') {
        ++pos;
    }
    if (pos < text.size()) {
        ++pos;  // the '\n'
    }
}

/// Reads the quoted field that starts at `pos` (at its opening quote) up to its closing quote,
/// a doubled quote as one; counts the line ends inside it on `line`.
quimbrel::Result<std::string> quoted_field(std::string_view text, std::size_t& pos,
                                           std::size_t& line) {
    const std::size_t opened = line;
    std::string field;
    ++pos;
    while (true) {
        if (pos >= text.size()) {
            return std::unexpected(
                quimbrel::Error(fmt::format("line {}: a quoted field is not closed", opened)));
        }
        const char c = text[pos];
        if (c == '"') {
            if (pos + 1 < text.size() && text[pos + 1] == '"') {
                field += '"';
                pos += 2;
                continue;
            }
            ++pos;
            break;
        }
        if (c == '\n') {
            ++line;
        }
        field += c;
        ++pos;
    }
    if (pos < text.size() && text[pos] != ',' && !at_line_end(text, pos)) {
        return std::unexpected(
            quimbrel::Error(fmt::format("line {}: text after the closing quote of a field", line)));
    }
    return field;
}

/// Reads the unquoted field that starts at `pos`, up to the next comma or line end.
std::string plain_field(std::string_view text, std::size_t& pos) {
    const std::size_t end = std::min(text.find_first_of(",\n", pos), text.size());
    std::string field(text.substr(pos, end - pos));
    pos = end;
    if (!field.empty() && field.back() == '\r' && (pos == text.size() || text[pos] == '\n')) {
        field.pop_back();
    }
    return field;
}

/// Reads the record that starts at `pos` (not at a line end), and the line end after it.
quimbrel::Result<Record> record_at(std::string_view text, std::size_t& pos, std::size_t& line) {
    Record record{line, {}};
    while (true) {
        if (pos < text.size() && text[pos] == '"') {
            auto field = quoted_field(text, pos, line);
            if (!field) {
                return std::unexpected(field.error());
            }
            record.fields.push_back(std::move(*field));
        } else {
            record.fields.push_back(plain_field(text, pos));
        }
        if (pos < text.size() && text[pos] == ',') {
            ++pos;
            continue;
        }
        if (pos < text.size()) {
            skip_line_end(text, pos);
            ++line;
        }
        return record;
    }
}

/// The records of a CSV text, one at a time, so that a long text never lies in memory twice:
/// fields separated by commas, records by LF or CRLF, a field in double quotes may hold commas,
/// line ends and doubled quotes. Blank lines are skipped.
class Records {
  public:
    explicit Records(std::string_view text) : text_(text) {}

    /// The next record, or nothing at the end of the text.
    quimbrel::Result<std::optional<Record>> next() {
        while (pos_ < text_.size() && at_line_end(text_, pos_)) {
            skip_line_end(text_, pos_);
            ++line_;
        }
        if (pos_ >= text_.size()) {
            return std::optional<Record>();
        }
        auto record = record_at(text_, pos_, line_);
        if (!record) {
            return std::unexpected(record.error());
        }
        return std::optional<Record>(std::move(*record));
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

/// The reader of one row: turns its fields into values, or into the error of the first that
/// does not parse.
class RowReader {
  public:
    RowReader(const Record& record, const std::map<std::string, std::size_t, std::less<>>& columns)
        : record_(record), columns_(columns) {}

    /// The field of `name`, or nothing when the header has no such column.
    std::optional<std::string_view> field(std::string_view name) const {
        const auto found = columns_.find(name);
        if (found == columns_.end()) {
            return std::nullopt;
        }
        return std::string_view(record_.fields[found->second]);
    }

    quimbrel::Error error(std::string_view what) const {
        return quimbrel::Error(fmt::format("line {}: {}", record_.line, what));
    }

    /// The field of `name` as a message shows it: escaped, so that stray bytes and control
    /// characters of the file never reach the terminal as they are.
    std::string shown(std::string_view name) const { return base::utf8::shown(*field(name)); }

    quimbrel::Result<std::uint64_t> unsigned_integer(std::string_view name) const {
        const std::string_view text = *field(name);
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc::result_out_of_range) {
            return std::unexpected(error(fmt::format("{} \"{}\" is too large", name, shown(name))));
        }
        if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
            return std::unexpected(
                error(fmt::format("{} \"{}\" is not an unsigned integer", name, shown(name))));
        }
        return value;
    }

    quimbrel::Result<std::int16_t> set_point(std::string_view name) const {
        const std::string_view text = *field(name);
        const auto value = ulvlibsh::parse_raw_count(text);
        if (!value && value.error() == ulvlibsh::LibShIntegerError::out_of_range) {
            return std::unexpected(
                error(fmt::format("{} {} is outside -32768 to 32767", name, shown(name))));
        }
        if (!value) {
            return std::unexpected(
                error(fmt::format("{} \"{}\" is not an integer", name, shown(name))));
        }
        return *value;
    }

    /// The finite number `text` of the column `name`: a measured value is never NaN or
    /// infinite (from_chars would read "nan" and "inf").
    quimbrel::Result<double> number(std::string_view text, std::string_view name) const {
        if (text.empty()) {
            return std::unexpected(error(fmt::format("{} is empty", name)));
        }
        double value = 0.0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
            return std::unexpected(error(fmt::format("{} \"{}\" is out of the range of a double",
                                                     name, base::utf8::shown(text))));
        }
        if (ec != std::errc{} || end != text.data() + text.size()) {
            return std::unexpected(
                error(fmt::format("{} \"{}\" is not a number", name, base::utf8::shown(text))));
        }
        if (!std::isfinite(value)) {
            return std::unexpected(error(
                fmt::format("{} \"{}\" is not a finite number", name, base::utf8::shown(text))));
        }
        return value;
    }

    quimbrel::Result<double> number(std::string_view name) const {
        return number(*field(name), name);
    }

    quimbrel::Result<bool> boolean(std::string_view name) const {
        const std::string_view text = *field(name);
        if (text == "true") {
            return true;
        }
        if (text == "false") {
            return false;
        }
        return std::unexpected(
            error(fmt::format("{} \"{}\" is neither true nor false", name, shown(name))));
    }

  private:
    const Record& record_;
    const std::map<std::string, std::size_t, std::less<>>& columns_;
};

/// The whole numbers of a row: point, set_point, channel, count, in the order of the columns,
/// so that the first bad one is reported.
quimbrel::Result<> read_counts(const RowReader& row, ChannelPoint& point) {
    auto point_index = row.unsigned_integer("point");
    if (!point_index) {
        return std::unexpected(point_index.error());
    }
    point.point = static_cast<std::size_t>(*point_index);
    auto set_point = row.set_point("set_point");
    if (!set_point) {
        return std::unexpected(set_point.error());
    }
    point.set_point = *set_point;
    auto channel = row.unsigned_integer("channel");
    if (!channel) {
        return std::unexpected(channel.error());
    }
    point.channel = static_cast<std::size_t>(*channel);
    auto count = row.unsigned_integer("count");
    if (!count) {
        return std::unexpected(count.error());
    }
    if (*count == 0) {
        return std::unexpected(row.error("count 0: a point holds at least one sample"));
    }
    point.count = *count;
    return {};
}

/// The statistics of a row: mean, sd, sem, min, max.
quimbrel::Result<> read_statistics(const RowReader& row, ChannelPoint& point) {
    const std::array<std::pair<std::string_view, double*>, 5> numbers = {{{"mean", &point.mean},
                                                                          {"sd", &point.sd},
                                                                          {"sem", &point.sem},
                                                                          {"min", &point.min},
                                                                          {"max", &point.max}}};
    for (const auto& [name, target] : numbers) {
        auto value = row.number(name);
        if (!value) {
            return std::unexpected(value.error());
        }
        *target = *value;
    }
    // A spread is never negative; a negative sem would silently turn the fit unweighted.
    for (const auto& [name, value] : {std::pair{"sd", point.sd}, std::pair{"sem", point.sem}}) {
        if (value < 0.0) {
            return std::unexpected(
                row.error(fmt::format("{} {} is negative", name, row.shown(name))));
        }
    }
    return {};
}

/// A number of an optional column that may be empty: nothing for a missing column or an empty
/// field.
quimbrel::Result<std::optional<double>> optional_field(const RowReader& row,
                                                       std::string_view name) {
    const auto text = row.field(name);
    if (!text || text->empty()) {
        return std::optional<double>();
    }
    auto value = row.number(*text, name);
    if (!value) {
        return std::unexpected(value.error());
    }
    return std::optional<double>(*value);
}

/// The columns a row may lack: settle_s, settled, reference_volts.
quimbrel::Result<> read_settling_and_reference(const RowReader& row, ChannelPoint& point) {
    if (row.field("settle_s")) {
        auto settle = row.number("settle_s");
        if (!settle) {
            return std::unexpected(settle.error());
        }
        point.settle_s = *settle;
    }
    if (row.field("settled")) {
        auto settled = row.boolean("settled");
        if (!settled) {
            return std::unexpected(settled.error());
        }
        point.settled = *settled;
    }
    auto volts = optional_field(row, "reference_volts");
    if (!volts) {
        return std::unexpected(volts.error());
    }
    point.reference_volts = *volts;
    return {};
}

/// The columns of a point's uncertainty, which a file of an older kmvcal lacks: n_eff (the
/// count when it is missing or empty: white noise), u, tau_s, drifting. Read after the count and
/// `settled`, which they are checked against.
quimbrel::Result<> read_uncertainty(const RowReader& row, ChannelPoint& point) {
    auto n_eff = optional_field(row, "n_eff");
    if (!n_eff) {
        return std::unexpected(n_eff.error());
    }
    point.n_eff = n_eff->value_or(static_cast<double>(point.count));
    if (point.n_eff <= 0.0) {
        return std::unexpected(
            row.error(fmt::format("n_eff {} is not above 0", row.shown("n_eff"))));
    }
    // The count as a double, as the sweep computes n_eff from it: a count past 2^53 rounds
    // alike on both sides.
    if (point.n_eff > static_cast<double>(point.count)) {
        return std::unexpected(row.error(
            fmt::format("n_eff {} is above the count, {}: there are no more independent samples "
                        "than samples",
                        row.shown("n_eff"), point.count)));
    }
    auto u = optional_field(row, "u");
    if (!u) {
        return std::unexpected(u.error());
    }
    if (*u && **u <= 0.0) {
        return std::unexpected(row.error(fmt::format("u {} is not above 0", row.shown("u"))));
    }
    point.u = *u;
    auto tau = optional_field(row, "tau_s");
    if (!tau) {
        return std::unexpected(tau.error());
    }
    point.tau_s = *tau;
    if (row.field("drifting")) {
        auto drifting = row.boolean("drifting");
        if (!drifting) {
            return std::unexpected(drifting.error());
        }
        if (*drifting && point.settled) {
            return std::unexpected(
                row.error("drifting true on a point that settled: a drift is a point that did "
                          "not settle"));
        }
        point.drifting = *drifting;
    }
    return {};
}

/// The step of the typed reference reading, which a file of an older kmvcal lacks: above 0
/// when it is there.
quimbrel::Result<> read_reference_resolution(const RowReader& row, ChannelPoint& point) {
    auto resolution = optional_field(row, "reference_resolution");
    if (!resolution) {
        return std::unexpected(resolution.error());
    }
    if (*resolution && **resolution <= 0.0) {
        return std::unexpected(row.error(fmt::format("reference_resolution {} is not above 0",
                                                     row.shown("reference_resolution"))));
    }
    point.reference_resolution_volts = *resolution;
    return {};
}

quimbrel::Result<ChannelPoint> point_of(const RowReader& row) {
    ChannelPoint point;
    for (auto* read : {&read_counts, &read_statistics, &read_settling_and_reference,
                       &read_uncertainty, &read_reference_resolution}) {
        if (auto done = read(row, point); !done) {
            return std::unexpected(done.error());
        }
    }
    return point;
}

// ---------------------------------------------------------------------------------------------
// result.json and the history

/// A number that may be missing: null when it is.
ordered_json optional_number(const std::optional<double>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

/// The members of a reference fit (the output's or the input's own line).
ordered_json fit_json(const LineFit& fit) {
    ordered_json out = ordered_json::object();
    out["gain"] = fit.gain;
    out["gain_se"] = optional_number(fit.gain_se);
    out["offset"] = fit.offset;
    out["offset_se"] = optional_number(fit.offset_se);
    out["gain_error_ppm"] = ulvlibsh::gain_error_ppm(fit.gain);
    out["nonlinearity"] = fit.nonlinearity;
    out["scatter"] = optional_number(fit.scatter);
    return out;
}

/// A channel's hysteresis as result.json and the history keep it: {set_point, counts, u}.
ordered_json hysteresis_json(const Hysteresis& h) {
    return {{"set_point", h.set_point}, {"counts", h.counts}, {"u", h.u}};
}

/// A budget: {quantity, unit, components, combined, dof, k, expanded}; a dof of null is
/// infinite.
ordered_json budget_json(const Budget& budget) {
    ordered_json components = ordered_json::array();
    for (const BudgetComponent& c : budget.components) {
        components.push_back({{"name", c.name},
                              {"value", c.value},
                              {"unit", c.unit},
                              {"distribution", distribution_key(c.distribution)},
                              {"divisor", c.divisor},
                              {"sensitivity", c.sensitivity},
                              {"contribution", c.contribution},
                              {"dof", optional_number(c.dof)}});
    }
    return {{"quantity", budget.quantity},         {"unit", budget.unit},
            {"components", std::move(components)}, {"combined", budget.combined},
            {"dof", optional_number(budget.dof)},  {"k", budget.k},
            {"expanded", budget.expanded}};
}

/// A decision: {value, expanded, limit, verdict, tur, margin_percent}; tur null when U is 0.
ordered_json decision_json(const Decision& d) {
    return {{"value", d.value},
            {"expanded", d.expanded},
            {"limit", d.limit},
            {"verdict", verdict_key(d.verdict)},
            {"tur", optional_number(d.tur)},
            {"margin_percent", d.margin_percent}};
}

/// One line judged: its kind, verdict, the budgets and decisions of its gain error, offset and
/// nonlinearity, and every point's error with its budget and decision.
ordered_json judgement_json(const FitJudgement& j) {
    ordered_json points = ordered_json::array();
    for (const PointJudgement& p : j.points) {
        points.push_back({{"point", p.point},
                          {"set_point", p.set_point},
                          {"nominal", p.nominal},
                          {"reading", p.reading},
                          {"error", p.error},
                          {"budget", budget_json(p.budget)},
                          {"decision", decision_json(p.decision)}});
    }
    ordered_json out = ordered_json::object();
    out["kind"] = fit_kind_name(j.kind);
    out["verdict"] = verdict_key(j.verdict);
    out["gain_error"] = budget_json(j.gain_error);
    out["offset"] = budget_json(j.offset);
    out["nonlinearity"] = budget_json(j.nonlinearity);
    out["decisions"] = {{"gain_error", decision_json(j.gain_decision)},
                        {"offset", decision_json(j.offset_decision)},
                        {"nonlinearity", decision_json(j.nonlinearity_decision)}};
    out["points"] = std::move(points);
    return out;
}

/// A text that may be missing: null when it is.
ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

/// The reference instrument with its accuracy, in the members of its reference file (k null
/// for a data sheet).
ordered_json reference_json(const ReferenceInstrument& r) {
    ordered_json ranges = ordered_json::array();
    for (const AccuracyRange& range : r.accuracy.ranges) {
        ranges.push_back({{"range_volts", range.range_volts},
                          {"percent_of_reading", range.percent_of_reading},
                          {"percent_of_range", range.percent_of_range},
                          {"volts", range.volts},
                          {"resolution_volts", optional_number(range.resolution_volts)},
                          {"max_volts", optional_number(range.max_volts)}});
    }
    const bool certificate = r.accuracy.form == ReferenceAccuracy::Form::certificate;
    return {{"file", r.file},
            {"make", r.make},
            {"model", r.model},
            {"serial", r.serial},
            {"certificate", r.certificate},
            {"calibrated_on", r.calibrated_on},
            {"due_on", r.due_on},
            {"accuracy",
             {{"form", certificate ? "certificate" : "datasheet"},
              {"k", certificate ? ordered_json(r.accuracy.k) : ordered_json(nullptr)},
              {"ranges", std::move(ranges)}}}};
}

/// An earlier run a certificate names, as read_earlier_run took it.
ordered_json earlier_run_json(const EarlierRun& run) {
    ordered_json channels = ordered_json::array();
    for (const EarlierChannel& c : run.channels) {
        channels.push_back({{"channel", c.channel},
                            {"verdict", verdict_key(c.verdict)},
                            {"gain_error_ppm", optional_number(c.gain_error_ppm)},
                            {"gain_error_u_ppm", optional_number(c.gain_error_u_ppm)},
                            {"offset_counts", optional_number(c.offset_counts)},
                            {"offset_u_counts", optional_number(c.offset_u_counts)},
                            {"nonlinearity_counts", optional_number(c.nonlinearity_counts)},
                            {"nonlinearity_u_counts", optional_number(c.nonlinearity_u_counts)}});
    }
    return {
        {"folder", run.folder},
        {"run_id", optional_text(run.run_id)},
        {"certificate", optional_text(run.certificate)},
        {"device_serial", optional_text(run.device_serial)},
        {"started", run.started},
        {"finished", run.finished},
        {"decision_rule", run.rule ? ordered_json(rule_name(*run.rule)) : ordered_json(nullptr)},
        {"verdict", verdict_key(run.verdict)},
        {"channels", std::move(channels)}};
}

/// result.json's "identity": every member of Identity, null where it is not known.
ordered_json identity_json(const Identity& id) {
    ordered_json out = ordered_json::object();
    out["device_model"] = optional_text(id.device_model);
    out["firmware"] = id.firmware ? ordered_json(*id.firmware) : ordered_json(nullptr);
    out["device_serial"] = optional_text(id.device_serial);
    out["operator"] = optional_text(id.operator_name);
    out["customer"] = optional_text(id.customer);
    out["lab"] = id.lab ? ordered_json{{"name", id.lab->name},
                                       {"address", id.lab->address},
                                       {"accreditation", id.lab->accreditation}}
                        : ordered_json(nullptr);
    out["reference"] = id.reference ? reference_json(*id.reference) : ordered_json(nullptr);
    out["environment"] = {{"temperature_c", optional_number(id.temperature_c)},
                          {"humidity_percent", optional_number(id.humidity_percent)}};
    out["certificate"] = id.certificate;
    out["sequence"] = id.sequence ? ordered_json(*id.sequence) : ordered_json(nullptr);
    out["as_found"] = id.as_found ? earlier_run_json(*id.as_found) : ordered_json(nullptr);
    out["as_left_limit_factor"] = optional_number(id.as_left_limit_factor);
    out["recalculated_from"] =
        id.recalculated_from ? earlier_run_json(*id.recalculated_from) : ordered_json(nullptr);
    return out;
}

/// The settings of a run as result.json's "settings".
ordered_json settings_json(const RunSettings& settings) {
    ordered_json j = ordered_json::object();
    if (settings.points_file) {
        j["points_file"] = *settings.points_file;
    } else if (settings.sweep) {
        const SweepSettings& s = *settings.sweep;
        j["points"] = s.points;
        j["channels"] = s.channels;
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
        j["updown"] = s.updown;
        j["settle_timeout_s"] = std::chrono::duration<double>(s.settle_timeout).count();
        j["reference"] = s.reference;
        if (s.park) {
            j["park"] = *s.park;
        }
    }
    if (!settings.records.empty()) {
        j["records"] = settings.records;
    }
    j["allow_unsettled"] = settings.allow_unsettled;
    j["out"] = settings.out;
    return j;
}

/// The facts of a run beside its channels: version, source, times, table, rates, settings and
/// tolerances.
ordered_json run_json(const RunInfo& info, const Tolerances& tolerances) {
    ordered_json out = ordered_json::object();
    out["kmvcal"] = info.program_version;
    out["run_id"] = info.run_id;
    out["source"] = info.source;
    if (info.points_file) {
        out["points_file"] = *info.points_file;
    }
    out["started"] = info.started;
    out["finished"] = info.finished;
    if (info.region) {
        out["region"] = *info.region;
    }
    if (info.root) {
        out["root"] = *info.root;
    }
    if (info.driver_rate_hz) {
        out["driver_rate_hz"] = *info.driver_rate_hz;
    }
    if (info.sample_rate_hz) {
        out["sample_rate_hz"] = *info.sample_rate_hz;
    }
    out["settings"] = settings_json(info.settings);
    out["tolerances"] = {{"max_gain_error_ppm", tolerances.max_gain_error_ppm},
                         {"max_offset_counts", tolerances.max_offset_counts},
                         {"max_nonlinearity_counts", tolerances.max_nonlinearity_counts},
                         {"max_hysteresis_counts", tolerances.max_hysteresis_counts},
                         {"allow_unsettled", tolerances.allow_unsettled},
                         {"decision_rule", rule_name(tolerances.decision_rule)}};
    out["identity"] = identity_json(info.identity);
    out["decision_rule"] = rule_name(tolerances.decision_rule);
    return out;
}

/// A channel's points in result.json: set point, mean, sem, residual, settled, n_eff, u, tau_s,
/// drifting.
ordered_json channel_points_json(const ChannelResult& r, std::span<const ChannelPoint> points) {
    ordered_json out = ordered_json::array();
    std::size_t k = 0;
    for (const auto& p : points) {
        if (p.channel != r.channel) {
            continue;
        }
        // The JSON value itself, not an optional: with one, g++ 12 at -O2 (the Windows zip's
        // build) warns that its empty payload may be read.
        const ordered_json residual = k < r.loopback.residuals.size()
                                          ? ordered_json(r.loopback.residuals[k])
                                          : ordered_json(nullptr);
        out.push_back({{"set_point", p.set_point},
                       {"mean", p.mean},
                       {"sem", p.sem},
                       {"residual", residual},
                       {"settled", p.settled},
                       {"n_eff", p.n_eff},
                       {"u", optional_number(p.u)},
                       {"tau_s", optional_number(p.tau_s)},
                       {"drifting", p.drifting}});
        ++k;
    }
    return out;
}

/// One channel of result.json: its loopback fit and verdicts, its points, its reference fits.
ordered_json channel_json(const ChannelResult& r, std::span<const ChannelPoint> points) {
    ordered_json channel = ordered_json::object();
    channel["channel"] = r.channel;
    channel["pass"] = r.pass;
    channel["verdict"] = verdict_key(r.verdict);
    if (r.failure) {
        channel["failure"] = *r.failure;
    }
    channel["gain"] = r.loopback.gain;
    channel["gain_se"] = optional_number(r.loopback.gain_se);
    channel["gain_error_ppm"] = r.gain_error_ppm;
    channel["offset"] = r.loopback.offset;
    channel["offset_se"] = optional_number(r.loopback.offset_se);
    channel["offset_mv"] = r.offset_mv;
    channel["nonlinearity"] = r.loopback.nonlinearity;
    channel["noise"] = r.noise;
    channel["residual_sd"] = optional_number(r.loopback.residual_sd);
    channel["reduced_chi2"] = optional_number(r.loopback.reduced_chi2);
    channel["scatter"] = optional_number(r.loopback.scatter);
    channel["unsettled"] = r.unsettled;
    channel["drifting"] = r.drifting;
    channel["gain_ok"] = r.gain_ok;
    channel["offset_ok"] = r.offset_ok;
    channel["linear_ok"] = r.linear_ok;
    channel["settled_ok"] = r.settled_ok;
    channel["hysteresis"] = r.hysteresis ? hysteresis_json(*r.hysteresis) : ordered_json(nullptr);
    channel["hysteresis_ok"] = r.hysteresis_ok;
    channel["hysteresis_decision"] =
        r.hysteresis_decision ? decision_json(*r.hysteresis_decision) : ordered_json(nullptr);
    if (!fitted(r)) {
        for (const char* member :
             {"gain", "gain_se", "gain_error_ppm", "offset", "offset_se", "offset_mv",
              "nonlinearity", "residual_sd", "reduced_chi2", "scatter"}) {
            channel[member] = nullptr;  // no line was fitted: no numbers of it
        }
    }
    channel["points"] = channel_points_json(r, points);
    if (r.output) {
        channel["output"] = fit_json(*r.output);
    }
    if (r.input) {
        channel["input"] = fit_json(*r.input);
    }
    ordered_json judgements = ordered_json::array();
    for (const FitJudgement& j : r.judgements) {
        judgements.push_back(judgement_json(j));
    }
    channel["judgements"] = std::move(judgements);
    return channel;
}

/// The number of `member` of a history line: a JSON number, or null for one that was not finite
/// when written (nlohmann writes null for NaN and infinities).
std::optional<double> history_number(const nlohmann::json& object, const char* member) {
    const auto found = object.find(member);
    if (found == object.end()) {
        return std::nullopt;
    }
    if (found->is_null()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (!found->is_number()) {
        return std::nullopt;
    }
    return found->get<double>();
}

std::optional<std::string> history_string(const nlohmann::json& object, const char* member) {
    const auto found = object.find(member);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<bool> history_bool(const nlohmann::json& object, const char* member) {
    const auto found = object.find(member);
    if (found == object.end() || !found->is_boolean()) {
        return std::nullopt;
    }
    return found->get<bool>();
}

/// One history line as a run, or nothing when it is not one.
std::optional<HistoryRun> history_run_of(std::string_view line) {
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    HistoryRun run;
    const auto finished = history_string(parsed, "finished");
    const auto source = history_string(parsed, "source");
    const auto folder = history_string(parsed, "folder");
    const auto pass = history_bool(parsed, "pass");
    const auto channels = parsed.find("channels");
    if (!finished || !source || !folder || !pass || channels == parsed.end() ||
        !channels->is_array()) {
        return std::nullopt;
    }
    run.finished = *finished;
    run.source = *source;
    run.folder = *folder;
    run.pass = *pass;
    if (const auto device = parsed.find("device"); device != parsed.end() && device->is_object()) {
        run.device_serial = history_string(*device, "serial");
    }
    run.certificate = history_string(parsed, "certificate");
    if (const auto sequence = parsed.find("sequence");
        sequence != parsed.end() && sequence->is_number_unsigned() &&
        sequence->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        run.sequence = sequence->get<std::uint32_t>();
    }
    for (const auto& entry : *channels) {
        if (!entry.is_object()) {
            return std::nullopt;
        }
        const auto index = entry.find("channel");
        const auto gain = history_number(entry, "gain");
        const auto offset = history_number(entry, "offset");
        const auto gain_error = history_number(entry, "gain_error_ppm");
        const auto nonlinearity = history_number(entry, "nonlinearity");
        const auto noise = history_number(entry, "noise");
        const auto channel_pass = history_bool(entry, "pass");
        if (index == entry.end() || !index->is_number_unsigned() || !gain || !offset ||
            !gain_error || !nonlinearity || !noise || !channel_pass) {
            return std::nullopt;
        }
        run.channels.push_back({index->get<std::size_t>(), *gain, *offset, *gain_error,
                                *nonlinearity, *noise, *channel_pass});
    }
    return run;
}

/// The runs of a history, one row per run and channel.
std::string runs_table(const History& history) {
    using support::Align;
    const std::vector<Align> aligns = {Align::left,  Align::right, Align::right, Align::right,
                                       Align::right, Align::right, Align::left,  Align::left};
    std::vector<std::vector<std::string>> rows = {{"finished", "channel", "gain error ppm",
                                                   "offset counts", "nonlinearity", "noise",
                                                   "result", "folder"}};
    for (const auto& run : history.runs) {
        const std::string finished = base::utf8::shown(run.finished);
        const std::string folder = base::utf8::shown(run.folder);
        if (run.channels.empty()) {
            rows.push_back({finished, "-", "-", "-", "-", "-", run.pass ? "PASS" : "FAIL", folder});
        }
        for (const auto& c : run.channels) {
            rows.push_back(
                {finished, fmt::format("{}", c.channel), ulvlibsh::fixed_text(c.gain_error_ppm, 1),
                 ulvlibsh::fixed_text(c.offset, 2), ulvlibsh::fixed_text(c.nonlinearity, 2),
                 ulvlibsh::fixed_text(c.noise, 2), c.pass ? "PASS" : "FAIL", folder});
        }
    }
    for (auto& row : rows) {
        if (row.back().empty()) {
            row.pop_back();  // no blanks at the end of a line without a folder
        }
    }
    return support::lay_out_columns(rows, aligns, true);
}

/// A channel's entries in the runs that carry it, in the order of the history.
using Carriers = std::vector<std::pair<const HistoryRun*, const HistoryRun::Channel*>>;

/// Per channel, the runs that carry it (its first entry in a run that lists it twice).
std::map<std::size_t, Carriers> carriers_of(const History& history) {
    std::map<std::size_t, Carriers> carriers;
    for (const auto& run : history.runs) {
        for (const auto& c : run.channels) {
            auto& list = carriers[c.channel];
            if (list.empty() || list.back().first != &run) {
                list.emplace_back(&run, &c);
            }
        }
    }
    return carriers;
}

/// A channel's drift rows: from its first run to its last and from the last but one to the
/// last; one row of dashes when only one run carries it.
void add_drift_rows(std::vector<std::vector<std::string>>& drift, std::size_t channel,
                    const Carriers& list) {
    if (list.empty()) {
        return;
    }
    const HistoryRun* const last_run = list.back().first;
    const HistoryRun::Channel* const last = list.back().second;
    const auto row = [&](std::string_view label, std::size_t from, std::size_t runs) {
        const HistoryRun* const from_run = list[from].first;
        const HistoryRun::Channel* const first = list[from].second;
        drift.push_back(
            {fmt::format("{}", channel), std::string(label), fmt::format("{}", runs),
             ulvlibsh::fixed_text(last->gain_error_ppm - first->gain_error_ppm, 1, true),
             ulvlibsh::fixed_text(last->offset - first->offset, 2, true),
             base::utf8::shown(from_run->finished)});
    };
    if (list.size() == 1) {
        drift.push_back({fmt::format("{}", channel), "first to last", "1", "-", "-",
                         base::utf8::shown(last_run->finished)});
        return;
    }
    row("first to last", 0, list.size());
    row("previous to last", list.size() - 2, 2);
}

/// The drift of every channel to its last run, after a blank line; empty without channels.
std::string drift_table(const History& history) {
    const std::map<std::size_t, Carriers> carriers = carriers_of(history);
    if (carriers.empty()) {
        return {};
    }
    using support::Align;
    const std::vector<Align> aligns = {Align::right, Align::left,  Align::right,
                                       Align::right, Align::right, Align::left};
    std::vector<std::vector<std::string>> drift = {
        {"channel", "drift", "runs", "gain error ppm", "offset counts", "since"}};
    for (const auto& [channel, list] : carriers) {
        add_drift_rows(drift, channel, list);
    }
    return "\ndrift to each channel's last run\n" + support::lay_out_columns(drift, aligns, true);
}

}  // namespace

std::string points_csv_header() {
    std::string out;
    for (std::size_t k = 0; k < COLUMNS.size(); ++k) {
        if (k > 0) {
            out += ',';
        }
        out += COLUMNS[k];
    }
    out += '\n';
    return out;
}

std::string points_csv(std::span<const ChannelPoint> points) {
    return points_csv_header() + points_csv_rows(points);
}

std::string points_csv_rows(std::span<const ChannelPoint> points) {
    std::string out;
    for (const auto& p : points) {
        fmt::format_to(std::back_inserter(out), "{},{},{},{}", p.point, p.set_point, p.channel,
                       p.count);
        for (const double value : {p.mean, p.sd, p.sem, p.min, p.max, p.settle_s}) {
            out += ',';
            append_number(out, value);
        }
        out += p.settled ? ",true," : ",false,";
        if (p.reference_volts) {
            append_number(out, *p.reference_volts);
        }
        out += ',';
        // A point whose effective samples were never stated (0, as a ChannelPoint starts) is
        // written without them, so that the file still reads back: as white noise.
        if (p.n_eff > 0.0) {
            append_number(out, p.n_eff);
        }
        for (const auto& value : {p.u, p.tau_s}) {
            out += ',';
            if (value) {
                append_number(out, *value);
            }
        }
        out += p.drifting ? ",true," : ",false,";
        if (p.reference_resolution_volts) {
            append_number(out, *p.reference_resolution_volts);
        }
        out += '\n';
    }
    return out;
}

quimbrel::Result<std::vector<ChannelPoint>> parse_points_csv(std::string_view text,
                                                             std::size_t max_rows) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);  // a byte order mark, as a spreadsheet may write
    }
    Records records(text);
    auto first = records.next();
    if (!first) {
        return std::unexpected(first.error());
    }
    if (!*first) {
        return std::unexpected(quimbrel::Error("the text is empty: no header row"));
    }
    const Record header = std::move(**first);
    std::map<std::string, std::size_t, std::less<>> columns;
    for (std::size_t k = 0; k < header.fields.size(); ++k) {
        // Columns of other names (a note, the empty ones a spreadsheet adds) are not read, so
        // only a column of points.csv's own may not appear twice.
        const bool known = std::ranges::find(COLUMNS, header.fields[k]) != COLUMNS.end();
        if (!columns.emplace(header.fields[k], k).second && known) {
            return std::unexpected(quimbrel::Error(fmt::format(
                "line {}: the column \"{}\" appears twice", header.line, header.fields[k])));
        }
    }
    for (const auto name : REQUIRED) {
        if (!columns.contains(name)) {
            return std::unexpected(quimbrel::Error(
                fmt::format("line {}: the header has no column \"{}\"", header.line, name)));
        }
    }
    std::vector<ChannelPoint> points;
    while (true) {
        auto next = records.next();
        if (!next) {
            return std::unexpected(next.error());
        }
        if (!*next) {
            break;
        }
        const Record& record = **next;
        if (points.size() == max_rows) {
            return std::unexpected(quimbrel::Error(
                fmt::format("line {}: more than {} rows of points, the most kmvcal fit reads "
                            "(a sweep never writes more)",
                            record.line, max_rows)));
        }
        if (record.fields.size() != header.fields.size()) {
            return std::unexpected(
                quimbrel::Error(fmt::format("line {}: {} fields, the header has {}", record.line,
                                            record.fields.size(), header.fields.size())));
        }
        auto point = point_of(RowReader(record, columns));
        if (!point) {
            return std::unexpected(point.error());
        }
        points.push_back(*point);
    }
    if (points.empty()) {
        return std::unexpected(
            quimbrel::Error(fmt::format("line {}: the header has no rows of points after it: "
                                        "nothing to fit",
                                        header.line)));
    }
    return points;
}

std::uintmax_t rows_of_run(std::size_t written_set_points, std::size_t channels) noexcept {
    return static_cast<std::uintmax_t>(written_set_points) * channels;
}

std::vector<std::pair<std::string, std::string>> settings_facts(const RunSettings& settings) {
    std::vector<std::pair<std::string, std::string>> facts;
    const ordered_json json = settings_json(settings);
    for (const auto& [key, value] : json.items()) {
        facts.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
    }
    return facts;
}

std::string result_json(const RunInfo& info, std::span<const ChannelPoint> points,
                        std::span<const ChannelResult> results, const Tolerances& tolerances) {
    ordered_json out = run_json(info, tolerances);
    out["verdict"] = verdict_key(overall_verdict(results));
    out["pass"] = all_pass(results);
    ordered_json channels = ordered_json::array();
    for (const auto& r : results) {
        channels.push_back(channel_json(r, points));
    }
    out["channels"] = std::move(channels);
    return out.dump(2) + "\n";
}

std::string history_line(const RunInfo& info, std::string_view folder,
                         std::span<const ChannelResult> results,
                         std::optional<DecisionRule> decision_rule) {
    ordered_json line = ordered_json::object();
    line["started"] = info.started;
    line["finished"] = info.finished;
    line["source"] = info.source;
    line["folder"] = folder;
    line["pass"] = all_pass(results);
    const Identity& id = info.identity;
    line["device"] = {
        {"model", optional_text(id.device_model)},
        {"firmware", id.firmware ? ordered_json(*id.firmware) : ordered_json(nullptr)},
        {"serial", optional_text(id.device_serial)}};
    line["certificate"] =
        id.certificate.empty() ? ordered_json(nullptr) : ordered_json(id.certificate);
    line["sequence"] = id.sequence ? ordered_json(*id.sequence) : ordered_json(nullptr);
    line["operator"] = optional_text(id.operator_name);
    line["reference"] = id.reference ? ordered_json{{"serial", id.reference->serial},
                                                    {"certificate", id.reference->certificate},
                                                    {"due_on", id.reference->due_on}}
                                     : ordered_json(nullptr);
    line["decision_rule"] =
        decision_rule ? ordered_json(rule_name(*decision_rule)) : ordered_json(nullptr);
    line["verdict"] = verdict_key(overall_verdict(results));
    line["as_found"] =
        id.as_found ? optional_text(id.as_found->certificate) : ordered_json(nullptr);
    line["recalculated_from"] =
        id.recalculated_from ? ordered_json(id.recalculated_from->folder) : ordered_json(nullptr);
    ordered_json channels = ordered_json::array();
    for (const auto& r : results) {
        if (!fitted(r)) {
            continue;  // no line to follow from run to run
        }
        ordered_json channel = {{"channel", r.channel},
                                {"gain", r.loopback.gain},
                                {"gain_se", optional_number(r.loopback.gain_se)},
                                {"offset", r.loopback.offset},
                                {"offset_se", optional_number(r.loopback.offset_se)},
                                {"gain_error_ppm", r.gain_error_ppm},
                                {"nonlinearity", r.loopback.nonlinearity},
                                {"noise", r.noise}};
        // Only when there are: a line of a run without them reads as the lines before them.
        if (r.loopback.scatter) {
            channel["scatter"] = *r.loopback.scatter;
        }
        if (r.hysteresis) {
            channel["hysteresis"] = hysteresis_json(*r.hysteresis);
        }
        channel["pass"] = r.pass;
        channel["verdict"] = verdict_key(r.verdict);
        const auto loopback =
            std::ranges::find(r.judgements, FitKind::loopback, &FitJudgement::kind);
        if (loopback != r.judgements.end()) {
            channel["gain_error_U_ppm"] = loopback->gain_decision.expanded;
            channel["offset_U"] = loopback->offset_decision.expanded;
            channel["nonlinearity_U"] = loopback->nonlinearity_decision.expanded;
        }
        channels.push_back(std::move(channel));
    }
    line["channels"] = std::move(channels);
    // A folder name that is not UTF-8 is kept readable rather than refused.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

History parse_history(std::string_view text) {
    History history;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            continue;
        }
        if (auto run = history_run_of(line)) {
            history.runs.push_back(std::move(*run));
        } else {
            ++history.skipped;
        }
    }
    return history;
}

std::string history_text(const History& history) {
    std::string out;
    if (history.runs.empty()) {
        out += "no runs recorded in the history\n";
    } else {
        out += runs_table(history);
        out += drift_table(history);
    }
    if (history.skipped > 0) {
        out += history.skipped == 1
                   ? "1 line of the history was skipped: it is not a run\n"
                   : fmt::format("{} lines of the history were skipped: they are not runs\n",
                                 history.skipped);
    }
    return out;
}

}  // namespace kmvcal
