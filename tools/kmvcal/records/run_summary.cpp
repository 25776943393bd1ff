#include "tools/kmvcal/records/run_summary.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "tools/kmvcal/model/decision.h"

namespace kmvcal {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using quimbrel::Error;

/// The JSON object of a text, or the error saying it is not one.
quimbrel::Result<json> object_of(std::string_view text) {
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return std::unexpected(Error("not JSON"));
    }
    if (!parsed.is_object()) {
        return std::unexpected(Error("not a JSON object"));
    }
    return parsed;
}

/// The member `name` of `object`, or null when it is missing.
const json* member(const json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

/// The text member `name`: nothing when it is missing or null, an error when it is something
/// else.
quimbrel::Result<std::optional<std::string>> text_of(const json& object, const char* name,
                                                     std::string_view where = {}) {
    const json* found = member(object, name);
    if (found == nullptr || found->is_null()) {
        return std::optional<std::string>();
    }
    if (!found->is_string()) {
        return std::unexpected(Error(fmt::format("\"{}{}\" is not a text", where, name)));
    }
    return std::optional<std::string>(found->get<std::string>());
}

/// The number member `name`: nothing when it is missing or null (a value that was not finite
/// is written as null), an error when it is something else.
quimbrel::Result<std::optional<double>> number_of(const json& object, const char* name,
                                                  std::string_view where = {}) {
    const json* found = member(object, name);
    if (found == nullptr || found->is_null()) {
        return std::optional<double>();
    }
    if (!found->is_number()) {
        return std::unexpected(Error(fmt::format("\"{}{}\" is not a number", where, name)));
    }
    return std::optional<double>(found->get<double>());
}

/// The whole number member `name` from 0 to `max`: nothing when it is missing or null.
quimbrel::Result<std::optional<std::uint64_t>> whole_of(const json& object, const char* name,
                                                        std::uint64_t max,
                                                        std::string_view where = {}) {
    const json* found = member(object, name);
    if (found == nullptr || found->is_null()) {
        return std::optional<std::uint64_t>();
    }
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > max) {
        return std::unexpected(
            Error(fmt::format("\"{}{}\" is not a whole number from 0 to {}", where, name, max)));
    }
    return std::optional<std::uint64_t>(found->get<std::uint64_t>());
}

/// The object member `name`, or null when it is missing, null or no object.
const json* object_member(const json& object, const char* name) {
    const json* found = member(object, name);
    return found != nullptr && found->is_object() ? found : nullptr;
}

/// A text that counts only when it is not empty (result.json writes "" for no certificate).
std::optional<std::string> not_empty(std::optional<std::string> text) {
    if (text && text->empty()) {
        return std::nullopt;
    }
    return text;
}

/// Reads the members of `object` into their targets, stopping at the first that does not read.
/// `where` prefixes the members' names in the error ("channels[0].").
class Reader {
  public:
    Reader(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

    Reader& text(const char* name, std::optional<std::string>& target) {
        if (error_) {
            return *this;
        }
        if (auto value = text_of(object_, name, where_)) {
            target = std::move(*value);
        } else {
            error_ = value.error();
        }
        return *this;
    }

    Reader& number(const char* name, std::optional<double>& target) {
        if (error_) {
            return *this;
        }
        if (auto value = number_of(object_, name, where_)) {
            target = *value;
        } else {
            error_ = value.error();
        }
        return *this;
    }

    template <typename T>
    Reader& whole(const char* name, std::optional<T>& target) {
        if (error_) {
            return *this;
        }
        if (auto value = whole_of(object_, name, std::numeric_limits<T>::max(), where_)) {
            target = value->has_value() ? std::optional<T>(static_cast<T>(**value)) : std::nullopt;
        } else {
            error_ = value.error();
        }
        return *this;
    }

    /// The first error, or nothing.
    quimbrel::Result<> done() const {
        if (error_) {
            return std::unexpected(*error_);
        }
        return {};
    }

  private:
    const json& object_;
    std::string where_;
    std::optional<Error> error_{};
};

/// The verdict key of `object`'s "verdict", else of its "pass" (a kmvcal before verdicts);
/// nothing when it has neither.
quimbrel::Result<std::optional<std::string>> verdict_in(const json& object,
                                                        std::string_view where = {}) {
    auto key = text_of(object, "verdict", where);
    if (!key) {
        return std::unexpected(key.error());
    }
    if (*key) {
        if (!verdict_of_key(**key)) {
            return std::unexpected(Error(fmt::format(R"("{}verdict" "{}" is not a verdict)", where,
                                                     base::utf8::shown(**key))));
        }
        return *key;
    }
    const json* pass = member(object, "pass");
    if (pass != nullptr && pass->is_boolean()) {
        return std::optional<std::string>(pass->get<bool>() ? "pass" : "fail");
    }
    return std::optional<std::string>();
}

/// The pass of `object`: its "pass", else its verdict's (PASS alone passes).
std::optional<bool> pass_in(const json& object, const std::optional<std::string>& verdict) {
    const json* pass = member(object, "pass");
    if (pass != nullptr && pass->is_boolean()) {
        return pass->get<bool>();
    }
    if (verdict) {
        return *verdict == "pass";
    }
    return std::nullopt;
}

/// The pass and verdict of `object` into `pass` and `verdict`; the error names the one it has
/// neither of.
quimbrel::Result<> pass_and_verdict(const json& object, std::string_view where, bool& pass,
                                    std::string& verdict) {
    auto key = verdict_in(object, where);
    if (!key) {
        return std::unexpected(key.error());
    }
    const auto passed = pass_in(object, *key);
    if (!passed) {
        return std::unexpected(
            Error(fmt::format(R"({}it has neither "verdict" nor "pass")", where)));
    }
    pass = *passed;
    verdict = key->value_or(*passed ? "pass" : "fail");
    return {};
}

/// The decision rule's name of "decision_rule": "guarded", "simple", or nothing (a kmvcal before
/// decision rules).
quimbrel::Result<std::optional<std::string>> rule_in(const json& object) {
    auto rule = text_of(object, "decision_rule");
    if (!rule) {
        return std::unexpected(rule.error());
    }
    if (*rule && **rule != "guarded" && **rule != "simple") {
        return std::unexpected(Error(fmt::format(
            R"("decision_rule" "{}" is neither guarded nor simple)", base::utf8::shown(**rule))));
    }
    return *rule;
}

/// The hysteresis {set_point, counts, u} of a channel, when it has one.
quimbrel::Result<> hysteresis_into(const json& entry, const std::string& where,
                                   StoredChannel& channel) {
    const json* hysteresis = object_member(entry, "hysteresis");
    if (hysteresis == nullptr) {
        return {};
    }
    return Reader(*hysteresis, where + "hysteresis.")
        .number("set_point", channel.hysteresis_set_point)
        .number("counts", channel.hysteresis_counts)
        .number("u", channel.hysteresis_u)
        .done();
}

/// The channel number, pass, verdict, the loopback line's numbers and the hysteresis of one
/// entry of "channels", as result.json and the history line both write them.
quimbrel::Result<StoredChannel> channel_of(const json& entry, std::size_t k) {
    const std::string where = fmt::format("channels[{}].", k);
    if (!entry.is_object()) {
        return std::unexpected(Error(fmt::format("channels[{}] is not an object", k)));
    }
    StoredChannel channel;
    std::optional<std::size_t> index;
    if (auto read = Reader(entry, where).whole("channel", index).done(); !read) {
        return std::unexpected(read.error());
    }
    if (!index) {
        return std::unexpected(Error(fmt::format("channels[{}] has no \"channel\"", k)));
    }
    channel.channel = *index;
    if (auto read = pass_and_verdict(entry, where, channel.pass, channel.verdict); !read) {
        return std::unexpected(read.error());
    }
    auto read = Reader(entry, where)
                    .number("gain", channel.gain)
                    .number("gain_se", channel.gain_se)
                    .number("offset", channel.offset)
                    .number("offset_se", channel.offset_se)
                    .number("gain_error_ppm", channel.gain_error_ppm)
                    .number("nonlinearity", channel.nonlinearity)
                    .number("noise", channel.noise)
                    .number("scatter", channel.scatter)
                    .done();
    if (!read) {
        return std::unexpected(read.error());
    }
    if (auto hysteresis = hysteresis_into(entry, where, channel); !hysteresis) {
        return std::unexpected(hysteresis.error());
    }
    return channel;
}

/// The U of the loopback line's gain error, offset and nonlinearity, from the decisions of the
/// channel's "judgements" entry of kind "loopback" in result.json: U in the unit of its value
/// (ppm for the gain error, counts for the others), as the history line has them.
quimbrel::Result<> loopback_u_into(const json& entry, const std::string& where,
                                   StoredChannel& channel) {
    const json* judgements = member(entry, "judgements");
    if (judgements == nullptr || !judgements->is_array()) {
        return {};
    }
    for (const json& j : *judgements) {
        const json* kind = j.is_object() ? member(j, "kind") : nullptr;
        if (kind == nullptr || !kind->is_string() || kind->get<std::string>() != "loopback") {
            continue;
        }
        const json* decisions = object_member(j, "decisions");
        if (decisions == nullptr) {
            return {};
        }
        const std::string within = where + "judgements.decisions.";
        for (const auto& [name, target] : {std::pair{"gain_error", &channel.gain_error_u_ppm},
                                           std::pair{"offset", &channel.offset_u},
                                           std::pair{"nonlinearity", &channel.nonlinearity_u}}) {
            if (const json* decision = object_member(*decisions, name)) {
                auto read = Reader(*decision, within + name + ".").number("expanded", *target);
                if (auto done = read.done(); !done) {
                    return std::unexpected(done.error());
                }
            }
        }
        return {};
    }
    return {};
}

/// The channels of "channels" with `more` read into each from its entry: the loopback line's U
/// of result.json, or the history line's.
template <typename More>
quimbrel::Result<std::vector<StoredChannel>> channels_of(const json& object, More more) {
    const json* channels = member(object, "channels");
    if (channels == nullptr || !channels->is_array()) {
        return std::unexpected(Error("it has no \"channels\""));
    }
    std::vector<StoredChannel> out;
    for (std::size_t k = 0; k < channels->size(); ++k) {
        const json& entry = (*channels)[k];
        auto channel = channel_of(entry, k);
        if (!channel) {
            return std::unexpected(channel.error());
        }
        if (auto read = more(entry, fmt::format("channels[{}].", k), *channel); !read) {
            return std::unexpected(read.error());
        }
        out.push_back(std::move(*channel));
    }
    return out;
}

/// The history line's U of a channel: gain_error_U_ppm, offset_U, nonlinearity_U.
quimbrel::Result<> line_u_into(const json& entry, const std::string& where,
                               StoredChannel& channel) {
    return Reader(entry, where)
        .number("gain_error_U_ppm", channel.gain_error_u_ppm)
        .number("offset_U", channel.offset_u)
        .number("nonlinearity_U", channel.nonlinearity_u)
        .done();
}

/// The start, finish, pass, verdict and decision rule both files carry alike.
quimbrel::Result<> times_and_verdict(const json& object, bool finished_only, StoredRun& run) {
    std::optional<std::string> started;
    std::optional<std::string> finished;
    if (auto read = Reader(object, "").text("started", started).text("finished", finished).done();
        !read) {
        return std::unexpected(read.error());
    }
    if ((!started && !finished_only) || !finished) {
        return std::unexpected(
            Error(fmt::format("it has no \"{}\"", finished ? "started" : "finished")));
    }
    run.started = started.value_or("");
    run.finished = *finished;
    if (auto read = pass_and_verdict(object, "", run.pass, run.verdict); !read) {
        return std::unexpected(read.error());
    }
    auto rule = rule_in(object);
    if (!rule) {
        return std::unexpected(rule.error());
    }
    run.decision_rule = std::move(*rule);
    return {};
}

/// result.json's "identity" into `run`: the device, the operator, the certificate and its
/// sequence, the reference's serial, certificate and due date, the as-found run's certificate
/// and the refit's original.
quimbrel::Result<> identity_into(const json& identity, StoredRun& run) {
    auto read = Reader(identity, "identity.")
                    .text("device_model", run.device_model)
                    .whole("firmware", run.firmware)
                    .text("device_serial", run.device_serial)
                    .text("operator", run.operator_name)
                    .text("certificate", run.certificate)
                    .whole("sequence", run.sequence)
                    .done();
    if (!read) {
        return std::unexpected(read.error());
    }
    run.certificate = not_empty(std::move(run.certificate));
    if (const json* reference = object_member(identity, "reference")) {
        read = Reader(*reference, "identity.reference.")
                   .text("serial", run.reference_serial)
                   .text("certificate", run.reference_certificate)
                   .text("due_on", run.reference_due_on)
                   .done();
        if (!read) {
            return std::unexpected(read.error());
        }
    }
    if (const json* found = object_member(identity, "as_found")) {
        read = Reader(*found, "identity.as_found.")
                   .text("certificate", run.as_found_certificate)
                   .done();
        if (!read) {
            return std::unexpected(read.error());
        }
    }
    if (const json* original = object_member(identity, "recalculated_from")) {
        read = Reader(*original, "identity.recalculated_from.")
                   .text("folder", run.recalculated_from)
                   .text("run_id", run.refit_of)
                   .done();
        if (!read) {
            return std::unexpected(read.error());
        }
        run.refit_of = not_empty(std::move(run.refit_of));
    }
    return {};
}

/// The history line's device, certificate, operator, reference and earlier runs into `run`.
quimbrel::Result<> line_identity_into(const json& line, StoredRun& run) {
    if (const json* device = object_member(line, "device")) {
        auto read = Reader(*device, "device.")
                        .text("model", run.device_model)
                        .whole("firmware", run.firmware)
                        .text("serial", run.device_serial)
                        .done();
        if (!read) {
            return std::unexpected(read.error());
        }
    }
    if (const json* reference = object_member(line, "reference")) {
        auto read = Reader(*reference, "reference.")
                        .text("serial", run.reference_serial)
                        .text("certificate", run.reference_certificate)
                        .text("due_on", run.reference_due_on)
                        .done();
        if (!read) {
            return std::unexpected(read.error());
        }
    }
    auto read = Reader(line, "")
                    .text("certificate", run.certificate)
                    .whole("sequence", run.sequence)
                    .text("operator", run.operator_name)
                    .text("as_found", run.as_found_certificate)
                    .text("recalculated_from", run.recalculated_from)
                    .text("refit_of", run.refit_of)
                    .text("kmvcal", run.program_version)
                    .text("bench", run.bench)
                    .done();
    if (!read) {
        return std::unexpected(read.error());
    }
    run.certificate = not_empty(std::move(run.certificate));
    return {};
}

/// A text that may be missing: null when it is.
ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

/// A number that may be missing: null when it is.
ordered_json optional_number(const std::optional<double>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

/// One channel of history_run_line: the members of history_line's, the optional ones only
/// when the channel has them.
ordered_json channel_line(const StoredChannel& c) {
    ordered_json out = {{"channel", c.channel},
                        {"gain", optional_number(c.gain)},
                        {"gain_se", optional_number(c.gain_se)},
                        {"offset", optional_number(c.offset)},
                        {"offset_se", optional_number(c.offset_se)},
                        {"gain_error_ppm", optional_number(c.gain_error_ppm)},
                        {"nonlinearity", optional_number(c.nonlinearity)},
                        {"noise", optional_number(c.noise)}};
    if (c.scatter) {
        out["scatter"] = *c.scatter;
    }
    if (c.hysteresis_set_point || c.hysteresis_counts || c.hysteresis_u) {
        out["hysteresis"] = {{"set_point", optional_number(c.hysteresis_set_point)},
                             {"counts", optional_number(c.hysteresis_counts)},
                             {"u", optional_number(c.hysteresis_u)}};
    }
    out["pass"] = c.pass;
    out["verdict"] = c.verdict.empty() ? ordered_json(nullptr) : ordered_json(c.verdict);
    for (const auto& [name, value] :
         {std::pair{"gain_error_U_ppm", &c.gain_error_u_ppm}, std::pair{"offset_U", &c.offset_u},
          std::pair{"nonlinearity_U", &c.nonlinearity_u}}) {
        if (*value) {
            out[name] = **value;
        }
    }
    return out;
}

/// `error` as the reason of a file's text: "it is not a run: ..." is said by the caller.
Error not_a(std::string_view what, const Error& error) {
    return Error(fmt::format("{}: {}", what, error.text()), error.causes());
}

}  // namespace

quimbrel::Result<StoredRun> run_of_result(std::string_view result_json, std::string folder) {
    auto object = object_of(result_json);
    if (!object) {
        return std::unexpected(object.error());
    }
    const json& result = *object;
    StoredRun run;
    run.folder = std::move(folder);
    if (auto read = times_and_verdict(result, false, run); !read) {
        return std::unexpected(not_a("not a result of kmvcal", read.error()));
    }
    std::optional<std::string> run_id;
    std::optional<std::string> source;
    auto read = Reader(result, "")
                    .text("run_id", run_id)
                    .text("source", source)
                    .text("kmvcal", run.program_version)
                    .done();
    if (!read) {
        return std::unexpected(read.error());
    }
    run.run_id = run_id.value_or("");
    // A result.json that does not say its source: a refit names the points file it read.
    run.source = source.value_or(result.contains("points_file") ? "fit" : "sweep");
    if (const json* identity = object_member(result, "identity")) {
        if (auto done = identity_into(*identity, run); !done) {
            return std::unexpected(done.error());
        }
    }
    auto channels = channels_of(result, loopback_u_into);
    if (!channels) {
        return std::unexpected(channels.error());
    }
    run.channels = std::move(*channels);
    run.document = std::string(result_json);
    return run;
}

quimbrel::Result<StoredRun> run_of_history_line(std::string_view line) {
    auto object = object_of(line);
    if (!object) {
        return std::unexpected(object.error());
    }
    const json& parsed = *object;
    StoredRun run;
    // "started" came into the line after the first kmvcal: a line may have the finish alone.
    if (auto read = times_and_verdict(parsed, true, run); !read) {
        return std::unexpected(read.error());
    }
    std::optional<std::string> run_id;
    std::optional<std::string> source;
    std::optional<std::string> folder;
    auto read = Reader(parsed, "")
                    .text("run_id", run_id)
                    .text("source", source)
                    .text("folder", folder)
                    .done();
    if (!read) {
        return std::unexpected(read.error());
    }
    if (!source || !folder) {
        return std::unexpected(
            Error(fmt::format("it has no \"{}\"", source ? "folder" : "source")));
    }
    run.run_id = run_id.value_or("");
    run.source = std::move(*source);
    run.folder = std::move(*folder);
    if (auto done = line_identity_into(parsed, run); !done) {
        return std::unexpected(done.error());
    }
    auto channels = channels_of(parsed, line_u_into);
    if (!channels) {
        return std::unexpected(channels.error());
    }
    run.channels = std::move(*channels);
    return run;
}

std::string history_run_line(const StoredRun& run) {
    ordered_json line = ordered_json::object();
    line["run_id"] = run.run_id.empty() ? ordered_json(nullptr) : ordered_json(run.run_id);
    line["started"] = run.started;
    line["finished"] = run.finished;
    line["source"] = run.source;
    line["folder"] = run.folder;
    line["pass"] = run.pass;
    line["device"] = {
        {"model", optional_text(run.device_model)},
        {"firmware", run.firmware ? ordered_json(*run.firmware) : ordered_json(nullptr)},
        {"serial", optional_text(run.device_serial)}};
    line["certificate"] = optional_text(run.certificate);
    line["sequence"] = run.sequence ? ordered_json(*run.sequence) : ordered_json(nullptr);
    line["operator"] = optional_text(run.operator_name);
    line["reference"] =
        run.reference_serial || run.reference_certificate || run.reference_due_on
            ? ordered_json{{"serial", optional_text(run.reference_serial)},
                           {"certificate", optional_text(run.reference_certificate)},
                           {"due_on", optional_text(run.reference_due_on)}}
            : ordered_json(nullptr);
    line["decision_rule"] = optional_text(run.decision_rule);
    line["verdict"] = run.verdict.empty() ? ordered_json(nullptr) : ordered_json(run.verdict);
    line["as_found"] = optional_text(run.as_found_certificate);
    line["recalculated_from"] = optional_text(run.recalculated_from);
    line["refit_of"] = optional_text(run.refit_of);
    line["kmvcal"] = optional_text(run.program_version);
    line["bench"] = optional_text(run.bench);
    ordered_json channels = ordered_json::array();
    for (const StoredChannel& c : run.channels) {
        channels.push_back(channel_line(c));
    }
    line["channels"] = std::move(channels);
    // A folder name that is not UTF-8 is kept readable rather than refused, as history_line does.
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace kmvcal
