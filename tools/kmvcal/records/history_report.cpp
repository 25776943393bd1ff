/*
 * Turns stored runs, devices and reference instruments into aligned tables, JSON and CSV. The
 * public functions at the end take records that were already queried and return whole strings;
 * they write no files and keep no state between calls. history_text joins runs_table and
 * drift_table, the two JSON functions share run_json and end in dumped, and export_csv builds its
 * rows with append_row. The tables escape free texts such as serials and folders, while JSON and
 * CSV carry them under their own quoting. The order of the runs passed in matters, since drift is
 * measured towards the last one.
 */
#include "tools/kmvcal/records/history_report.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "support/columns.h"
#include "tools/kmvcal/files/identity_files.h"
#include "tools/kmvcal/model/decision.h"
#include "ulvlibsh/value.h"

namespace kmvcal {
namespace {

using nlohmann::ordered_json;

/// How far ahead a due date is announced: "due in N days".
constexpr int DUE_SOON_DAYS = 31;

// ---------------------------------------------------------------------------------------------
// The texts of the tables

/// A UTC stamp as the tables show it: to the second ("2026-12-23T21:55:04Z"), escaped. A text
/// that is no stamp with a fraction is shown whole.
std::string stamp_shown(std::string_view stamp) {
    constexpr std::size_t seconds_end = 19;  // "YYYY-MM-DDTHH:MM:SS"
    // The size must exceed 21, so that at least one character stands between the point and the Z:
    // "2026-12-23T21:55:04.1Z" has 22. With ".123Z" at the end the size is 24, and the fraction is
    // the 24 - 19 - 2 = 3 characters from index 20.
    if (stamp.size() > seconds_end + 2 && stamp[seconds_end] == '.' && stamp.back() == 'Z') {
        const std::string_view fraction =
            stamp.substr(seconds_end + 1, stamp.size() - seconds_end - 2);
        // std::isdigit is undefined for negative values other than EOF, which a plain char outside
        // ASCII can have, hence the cast.
        if (std::ranges::all_of(
                fraction, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            // The fraction is cut, not rounded: "21:55:04.999Z" is shown as "21:55:04Z".
            return base::utf8::shown(stamp.substr(0, seconds_end)) + "Z";
        }
    }
    return base::utf8::shown(stamp);
}

/// A run's source as the table names it: a fit of saved points is a refit.
std::string source_shown(std::string_view source) {
    return source == "fit" ? std::string("refit") : base::utf8::shown(source);
}

/// An optional text escaped, "-" without one.
std::string text_or_dash(const std::optional<std::string>& text) {
    return text ? base::utf8::shown(*text) : std::string("-");
}

/// A verdict key as the tool prints verdicts, in capitals; a key it does not know (a run
/// stored before verdicts) by `pass`.
std::string verdict_shown(std::string_view key, bool pass) {
    // A known key decides alone; `pass` is not looked at then, even if the two disagree.
    if (const auto verdict = verdict_of_key(key)) {
        return std::string(verdict_text(*verdict));
    }
    return pass ? "PASS" : "FAIL";
}

/// A number with `decimals` decimals, "-" without one.
std::string number_or_dash(const std::optional<double>& value, int decimals) {
    return value ? ulvlibsh::fixed_text(*value, decimals) : std::string("-");
}

/// A number and its U, "100.0 ± 2.5", alike in decimals; the number alone without its U.
std::string with_u(const std::optional<double>& value, const std::optional<double>& u,
                   int decimals) {
    // Without the value its U is dropped too, as an uncertainty alone would read like a result.
    if (!value) {
        return "-";
    }
    if (!u) {
        return ulvlibsh::fixed_text(*value, decimals);
    }
    return ulvlibsh::fixed_text(*value, decimals) + " \u00B1 " + ulvlibsh::fixed_text(*u, decimals);
}

/// Drops the last cell of each row when it is empty: no blanks at the end of a line.
void drop_empty_last(std::vector<std::vector<std::string>>& rows) {
    // Takes at most one cell from a row. In runs_table the last cell is the folder, so a run with
    // an empty folder leaves ten cells against eleven alignments, and the layout has to accept
    // such short rows.
    for (auto& row : rows) {
        if (!row.empty() && row.back().empty()) {
            row.pop_back();
        }
    }
}

/// The runs, one row per run and channel (a run without channels one row of dashes).
std::string runs_table(std::span<const StoredRun> runs) {
    using support::Align;
    // Alignments, headings and the two kinds of row below must agree in number and order, eleven
    // of each; a new column goes into all four places.
    const std::vector<Align> aligns = {Align::left,  Align::left,  Align::left,  Align::left,
                                       Align::right, Align::right, Align::right, Align::right,
                                       Align::right, Align::left,  Align::left};
    std::vector<std::vector<std::string>> rows = {{"started", "source", "device", "certificate",
                                                   "channel", "gain error ppm", "offset counts",
                                                   "nonlinearity", "noise", "verdict", "folder"}};
    for (const auto& run : runs) {
        const std::string started = stamp_shown(run.started);
        const std::string source = source_shown(run.source);
        const std::string device = text_or_dash(run.device_serial);
        const std::string certificate = text_or_dash(run.certificate);
        const std::string folder = base::utf8::shown(run.folder);
        // The loop below adds nothing for such a run, so without this row it would be missing from
        // the table. With no channel to take a verdict from, the row shows the verdict of the run.
        if (run.channels.empty()) {
            rows.push_back({started, source, device, certificate, "-", "-", "-", "-", "-",
                            verdict_shown(run.verdict, run.pass), folder});
        }
        for (const auto& c : run.channels) {
            rows.push_back({started, source, device, certificate, fmt::format("{}", c.channel),
                            with_u(c.gain_error_ppm, c.gain_error_u_ppm, 1),
                            with_u(c.offset, c.offset_u, 2), number_or_dash(c.nonlinearity, 2),
                            number_or_dash(c.noise, 2), verdict_shown(c.verdict, c.pass), folder});
        }
    }
    drop_empty_last(rows);
    return support::lay_out_columns(rows, aligns, true);
}

/// A channel's entries in the sweeps that carry it with its gain error and offset, in the order
/// of the runs.
using Carriers = std::vector<std::pair<const StoredRun*, const StoredChannel*>>;

/// Per device serial (empty: the runs without one) and channel, the sweeps that carry the
/// channel (its first entry in a run that lists it twice). Refits are left out: they measure
/// nothing new.
std::map<std::optional<std::string>, std::map<std::size_t, Carriers>> carriers_of(
    std::span<const StoredRun> runs) {
    // The lists point into `runs`, so its elements must stay in place while the result is used.
    // Runs without a serial share the nullopt key and are followed as if they were one device; the
    // map sorts that key before the serials.
    std::map<std::optional<std::string>, std::map<std::size_t, Carriers>> carriers;
    for (const auto& run : runs) {
        if (run.source != "sweep") {
            continue;
        }
        for (const auto& c : run.channels) {
            // This check is what lets drift_table dereference both values without testing them
            // again.
            if (!c.gain_error_ppm || !c.offset) {
                continue;  // not fitted: no line to follow
            }
            auto& list = carriers[run.device_serial][c.channel];
            // The entries of a run are visited one after another, so comparing with the run added
            // last is enough to spot a repeated channel. Addresses are compared, so two runs with
            // equal contents still count as two. The entry kept is the first one that has both
            // values.
            if (list.empty() || list.back().first != &run) {
                list.emplace_back(&run, &c);
            }
        }
    }
    return carriers;
}

/// The drift of each device's channels carried by two sweeps or more, after a blank line; empty
/// without any.
std::string drift_table(std::span<const StoredRun> runs) {
    using support::Align;
    const std::vector<Align> aligns = {Align::left,  Align::right, Align::left, Align::right,
                                       Align::right, Align::right, Align::left};
    std::vector<std::vector<std::string>> rows = {
        {"device", "channel", "drift", "sweeps", "gain error ppm", "offset counts", "since"}};
    for (const auto& [serial, channels] : carriers_of(runs)) {
        const std::string device = text_or_dash(serial);
        for (const auto& [channel, list] : channels) {
            // One sweep has nothing to be compared with. The check also keeps list.size() - 2
            // below from wrapping around.
            if (list.size() < 2) {
                continue;
            }
            const StoredChannel& last = *list.back().second;
            // Adds a row with the change from sweep `from` to the last one, last minus first, so a
            // positive number means the value has risen. With gain errors of 10.0, 12.0 and 15.0
            // ppm, "first to last" gives 5.0 over 3 sweeps and "previous to last" 3.0 over 2. The
            // last column is the start of the sweep compared from.
            const auto row = [&](std::string_view label, std::size_t from, std::size_t sweeps) {
                const StoredChannel& first = *list[from].second;
                rows.push_back(
                    {device, fmt::format("{}", channel), std::string(label),
                     fmt::format("{}", sweeps),
                     ulvlibsh::fixed_text(*last.gain_error_ppm - *first.gain_error_ppm, 1, true),
                     ulvlibsh::fixed_text(*last.offset - *first.offset, 2, true),
                     stamp_shown(list[from].first->started)});
            };
            // With exactly two sweeps this row and the next compare the same pair and show the
            // same changes.
            row("first to last", 0, list.size());
            row("previous to last", list.size() - 2, 2);
        }
    }
    // Just the heading row: no channel had two sweeps, so the caption is left out with the table.
    if (rows.size() == 1) {
        return {};
    }
    return "\ndrift of each device's channels to their last sweep (refits left out)\n" +
           support::lay_out_columns(rows, aligns, true);
}

// ---------------------------------------------------------------------------------------------
// Dates

std::string date_text(std::chrono::year_month_day date) {
    // The casts turn the chrono parts into plain integers, so that the widths and zero padding
    // apply: March 5 becomes "03-05".
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

/// `date` plus `months`, the day clamped to the end of a shorter month (January 31 + 1 month:
/// February 28, or 29).
std::chrono::year_month_day plus_months(std::chrono::year_month_day date, int months) {
    // Adding months carries into the year but leaves the day as it was, so the result may be no
    // real date. August 31, 2026 plus 6 months is February 31, 2027; ok() is false and the last
    // day of that month, February 28, is returned.
    const std::chrono::year_month_day moved = date + std::chrono::months(months);
    if (moved.ok()) {
        return moved;
    }
    return std::chrono::year_month_day_last(moved.year(),
                                            std::chrono::month_day_last(moved.month()));
}

/// The state of something due on `due` (the last day it may be used) on `today`.
std::string due_state(std::chrono::year_month_day due, std::chrono::year_month_day today) {
    // Both dates become day counts, so month lengths and leap years are accounted for. Due on
    // 2027-01-01, a date of 2026-12-01 gives 31 days and "due in 31 days", while 2026-11-30 gives
    // 32 and "in date". A negative count means the last day of use has passed.
    const auto days = (std::chrono::sys_days(due) - std::chrono::sys_days(today)).count();
    if (days < 0) {
        return "overdue since " + date_text(due);
    }
    if (days == 0) {
        return "due today";
    }
    if (days == 1) {
        return "due in 1 day";
    }
    if (days <= DUE_SOON_DAYS) {
        return fmt::format("due in {} days", days);
    }
    return "in date";
}

// ---------------------------------------------------------------------------------------------
// JSON

template <typename T>
ordered_json or_null(const std::optional<T>& value) {
    // An absent value becomes an explicit null, so a reader finds the member whether or not it was
    // recorded.
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The members are the same for each channel and keep the order written here, as ordered_json does
// not sort them. An empty verdict is written as null, so that it cannot be taken for a verdict
// key.
ordered_json channel_json(const StoredChannel& c) {
    return {{"channel", c.channel},
            {"pass", c.pass},
            {"verdict", c.verdict.empty() ? ordered_json(nullptr) : ordered_json(c.verdict)},
            {"gain", or_null(c.gain)},
            {"gain_se", or_null(c.gain_se)},
            {"offset", or_null(c.offset)},
            {"offset_se", or_null(c.offset_se)},
            {"gain_error_ppm", or_null(c.gain_error_ppm)},
            {"nonlinearity", or_null(c.nonlinearity)},
            {"noise", or_null(c.noise)},
            {"scatter", or_null(c.scatter)},
            {"gain_error_u_ppm", or_null(c.gain_error_u_ppm)},
            {"offset_u", or_null(c.offset_u)},
            {"nonlinearity_u", or_null(c.nonlinearity_u)},
            {"hysteresis_counts", or_null(c.hysteresis_counts)},
            {"hysteresis_u", or_null(c.hysteresis_u)},
            {"hysteresis_set_point", or_null(c.hysteresis_set_point)}};
}

/// A run's members, but its points and document.
ordered_json run_json(const StoredRun& run) {
    // Shared by history_json and export_json, so a member added here appears in both. The id is
    // null when it is empty, which is how a run without one is stored.
    ordered_json out = ordered_json::object();
    out["run_id"] = run.run_id.empty() ? ordered_json(nullptr) : ordered_json(run.run_id);
    out["started"] = run.started;
    out["finished"] = run.finished;
    out["source"] = run.source;
    out["folder"] = run.folder;
    out["pass"] = run.pass;
    out["verdict"] = run.verdict;
    out["decision_rule"] = or_null(run.decision_rule);
    // An object even when its three members are null, unlike "reference" below.
    out["device"] = {{"model", or_null(run.device_model)},
                     {"firmware", or_null(run.firmware)},
                     {"serial", or_null(run.device_serial)}};
    out["certificate"] = or_null(run.certificate);
    out["sequence"] = or_null(run.sequence);
    out["operator"] = or_null(run.operator_name);
    // One known detail is enough for the object, with null for the others; null in its place means
    // that nothing about the reference was recorded.
    out["reference"] = run.reference_serial || run.reference_certificate || run.reference_due_on
                           ? ordered_json{{"serial", or_null(run.reference_serial)},
                                          {"certificate", or_null(run.reference_certificate)},
                                          {"due_on", or_null(run.reference_due_on)}}
                           : ordered_json(nullptr);
    out["as_found"] = or_null(run.as_found_certificate);
    out["recalculated_from"] = or_null(run.recalculated_from);
    out["refit_of"] = or_null(run.refit_of);
    out["program_version"] = or_null(run.program_version);
    out["bench"] = or_null(run.bench);
    ordered_json channels = ordered_json::array();
    for (const auto& c : run.channels) {
        channels.push_back(channel_json(c));
    }
    // Set last, so the points and document that export_json adds come after it in the output.
    out["channels"] = std::move(channels);
    return out;
}

/// A point with the names of points.csv's columns; n_eff null when it was never stated (not
/// above 0), as points.csv leaves it empty.
ordered_json point_json(const ChannelPoint& p) {
    // The test n_eff > 0.0 is false for NaN as well, so that also becomes null.
    return {{"point", p.point},
            {"set_point", p.set_point},
            {"channel", p.channel},
            {"count", p.count},
            {"mean", p.mean},
            {"sd", p.sd},
            {"sem", p.sem},
            {"min", p.min},
            {"max", p.max},
            {"settle_s", p.settle_s},
            {"settled", p.settled},
            {"reference_volts", or_null(p.reference_volts)},
            {"n_eff", p.n_eff > 0.0 ? ordered_json(p.n_eff) : ordered_json(nullptr)},
            {"u", or_null(p.u)},
            {"tau_s", or_null(p.tau_s)},
            {"drifting", p.drifting},
            {"reference_resolution", or_null(p.reference_resolution_volts)}};
}

/// Indented, a text that is not UTF-8 kept readable rather than refused, ending in a newline.
std::string dumped(const ordered_json& json) {
    // The default error handler would throw on a byte sequence that is not UTF-8, and one bad
    // folder name would then cost the whole output; replace puts U+FFFD there instead. Other
    // non-ASCII characters stay as they are, because escaping to ASCII is off. A NaN or an
    // infinity is written as null, since JSON has no number for it.
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// ---------------------------------------------------------------------------------------------
// CSV

/// A field as RFC 4180 has it: quoted when it holds a comma, a quote or a line end, its quotes
/// doubled.
void append_field(std::string& out, std::string_view field) {
    // Without one of these characters the field goes out as it is, an empty one as nothing.
    // Otherwise it is wrapped and its quotes are doubled: 5" rack, left becomes "5"" rack, left".
    // Line ends inside stay as they are, so a record can span several lines of the file.
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (const char c : field) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

/// A double as its shortest text that reads back the same.
std::string number_field(const std::optional<double>& value) {
    // An absent number leaves the field empty, so it cannot be mistaken for a measured 0.
    return value ? fmt::format("{}", *value) : std::string();
}

// An absent text and an empty one both become an empty field; the JSON export keeps them apart.
std::string text_field(const std::optional<std::string>& text) {
    return text.value_or("");
}

// Commas go between fields and not after the last, so empty fields at the end still show as commas
// and the column count holds.
void append_row(std::string& out, const std::vector<std::string>& fields) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k > 0) {
            out += ',';
        }
        append_field(out, fields[k]);
    }
    out += '\n';
}

// The 13 columns up to run_verdict are those of `head` in export_csv, the 14 from channel on those
// of its channel fields. The names are not tied to the values by the code, so a column added or
// moved here must be changed there in the same position. The text brings its own line end because
// it does not pass through append_row.
constexpr std::string_view CSV_HEADER =
    "run_id,started,finished,source,folder,device_serial,device_model,certificate,sequence,"
    "operator,reference_serial,decision_rule,run_verdict,channel,gain,gain_se,offset,offset_se,"
    "gain_error_ppm,gain_error_u_ppm,offset_u,nonlinearity,nonlinearity_u,noise,scatter,"
    "hysteresis_counts,channel_verdict\n";

}  // namespace

// With no runs the caller's note is the whole answer, ended with a newline if it lacks one; an
// empty note gives an empty text. Otherwise the runs come first and the drift after them.
// drift_table takes the last sweep in the span as the latest, so the runs should come oldest
// first.
std::string history_text(std::span<const StoredRun> runs, std::string_view empty_note) {
    if (runs.empty()) {
        std::string note(empty_note);
        if (!note.empty() && note.back() != '\n') {
            note += '\n';
        }
        return note;
    }
    return runs_table(runs) + drift_table(runs);
}

// Leaves out the points and documents that export_json adds. Without runs the list is an empty
// array, not null.
std::string history_json(std::span<const StoredRun> runs) {
    ordered_json list = ordered_json::array();
    for (const auto& run : runs) {
        list.push_back(run_json(run));
    }
    return dumped({{"runs", std::move(list)}});
}

// Writes the runs with their points and documents, then the devices and the references, behind a
// schema version at the top. The three spans are written as given; nothing here checks that a
// device named by a run is in the list of devices.
std::string export_json(std::span<const StoredRun> runs, std::span<const DeviceRecord> devices,
                        std::span<const RegisteredReference> references) {
    ordered_json out = ordered_json::object();
    out["schema_version"] = SCHEMA_VERSION;
    ordered_json run_list = ordered_json::array();
    for (const auto& run : runs) {
        ordered_json entry = run_json(run);
        ordered_json points = ordered_json::array();
        for (const auto& p : run.points) {
            points.push_back(point_json(p));
        }
        entry["points"] = std::move(points);
        ordered_json document = nullptr;
        if (run.document) {
            // The stored text is parsed, so that it becomes nested JSON and not one long escaped
            // string. With exceptions turned off, a text that is no JSON yields a discarded value,
            // which is replaced by null: one damaged document does not stop the export.
            document = ordered_json::parse(*run.document, nullptr, false);
            if (document.is_discarded()) {
                document = nullptr;
            }
        }
        entry["document"] = std::move(document);
        run_list.push_back(std::move(entry));
    }
    out["runs"] = std::move(run_list);
    ordered_json device_list = ordered_json::array();
    for (const auto& d : devices) {
        device_list.push_back({{"serial", d.serial},
                               {"model", or_null(d.model)},
                               {"interval_months", d.interval_months},
                               {"last_calibrated", or_null(d.last_calibrated)},
                               {"last_sequence", d.last_sequence}});
    }
    out["devices"] = std::move(device_list);
    ordered_json reference_list = ordered_json::array();
    for (const auto& r : references) {
        const ReferenceInstrument& i = r.instrument;
        reference_list.push_back({{"serial", i.serial},
                                  {"make", i.make},
                                  {"model", i.model},
                                  {"certificate", i.certificate},
                                  {"calibrated_on", i.calibrated_on},
                                  {"due_on", i.due_on},
                                  {"file", i.file},
                                  {"added", r.added}});
    }
    out["references"] = std::move(reference_list);
    return dumped(out);
}

// Writes one row per run and channel, with the run's 13 fields repeated on each, so a row can be
// read without the others. Points and documents are not part of it.
std::string export_csv(std::span<const StoredRun> runs) {
    std::string out(CSV_HEADER);
    for (const auto& run : runs) {
        const std::vector<std::string> head = {
            run.run_id,
            run.started,
            run.finished,
            run.source,
            run.folder,
            text_field(run.device_serial),
            text_field(run.device_model),
            text_field(run.certificate),
            run.sequence ? fmt::format("{}", *run.sequence) : std::string(),
            text_field(run.operator_name),
            text_field(run.reference_serial),
            text_field(run.decision_rule),
            run.verdict};
        if (run.channels.empty()) {
            std::vector<std::string> row = head;
            // Adds 14 empty fields for the channel columns, 13 + 14 = 27 in all. The run keeps a
            // row of its own, and the row has as many fields as the heading; the number must
            // follow any change to the channel columns.
            row.resize(head.size() + 14);
            append_row(out, row);
        }
        for (const auto& c : run.channels) {
            std::vector<std::string> row = head;
            // The order is that of the header from channel to channel_verdict. The loop variable
            // is a copy because the elements of an initializer list are const and cannot be moved
            // from; the copy can.
            for (std::string field :
                 {fmt::format("{}", c.channel), number_field(c.gain), number_field(c.gain_se),
                  number_field(c.offset), number_field(c.offset_se), number_field(c.gain_error_ppm),
                  number_field(c.gain_error_u_ppm), number_field(c.offset_u),
                  number_field(c.nonlinearity), number_field(c.nonlinearity_u),
                  number_field(c.noise), number_field(c.scatter), number_field(c.hysteresis_counts),
                  c.verdict}) {
                row.push_back(std::move(field));
            }
            append_row(out, row);
        }
    }
    return out;
}

// `today` is passed in and not read from a clock, so the same input gives the same table.
std::string references_text(std::span<const RegisteredReference> references,
                            std::string_view today) {
    if (references.empty()) {
        return "no reference instruments in the register\n";
    }
    const auto today_date = parse_date(today);
    using support::Align;
    const std::vector<Align> aligns(7, Align::left);
    std::vector<std::vector<std::string>> rows = {
        {"serial", "make", "model", "certificate", "calibrated on", "due on", "state"}};
    for (const auto& r : references) {
        const ReferenceInstrument& i = r.instrument;
        const auto due = parse_date(i.due_on);
        // The state needs both dates. If either does not parse, it is "-", while the due date
        // itself is still shown as it was stored.
        rows.push_back({base::utf8::shown(i.serial), base::utf8::shown(i.make),
                        base::utf8::shown(i.model), base::utf8::shown(i.certificate),
                        base::utf8::shown(i.calibrated_on), base::utf8::shown(i.due_on),
                        due && today_date ? due_state(*due, *today_date) : std::string("-")});
    }
    return support::lay_out_columns(rows, aligns, true);
}

// The due date is not stored but worked out here from the last calibration and the interval, so a
// changed interval shows at once.
std::string devices_text(std::span<const DeviceRecord> devices, std::string_view today) {
    if (devices.empty()) {
        return "no devices in the records\n";
    }
    const auto today_date = parse_date(today);
    using support::Align;
    const std::vector<Align> aligns(6, Align::left);
    std::vector<std::vector<std::string>> rows = {
        {"serial", "model", "interval", "last calibrated", "next due", "state"}};
    for (const auto& d : devices) {
        std::vector<std::string> row = {base::utf8::shown(d.serial), text_or_dash(d.model),
                                        d.interval_months == 1
                                            ? std::string("1 month")
                                            : fmt::format("{} months", d.interval_months)};
        // Three outcomes fill the last three columns: no calibration at all, a stamp that yields
        // no date, and a date to reckon from. Each adds three cells, which keeps the row at six.
        if (!d.last_calibrated) {
            row.insert(row.end(), {"-", "-", "never calibrated"});
        } else if (const auto local = local_date_of(std::string_view(*d.last_calibrated));
                   !local || !parse_date(*local)) {
            // The stamp is shown as stored; no due date can be worked out from it, so both other
            // cells are dashes.
            row.insert(row.end(), {stamp_shown(*d.last_calibrated), "-", "-"});
        } else {
            // The condition above has already parsed this date, so the dereference holds. Last
            // calibrated on 2026-08-31 with an interval of 6 months, the device is next due on
            // 2027-02-28. The count starts from the local date, the same one shown in the row, not
            // from the UTC stamp.
            const auto due = plus_months(*parse_date(*local), d.interval_months);
            row.insert(row.end(), {*local, date_text(due),
                                   today_date ? due_state(due, *today_date) : std::string("-")});
        }
        rows.push_back(std::move(row));
    }
    return support::lay_out_columns(rows, aligns, true);
}

}  // namespace kmvcal
