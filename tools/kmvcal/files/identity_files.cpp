/*
 * Reads the JSON files that say who and what a calibration was made with, and derives the dates
 * and certificate numbers that go with them. A reader loads the text under a size limit, has it
 * parsed into a JSON object and checked member by member, and puts the file's path in front of the
 * first reason for refusal. Reference and lab files are checked strictly, while a stored
 * result.json is read more leniently, with many absent or mistyped members left empty.
 * read_run_identity joins the two by handing the nested lab and reference back to the strict
 * parsers. No state is kept between calls.
 */
#include "tools/kmvcal/files/identity_files.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "support/file_io.h"
#include "support/local_time.h"

namespace kmvcal {

// Checks the shape first and the calendar last: exactly ten characters, '-' at positions 4 and 7,
// digits elsewhere. "2026-2-3" or a date with a trailing blank is refused before any number is
// computed.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    for (const std::size_t k : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
        if (text[k] < '0' || text[k] > '9') {
            return std::nullopt;
        }
    }
    // Used only after the loop above has proved these positions to be digits, so it needs no check
    // of its own. Four digits stay below 10000 and cannot overflow an int.
    const auto digits = [&](std::size_t from, std::size_t count) {
        int value = 0;
        for (std::size_t k = from; k < from + count; ++k) {
            value = value * 10 + (text[k] - '0');
        }
        return value;
    };
    const std::chrono::year_month_day day{std::chrono::year(digits(0, 4)),
                                          std::chrono::month(static_cast<unsigned>(digits(5, 2))),
                                          std::chrono::day(static_cast<unsigned>(digits(8, 2)))};
    // year_month_day can hold fields that name no day, and ok() is what refuses them. "2026-02-30"
    // gets this far and stops here, as does a month of 13, while "2028-02-29" passes because 2028
    // is a leap year.
    if (!day.ok()) {
        return std::nullopt;
    }
    return day;
}
namespace {

using nlohmann::json;
using quimbrel::Error;

Error error(std::string text) {
    return Error(std::move(text));
}

/// The text member `name` of `object`, not empty.
quimbrel::Result<std::string> required_text(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) {
        return std::unexpected(error(fmt::format("\"{}\" is missing", name)));
    }
    if (!found->is_string()) {
        return std::unexpected(error(fmt::format("\"{}\" is not a text", name)));
    }
    std::string text = found->get<std::string>();
    // A text of nothing but blanks counts as empty. The trimmed result serves this test only and
    // is not what the caller gets.
    if (base::utf8::trim_blanks(text).empty()) {
        return std::unexpected(error(fmt::format("\"{}\" is empty", name)));
    }
    return text;
}

/// The text member `name` of `object`, empty when it is missing or null.
quimbrel::Result<std::string> optional_text(const json& object, const char* name) {
    const auto found = object.find(name);
    // Missing and null both mean "not given", but a number or a list is still an error, so a
    // mistyped member cannot pass for an absent one.
    if (found == object.end() || found->is_null()) {
        return std::string();
    }
    if (!found->is_string()) {
        return std::unexpected(error(fmt::format("\"{}\" is not a text", name)));
    }
    return found->get<std::string>();
}

/// True for "YYYY-MM-DD" of a day that exists.
bool is_date(std::string_view text) {
    return parse_date(text).has_value();
}

/// The date member `name` of `object`: a real day, YYYY-MM-DD.
quimbrel::Result<std::string> required_date(const json& object, const char* name) {
    // required_text has already worded the missing, mistyped and empty cases, so its error goes
    // back unchanged and only the calendar check is added here.
    auto text = required_text(object, name);
    if (!text) {
        return text;
    }
    if (!is_date(*text)) {
        return std::unexpected(error(fmt::format(R"("{}" "{}" is not a date (YYYY-MM-DD))", name,
                                                 base::utf8::shown(*text))));
    }
    return text;
}

/// The number member `name` of `where` (its name in messages), finite and not negative, or
/// above 0 when `positive`; `fallback` when it is missing and not `required`.
quimbrel::Result<std::optional<double>> term(const json& where, const std::string& path,
                                             const char* name, bool required, bool positive) {
    const auto found = where.find(name);
    const std::string shown_name = fmt::format("{}.{}", path, name);
    // null counts as missing. An absent optional term is a success that holds an empty optional,
    // which lets the caller tell "not given" from a given 0.
    if (found == where.end() || found->is_null()) {
        if (required) {
            return std::unexpected(error(fmt::format("\"{}\" is missing", shown_name)));
        }
        return std::optional<double>();
    }
    if (!found->is_number()) {
        return std::unexpected(error(fmt::format("\"{}\" is not a number", shown_name)));
    }
    const double value = found->get<double>();
    if (!std::isfinite(value)) {
        return std::unexpected(error(fmt::format("\"{}\" is not a finite number", shown_name)));
    }
    // Zero is where the two bounds differ: a range_volts of 0 is refused as "not above 0", while a
    // volts of 0 is accepted.
    if (positive ? !(value > 0.0) : value < 0.0) {
        return std::unexpected(error(fmt::format("\"{}\" {} is {}", shown_name, value,
                                                 positive ? "not above 0" : "negative")));
    }
    return std::optional<double>(value);
}

/// One range of an accuracy: range_volts above 0, the terms not negative, the resolution
/// (a display's step) above 0.
quimbrel::Result<AccuracyRange> range_of(const json& entry, const std::string& path) {
    if (!entry.is_object()) {
        return std::unexpected(error(fmt::format("\"{}\" is not an object", path)));
    }
    AccuracyRange range;
    struct Term {
        const char* name;
        bool required;
        bool positive;
    };
    // The order matters: values[k] belongs to TERMS[k], and the assignments after the loop use
    // fixed indices, so a term inserted or moved here must be matched there. Only range_volts must
    // be present, but resolution_volts and max_volts must be above 0 when they are given.
    constexpr Term TERMS[] = {
        {"range_volts", true, true},        {"percent_of_reading", false, false},
        {"percent_of_range", false, false}, {"volts", false, false},
        {"resolution_volts", false, true},  {"max_volts", false, true}};
    std::optional<double> values[std::size(TERMS)];
    for (std::size_t k = 0; k < std::size(TERMS); ++k) {
        auto value = term(entry, path, TERMS[k].name, TERMS[k].required, TERMS[k].positive);
        if (!value) {
            return std::unexpected(value.error());
        }
        values[k] = *value;
    }
    // term() has already failed if the required range_volts was absent, so this dereference finds
    // a value. The next three terms become 0 when absent, whereas resolution and maximum stay
    // empty, since 0 is not a value they may have.
    range.range_volts = *values[0];
    range.percent_of_reading = values[1].value_or(0.0);
    range.percent_of_range = values[2].value_or(0.0);
    range.volts = values[3].value_or(0.0);
    range.resolution_volts = values[4];
    range.max_volts = values[5];
    // A maximum equal to the range is allowed: with a range_volts of 10, a max_volts of 10 or 12
    // passes and 9.5 is refused.
    if (range.max_volts && *range.max_volts < range.range_volts) {
        return std::unexpected(error(fmt::format(R"("{}.max_volts" {} is below its range_volts {})",
                                                 path, *range.max_volts, range.range_volts)));
    }
    return range;
}

/// The "accuracy" member of a reference file.
quimbrel::Result<ReferenceAccuracy> accuracy_of(const json& object) {
    const auto found = object.find("accuracy");
    if (found == object.end()) {
        return std::unexpected(error("\"accuracy\" is missing"));
    }
    if (!found->is_object()) {
        return std::unexpected(error("\"accuracy\" is not an object"));
    }
    const json& accuracy = *found;
    ReferenceAccuracy out;
    const auto form = accuracy.find("form");
    if (form == accuracy.end()) {
        return std::unexpected(error("\"accuracy.form\" is missing"));
    }
    // Comparing a JSON value of another type with a string is simply unequal, so a form that is a
    // number or null needs no check of its own and ends in the last branch.
    if (*form == "datasheet") {
        out.form = ReferenceAccuracy::Form::datasheet;
        // A k of null is taken as absent. A real one is refused and not ignored, so a coverage
        // factor in the file is not dropped without a word.
        if (const auto k = accuracy.find("k"); k != accuracy.end() && !k->is_null()) {
            return std::unexpected(
                error("\"accuracy.k\" belongs to the certificate form: a data sheet's bounds are "
                      "rectangular, without a coverage factor"));
        }
    } else if (*form == "certificate") {
        out.form = ReferenceAccuracy::Form::certificate;
        auto k = term(accuracy, "accuracy", "k", true, true);
        if (!k) {
            return std::unexpected(k.error());
        }
        // Two layers come off here: the Result, checked above, and the optional inside it, which
        // holds a value because k was asked for as required.
        out.k = **k;
    } else {
        // dump() can show whatever JSON value stood there, and the replace handler keeps it from
        // throwing on bytes that are not UTF-8.
        return std::unexpected(error(fmt::format(
            R"("accuracy.form" {} is neither "datasheet" nor "certificate")",
            base::utf8::shown(form->dump(-1, ' ', false, json::error_handler_t::replace)))));
    }
    const auto ranges = accuracy.find("ranges");
    if (ranges == accuracy.end()) {
        return std::unexpected(error("\"accuracy.ranges\" is missing"));
    }
    if (!ranges->is_array() || ranges->empty()) {
        return std::unexpected(error("\"accuracy.ranges\" is not a list of at least one range"));
    }
    for (std::size_t k = 0; k < ranges->size(); ++k) {
        // The index becomes part of the path, so a message points at the entry: a second range
        // without its range_volts is reported as "accuracy.ranges[1].range_volts" is missing.
        auto range = range_of((*ranges)[k], fmt::format("accuracy.ranges[{}]", k));
        if (!range) {
            return std::unexpected(range.error());
        }
        out.ranges.push_back(*range);
    }
    return out;
}

/// The JSON object of a file's text, or the error saying it is not one.
quimbrel::Result<json> object_of(std::string_view text) {
    // The false turns exceptions off. A syntax error then yields a discarded value, which has to
    // be tested for before the type is looked at.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return std::unexpected(error("not JSON"));
    }
    if (!parsed.is_object()) {
        return std::unexpected(error("not a JSON object"));
    }
    return parsed;
}

/// `path` made absolute (as it is when that fails).
std::string absolute(const std::string& path) {
    std::error_code ec;
    // The path need not exist for this, and symbolic links in it are not resolved.
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    return ec ? path : full.string();
}

/// The error of the file at `path`: "WHAT PATH: REASON".
Error file_error(std::string_view what, const std::string& path, const Error& reason) {
    // The causes of the reason are handed on to the new error, so putting the path in front does
    // not lose them.
    return Error(fmt::format("{} {}: {}", what, base::utf8::shown(path), reason.text()),
                 reason.causes());
}

/// `text` with every character but letters, digits, '.', '_' and '-' as '_': one '_' for a
/// character of several bytes of UTF-8 (a stray byte is one of its own).
std::string sanitised(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        out += kept ? c : '_';
        // A byte from 0xC0 up begins a character of several bytes, and its '_' is already written,
        // so the bytes that continue it (0x80 to 0xBF) are skipped without output. An "é" is C3 A9
        // and gives one '_', not two. A continuing byte with no beginning before it does not enter
        // this branch and gets its own '_'.
        if (static_cast<unsigned char>(c) >= 0xC0) {
            // The continuation bytes of the character it begins.
            while (k + 1 < text.size() &&
                   (static_cast<unsigned char>(text[k + 1]) & 0xC0) == 0x80) {
                ++k;
            }
        }
    }
    return out;
}

/// The digits of `text` at `from` for `count` characters; nothing when one is not a digit.
std::optional<int> digits_at(std::string_view text, std::size_t from, std::size_t count) {
    // A request that reaches past the end gives nothing, and the loop below can index without a
    // check.
    if (from + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t k = from; k < from + count; ++k) {
        if (text[k] < '0' || text[k] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[k] - '0');
    }
    return value;
}

/// The moment of a UTC stamp "YYYY-MM-DDTHH:MM:SS[.fff]Z", to the second.
std::optional<std::chrono::sys_seconds> moment_of(std::string_view stamp) {
    // The length is tested first because the fixed positions after it are indexed directly. Twenty
    // characters is the shortest stamp, "2026-12-25T10:00:00Z".
    if (stamp.size() < 20 || !is_date(stamp.substr(0, 10)) || stamp[10] != 'T' ||
        stamp[13] != ':' || stamp[16] != ':' || stamp.back() != 'Z') {
        return std::nullopt;
    }
    const auto hour = digits_at(stamp, 11, 2);
    const auto minute = digits_at(stamp, 14, 2);
    const auto second = digits_at(stamp, 17, 2);
    // A second of 60 is let through, as a leap second is written that way. Added as a duration it
    // runs on: 23:59:60 becomes 00:00:00 of the next day.
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    // This is what stands between the seconds and the final Z: a stamp of 24 characters leaves 24
    // - 20 = 4, such as ".000", and one of 20 leaves nothing. A lone "." is refused. The digits
    // are checked but not added to the moment.
    const std::string_view fraction = stamp.substr(19, stamp.size() - 20);
    if (!fraction.empty() &&
        (fraction.size() < 2 || fraction[0] != '.' ||
         !std::ranges::all_of(fraction.substr(1), [](char c) { return c >= '0' && c <= '9'; }))) {
        return std::nullopt;
    }
    // is_date has accepted these ten characters, so digits_at cannot come back empty here and the
    // day exists.
    const std::chrono::year_month_day day{
        std::chrono::year(*digits_at(stamp, 0, 4)),
        std::chrono::month(static_cast<unsigned>(*digits_at(stamp, 5, 2))),
        std::chrono::day(static_cast<unsigned>(*digits_at(stamp, 8, 2)))};
    return std::chrono::sys_days(day) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second);
}

/// The local date of `at`: UTC when the operating system cannot tell the offset.
std::string local_date_at(std::chrono::sys_seconds at) {
    // The offset is the one at that moment, not today's, because it can change over the year. It
    // must be added before the time of day is cut off: 23:30 UTC with an offset of one hour is
    // 00:30 local, which belongs to the next date.
    const std::chrono::seconds offset =
        support::local_offset_at(at).value_or(std::chrono::seconds(0));
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(at + offset)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                       static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

/// The text member `name` of a result.json, or nothing when it is missing, null or no text.
std::optional<std::string> text_of(const json& object, const char* name) {
    // More lenient than required_text: a wrong type is treated like absence, without an error. An
    // empty text still comes back as a value, so a caller to whom empty means "none" has to clear
    // it itself.
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

/// The number `name` of `object`, or nothing when it is missing, null or no number.
std::optional<double> number_of(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number()) {
        return std::nullopt;
    }
    return found->get<double>();
}

/// The verdict of a result.json object: its "verdict", else its "pass" (of a kmvcal before
/// verdicts); nothing when it has neither.
std::optional<Verdict> verdict_in(const json& object) {
    if (const auto key = text_of(object, "verdict")) {
        // A verdict text that verdict_of_key does not know is not an error at this point; the
        // search goes on to "pass".
        if (const auto verdict = verdict_of_key(*key)) {
            return verdict;
        }
    }
    const auto pass = object.find("pass");
    if (pass != object.end() && pass->is_boolean()) {
        return pass->get<bool>() ? Verdict::pass : Verdict::fail;
    }
    return std::nullopt;
}

/// The value and U of the decision `name` of a judgement's "decisions".
std::pair<std::optional<double>, std::optional<double>> decision_in(const json& decisions,
                                                                    const char* name) {
    const auto found = decisions.find(name);
    if (found == decisions.end() || !found->is_object()) {
        return {};
    }
    // The two are looked up separately, so a decision with a value but no "expanded" gives the
    // value and an empty U.
    return {number_of(*found, "value"), number_of(*found, "expanded")};
}

/// The "decisions" of a channel's loopback judgement, or null when it has none.
const json* loopback_decisions(const json& channel) {
    const auto judgements = channel.find("judgements");
    if (judgements == channel.end() || !judgements->is_array()) {
        return nullptr;
    }
    for (const json& j : *judgements) {
        // The first loopback judgement settles the answer: when its decisions are missing or no
        // object, the result is null and later judgements are not looked at. The pointer returned
        // refers into `channel`, so it is valid only while that JSON value lives unchanged.
        if (j.is_object() && text_of(j, "kind") == "loopback") {
            const auto decisions = j.find("decisions");
            return decisions != j.end() && decisions->is_object() ? &*decisions : nullptr;
        }
    }
    return nullptr;
}

/// One channel of an earlier result.json: its verdict and the loopback line's errors with
/// their U, or (a kmvcal before judgements) the channel's own errors without.
quimbrel::Result<EarlierChannel> earlier_channel(const json& entry, std::size_t k) {
    if (!entry.is_object()) {
        return std::unexpected(error(fmt::format("channels[{}] is not an object", k)));
    }
    const auto index = entry.find("channel");
    // Only an integer without a minus sign passes: 0 and 3 do, -1 and 1.0 do not. The messages so
    // far give the position k in the list, because the channel's own number is not known until
    // this check is done.
    if (index == entry.end() || !index->is_number_unsigned()) {
        return std::unexpected(error(fmt::format("channels[{}] has no \"channel\"", k)));
    }
    EarlierChannel channel;
    channel.channel = index->get<std::size_t>();
    const auto verdict = verdict_in(entry);
    if (!verdict) {
        return std::unexpected(
            error(fmt::format(R"(channel {} has neither "verdict" nor "pass")", channel.channel)));
    }
    channel.verdict = *verdict;
    // The two sources are not mixed. Once loopback decisions exist, one that is missing from them
    // leaves its value and U empty, even if the channel carries a number of its own under the
    // older name.
    if (const json* decisions = loopback_decisions(entry)) {
        std::tie(channel.gain_error_ppm, channel.gain_error_u_ppm) =
            decision_in(*decisions, "gain_error");
        std::tie(channel.offset_counts, channel.offset_u_counts) =
            decision_in(*decisions, "offset");
        std::tie(channel.nonlinearity_counts, channel.nonlinearity_u_counts) =
            decision_in(*decisions, "nonlinearity");
    } else {
        channel.gain_error_ppm = number_of(entry, "gain_error_ppm");
        channel.offset_counts = number_of(entry, "offset");
        channel.nonlinearity_counts = number_of(entry, "nonlinearity");
    }
    return channel;
}

/// An earlier run of the parsed result.json of `folder`.
quimbrel::Result<EarlierRun> earlier_run_of(const json& result, std::string folder) {
    EarlierRun run;
    run.folder = std::move(folder);
    const auto started = text_of(result, "started");
    const auto finished = text_of(result, "finished");
    // Both stamps are required, and "started" is the one named when both are missing. They are
    // kept as text, and their form is not checked here.
    if (!started || !finished) {
        return std::unexpected(error(fmt::format("it has no \"{}\": not a result of kmvcal",
                                                 started ? "finished" : "started")));
    }
    run.started = *started;
    run.finished = *finished;
    run.run_id = text_of(result, "run_id");
    // An empty id is turned into none, which leaves callers a single way to see that a run has no
    // id. The certificate below is treated alike, but the device's serial is not: an empty one
    // stays an empty text.
    if (run.run_id && run.run_id->empty()) {
        run.run_id.reset();
    }
    if (const auto identity = result.find("identity");
        identity != result.end() && identity->is_object()) {
        run.certificate = text_of(*identity, "certificate");
        if (run.certificate && run.certificate->empty()) {
            run.certificate.reset();
        }
        run.device_serial = text_of(*identity, "device_serial");
    }
    // A missing rule, or one that is not a text, leaves run.rule empty, which is a valid state. A
    // text other than the two known ones fails the whole run.
    if (const auto rule = text_of(result, "decision_rule")) {
        if (*rule == "guarded") {
            run.rule = DecisionRule::guarded;
        } else if (*rule == "simple") {
            run.rule = DecisionRule::simple;
        } else {
            return std::unexpected(
                error(fmt::format(R"("decision_rule" "{}" is neither guarded nor simple)",
                                  base::utf8::shown(*rule))));
        }
    }
    const auto verdict = verdict_in(result);
    if (!verdict) {
        return std::unexpected(error(R"(it has neither "verdict" nor "pass")"));
    }
    run.verdict = *verdict;
    const auto channels = result.find("channels");
    if (channels == result.end() || !channels->is_array()) {
        return std::unexpected(error("it has no \"channels\""));
    }
    for (std::size_t k = 0; k < channels->size(); ++k) {
        // One bad channel fails the run, so a run that is returned has an entry for each channel
        // in the list, in the list's order. An empty list is accepted.
        auto channel = earlier_channel((*channels)[k], k);
        if (!channel) {
            return std::unexpected(channel.error());
        }
        run.channels.push_back(*channel);
    }
    return run;
}

/// The result.json of a run's folder, parsed.
struct ResultFile {
    std::string folder;  // absolute
    std::string path;    // of its result.json
    json object;
};

/// Reads the result.json of `folder`; the error names the file.
quimbrel::Result<ResultFile> result_of(const std::string& folder) {
    std::string full = absolute(folder);
    std::string path = (std::filesystem::path(full) / "result.json").string();
    auto text = support::read_input(path, MAX_IDENTITY_FILE_BYTES);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto object = object_of(*text);
    if (!object) {
        return std::unexpected(file_error("the result file", path, object.error()));
    }
    // `full` may be moved from only here, since `path` was built from it above.
    return ResultFile{std::move(full), std::move(path), std::move(*object)};
}

}  // namespace

quimbrel::Result<ReferenceInstrument> parse_reference_file(std::string_view text,
                                                           std::string file) {
    auto object = object_of(text);
    if (!object) {
        return std::unexpected(object.error());
    }
    ReferenceInstrument reference;
    reference.file = std::move(file);
    // Pairs a member with the field it fills, and the first one that fails ends the parse. The
    // pointers refer to the local `reference`, so it must stay where it is until both loops are
    // done.
    const std::pair<const char*, std::string*> texts[] = {{"make", &reference.make},
                                                          {"model", &reference.model},
                                                          {"serial", &reference.serial},
                                                          {"certificate", &reference.certificate}};
    for (const auto& [name, target] : texts) {
        auto value = required_text(*object, name);
        if (!value) {
            return std::unexpected(value.error());
        }
        *target = std::move(*value);
    }
    for (const auto& [name, target] : {std::pair{"calibrated_on", &reference.calibrated_on},
                                       std::pair{"due_on", &reference.due_on}}) {
        auto value = required_date(*object, name);
        if (!value) {
            return std::unexpected(value.error());
        }
        *target = std::move(*value);
    }
    // Dates of one form compare as their texts do.
    if (reference.due_on < reference.calibrated_on) {
        // Only an earlier due date gets here; one equal to the calibration date is accepted.
        return std::unexpected(error(fmt::format(R"("due_on" {} is before "calibrated_on" {})",
                                                 reference.due_on, reference.calibrated_on)));
    }
    auto accuracy = accuracy_of(*object);
    if (!accuracy) {
        return std::unexpected(accuracy.error());
    }
    reference.accuracy = std::move(*accuracy);
    return reference;
}

quimbrel::Result<ReferenceInstrument> read_reference_file(const std::string& path) {
    auto text = support::read_input(path, MAX_IDENTITY_FILE_BYTES);
    if (!text) {
        return std::unexpected(text.error());
    }
    // The instrument keeps the absolute path, which still finds the file from another working
    // directory, while the message below shows the path as the caller gave it.
    auto reference = parse_reference_file(*text, absolute(path));
    if (!reference) {
        return std::unexpected(file_error("the reference file", path, reference.error()));
    }
    return reference;
}

quimbrel::Result<Lab> parse_lab_file(std::string_view text) {
    auto object = object_of(text);
    if (!object) {
        return std::unexpected(object.error());
    }
    Lab lab;
    auto name = required_text(*object, "name");
    if (!name) {
        return std::unexpected(name.error());
    }
    lab.name = std::move(*name);
    // Either of these may be missing or null and is then an empty text; a value of another type
    // still fails the file. Only the name is required.
    for (const auto& [member, target] :
         {std::pair{"address", &lab.address}, std::pair{"accreditation", &lab.accreditation}}) {
        auto value = optional_text(*object, member);
        if (!value) {
            return std::unexpected(value.error());
        }
        *target = std::move(*value);
    }
    return lab;
}

quimbrel::Result<Lab> read_lab_file(const std::string& path) {
    auto text = support::read_input(path, MAX_IDENTITY_FILE_BYTES);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto lab = parse_lab_file(*text);
    if (!lab) {
        return std::unexpected(file_error("the lab file", path, lab.error()));
    }
    return lab;
}

quimbrel::Result<std::string> local_date_of(std::string_view utc_stamp) {
    // The stamp is checked in full before it is converted, so a malformed one gives an error and
    // not a wrong date.
    const auto moment = moment_of(utc_stamp);
    if (!moment) {
        return std::unexpected(
            error(fmt::format("\"{}\" is not a UTC time stamp (YYYY-MM-DDTHH:MM:SS.fffZ)",
                              base::utf8::shown(utc_stamp))));
    }
    return local_date_at(*moment);
}

std::string local_date_of(std::chrono::system_clock::time_point at) {
    // floor goes to the earlier second for times before 1970 as well, where a duration_cast would
    // round towards zero and could cross into the next day.
    return local_date_at(std::chrono::floor<std::chrono::seconds>(at));
}

quimbrel::Result<> check_due(const ReferenceInstrument& reference, std::string_view local_date) {
    // Text order is date order as long as both are YYYY-MM-DD, so `local_date` must have that
    // form. The due day itself still counts: with a due date of 2026-12-25, a measurement of that
    // day passes and one of 2026-12-26 is refused.
    if (reference.due_on >= local_date) {
        return {};
    }
    return std::unexpected(error(
        fmt::format("the reference instrument {} {} serial {} was due for calibration on {}; this "
                    "measurement is of {} ({})",
                    base::utf8::shown(reference.make), base::utf8::shown(reference.model),
                    base::utf8::shown(reference.serial), base::utf8::shown(reference.due_on),
                    base::utf8::shown(local_date), base::utf8::shown(reference.file))));
}

quimbrel::Result<EarlierRun> read_earlier_run(const std::string& folder) {
    auto result = result_of(folder);
    if (!result) {
        return std::unexpected(result.error());
    }
    // The object and folder are passed without being moved out, and the result's path is still
    // needed for the message when this fails.
    auto run = earlier_run_of(result->object, result->folder);
    if (!run) {
        return std::unexpected(file_error("the result file", result->path, run.error()));
    }
    return run;
}

quimbrel::Result<Identity> read_run_identity(const std::string& folder) {
    auto result = result_of(folder);
    if (!result) {
        return std::unexpected(result.error());
    }
    const std::string& path = result->path;
    const json* object = &result->object;
    Identity identity;
    const auto found = object->find("identity");
    // A result without an identity object is not an error: the caller gets an Identity with
    // nothing set. A file that cannot be read or parsed has already failed above.
    if (found == object->end() || !found->is_object()) {
        return identity;
    }
    const json& id = *found;
    identity.device_model = text_of(id, "device_model");
    // The range is tested before the cast, because converting a double that does not fit the
    // 16-bit type is undefined. 65535 is taken, while -1 and 65536 leave the firmware empty.
    if (const auto firmware = number_of(id, "firmware");
        firmware && *firmware >= 0 && *firmware <= 65535) {
        identity.firmware = static_cast<std::uint16_t>(*firmware);
    }
    identity.device_serial = text_of(id, "device_serial");
    identity.operator_name = text_of(id, "operator");
    identity.customer = text_of(id, "customer");
    if (const auto lab = id.find("lab"); lab != id.end() && lab->is_object()) {
        // The nested object is turned back into text so that the lab file's parser can apply its
        // own rules to it. A stored lab without a name therefore fails the whole read, unlike the
        // plain texts above, which just stay empty.
        auto parsed = parse_lab_file(lab->dump());
        if (!parsed) {
            return std::unexpected(file_error("the result file", path, parsed.error()));
        }
        identity.lab = std::move(*parsed);
    }
    if (const auto reference = id.find("reference");
        reference != id.end() && reference->is_object()) {
        // The file name comes from the stored member, because the text parsed here is a part of
        // the result and not the reference file itself; it is empty when the member is missing.
        // Whether the instrument is past its due date is not looked at here, as that is what
        // check_due does.
        auto parsed =
            parse_reference_file(reference->dump(), text_of(*reference, "file").value_or(""));
        if (!parsed) {
            return std::unexpected(file_error("the result file", path, parsed.error()));
        }
        identity.reference = std::move(*parsed);
    }
    if (const auto environment = id.find("environment");
        environment != id.end() && environment->is_object()) {
        identity.temperature_c = number_of(*environment, "temperature_c");
        identity.humidity_percent = number_of(*environment, "humidity_percent");
    }
    // The sequence, the as-found run, the limit factor and the recalculated run are not read back,
    // so those fields stay empty in the Identity returned.
    identity.certificate = text_of(id, "certificate").value_or("");
    return identity;
}

std::string certificate_number(const std::optional<std::string>& model, std::string_view serial,
                               std::uint32_t sequence) {
    // An absent model and an empty one are treated alike, so the number does not begin with a bare
    // '-'.
    const std::string_view shown_model =
        model && !model->empty() ? std::string_view(*model) : "KMV";
    // Model and serial are sanitised separately, and the width of four is a minimum. Model "X
    // 1/2", serial "A15" and sequence 7 give "X_1_2-A15-0007", while a sequence of 12345 keeps its
    // five digits.
    return fmt::format("{}-{}-{:04}", sanitised(shown_model), sanitised(serial), sequence);
}

std::string unnumbered_certificate(std::string_view started_utc) {
    std::string date;
    std::string time;
    // Only the first 19 characters count, which leaves out the fraction and the Z, and digits
    // before position 10 belong to the date. "2026-12-25T10:01:00.000Z" gives
    // "UNNUMBERED-20261225-100100". The stamp is not validated, so a shorter text just gives
    // shorter parts.
    for (std::size_t k = 0; k < std::min<std::size_t>(started_utc.size(), 19); ++k) {
        const char c = started_utc[k];
        if (c >= '0' && c <= '9') {
            (k < 10 ? date : time) += c;
        }
    }
    return fmt::format("UNNUMBERED-{}-{}", date, time);
}

std::uint32_t next_sequence(const History& history, std::string_view serial) {
    // Starting from 0 gives a serial with no numbered run the sequence 1. Runs of other devices
    // and runs without a sequence are passed over, and gaps are not filled: earlier numbers 1, 4
    // and 2 lead to 5.
    std::uint32_t largest = 0;
    for (const HistoryRun& run : history.runs) {
        if (run.device_serial == serial && run.sequence) {
            largest = std::max(largest, *run.sequence);
        }
    }
    // At the type's largest value the addition would wrap to 0, so that value is returned as it
    // is.
    return largest == std::numeric_limits<std::uint32_t>::max() ? largest : largest + 1;
}

}  // namespace kmvcal
