/*
 * Turns the values saved before a sweep into a record file and, for a record that a run left
 * behind, checks it against the attached table and writes its values back. FileRunRecord builds
 * the record from the catalogue's entries, writes it in saving() and removes it in given_back().
 * give_back_unfinished() takes the other half: it reads the file, has record_mismatch() compare
 * place, headers and values, and writes to the table only after that check has passed for the
 * whole record. The file is removed last, so a run stopped between two writes can be given back
 * again from the same record.
 */
#include "tools/kmvcal/commands/run_in_progress.h"

#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "support/time_stamp.h"
#include "ulvlibsh/value.h"

namespace kmvcal {
namespace {

using quimbrel::Error;
using support::HeldValue;
using support::RunInProgress;

// Stores the record's index and raw header beside the value, which is what record_mismatch() later
// compares with the table to tell that the same place still holds the same record.
HeldValue held(const ulvlibsh::LibShItem& item, std::int64_t value) {
    return HeldValue{.index = item.index(),
                     .name = std::string(item.raw().name_text()),
                     .type = static_cast<char>(item.raw().type_),
                     .length = item.raw().length,
                     .value = value};
}

// The record's header as a message shows it: "KMVSH_AO_00 (record 30, type W, 2 bytes)".
std::string header_text(std::string_view name, std::size_t index, char type, std::int32_t length) {
    return fmt::format("{} (record {}, type {}, {} bytes)", base::utf8::shown(name), index,
                       ulvlibsh::type_text(static_cast<std::int8_t>(type)), length);
}

}  // namespace

// The outcome is the caller's, since the same failure can end a sweep or a restore; held() alone
// decides whether the message blames another sweep or the lock itself.
quimbrel::Error refused_claim(const support::ClaimFailure& failure, std::string_view outcome) {
    if (failure.held()) {
        return Error(
            fmt::format("the table is in use by another sweep: {}; {}", failure.message, outcome));
    }
    return Error(fmt::format("cannot take the table's claim: {}; {}", failure.message, outcome));
}

// Writer and checker both pass through here, so two spellings of one folder compare equal.
// weakly_canonical also resolves symbolic links in the part of the path that exists; when it fails
// it returns an empty path, and the absolute one is used with its dots folded, /a/./b/../c
// becoming /a/c.
std::string record_root(const std::string& root) {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(root, ignored);
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ignored);
    return (canonical.empty() ? absolute : canonical).lexically_normal().string();
}

// Only the table's address is kept, so the table has to outlive this object; place, path and say
// are owned.
FileRunRecord::FileRunRecord(const ulvlibsh::LibShTable& table, TablePlace place, std::string path,
                             Say say)
    : table_(&table), place_(std::move(place)), path_(std::move(path)), say_(std::move(say)) {}

// A name the table does not find is skipped here without an error. saving() notices it by the
// count of values, so a caller that uses this method directly has to check for itself.
RunInProgress FileRunRecord::record_of(const SavedOutputs& saved) const {
    RunInProgress record;
    record.pid = support::this_process_id();
    record.started = support::utc_time_stamp(std::chrono::system_clock::now(), 0);
    record.root = record_root(place_.root);
    record.region = place_.region;
    // The catalogue is resolved by the sweep's bench already; a const table cannot resolve it,
    // so the records are found by their names, as the bench found them.
    for (std::size_t k = 0; k < saved.output_names.size() && k < saved.outputs.size(); ++k) {
        if (const ulvlibsh::LibShItem* item = table_->find(saved.output_names[k])) {
            record.values.push_back(held(*item, saved.outputs[k]));
        }
    }
    // The relay request goes in last, and give_back_unfinished() writes in the record's order, so
    // the outputs have their old values back before the relay request is written.
    if (const ulvlibsh::LibShItem* relay = table_->find(saved.relay_name)) {
        record.values.push_back(held(*relay, saved.relay));
    }
    return record;
}

quimbrel::Result<> FileRunRecord::saving(const SavedOutputs& saved) {
    const RunInProgress record = record_of(saved);
    // One value for each output plus the relay request: two outputs need three values. Fewer means
    // that a name was not found or that there are fewer names than outputs, and the run stops here
    // before a file with a gap in it is written.
    if (record.values.size() != saved.outputs.size() + 1) {
        return std::unexpected(
            Error(fmt::format("cannot write {}: a record the sweep writes has no name in the "
                              "table",
                              path_)));
    }
    return support::write_record(path_, record);
}

void FileRunRecord::given_back() noexcept {
    // The method is noexcept, while formatting the message or calling say_ may throw; an exception
    // that got out would end the process.
    try {
        if (auto removed = support::remove_record(path_); !removed) {
            say_(fmt::format("{}; `kmvcal restore` would give the same values back again",
                             removed.error().text()));
        }
    } catch (...) {
        // Said nothing: the record stays, and gives back only what was given back already.
    }
}

// The first difference found is the one reported: region, root, then each value in the record's
// order. Nothing here writes to the table.
std::optional<std::string> record_mismatch(const RunInProgress& record,
                                           const ulvlibsh::LibShTable& table,
                                           const TablePlace& place) {
    if (record.region != place.region) {
        return fmt::format("it is the record of a run on the region {}, not {}",
                           base::utf8::shown(record.region), base::utf8::shown(place.region));
    }
    if (const std::string root = record_root(place.root); record.root != root) {
        return fmt::format("it is the record of a run on the table of {}, not {}",
                           base::utf8::shown(record.root), base::utf8::shown(root));
    }
    for (const HeldValue& v : record.values) {
        const std::string saved = header_text(v.name, v.index, v.type, v.length);
        // Has to come before the items are indexed: the index was read from a file and may lie
        // past the end of this table.
        if (v.index >= table.items().size()) {
            return fmt::format("the run saved {}, but the table holds {} records", saved,
                               table.items().size());
        }
        const ulvlibsh::LibShItem& item = table.items()[v.index];
        const std::string_view name = item.raw().name_text();
        const char type = static_cast<char>(item.raw().type_);
        if (name != v.name || type != v.type || item.raw().length != v.length) {
            return fmt::format("the run saved {}, where the table now holds {}", saved,
                               header_text(name, v.index, type, item.raw().length));
        }
        const std::optional<ulvlibsh::LibShValueType> kind =
            ulvlibsh::value_type(static_cast<std::int8_t>(v.type));
        // The saved value is an integer, so text and real records are refused outright. Parsing
        // its decimal text applies the type's own range: 300 for a record of type B is refused.
        // give_back_unfinished() relies on this check when it dereferences the same two results
        // untested.
        if (!kind || kind->kind == ulvlibsh::LibShValueKind::text ||
            kind->kind == ulvlibsh::LibShValueKind::real ||
            !ulvlibsh::parse_value(*kind, std::to_string(v.value))) {
            return fmt::format("the run saved {} = {}, which is no value of its type", saved,
                               v.value);
        }
    }
    return std::nullopt;
}

std::string held_values_text(const RunInProgress& record) {
    std::string text;
    for (const HeldValue& v : record.values) {
        text +=
            fmt::format("{}{} = {}", text.empty() ? "" : ", ", base::utf8::shown(v.name), v.value);
    }
    return text;
}

quimbrel::Result<Unfinished> give_back_unfinished(ulvlibsh::LibShTable& table,
                                                  const TablePlace& place, const std::string& path,
                                                  const Say& say) {
    auto found = support::read_record(path);
    if (!found) {
        return std::unexpected(Error(fmt::format(
            "{}; nothing was written to the table: look at the file, set the outputs by hand "
            "and remove it",
            found.error().text())));
    }
    // Two levels: the outer result says whether the read succeeded, the inner one whether there
    // was a record at all. No record is the ordinary case and says nothing.
    if (!*found) {
        return Unfinished::none;
    }
    const RunInProgress& record = **found;
    // Said before the check, so the operator learns which process left the record even when it is
    // then refused.
    say(fmt::format("a run that did not finish (process {}, started {}) left {}", record.pid,
                    record.started, path));
    if (const std::optional<std::string> mismatch = record_mismatch(record, table, place)) {
        return std::unexpected(Error(fmt::format(
            "the values saved in {} are not given back: {}; nothing was written to the table. "
            "Set these by hand where they belong: {}, then remove {}",
            path, *mismatch, held_values_text(record), path)));
    }
    // All values are parsed before the first is written. The indexes and both dereferences hold
    // only because record_mismatch() found nothing against this record.
    std::vector<const ulvlibsh::LibShItem*> targets;
    std::vector<ulvlibsh::LibShValue> values;
    for (const HeldValue& v : record.values) {
        targets.push_back(&table.items()[v.index]);
        values.push_back(*ulvlibsh::parse_value(
            *ulvlibsh::value_type(static_cast<std::int8_t>(v.type)), std::to_string(v.value)));
    }
    table.watch(targets);
    table.check_records();
    for (std::size_t k = 0; k < targets.size(); ++k) {
        ulvlibsh::write_value(*targets[k], values[k]);
    }
    say(fmt::format("outputs given back: {}", held_values_text(record)));
    // Follows the last write: removed any earlier, the old values would be lost if the process
    // died between. A failure is an error although the table already has its values, and the
    // message tells the operator so.
    if (auto removed = support::remove_record(path); !removed) {
        return std::unexpected(Error(fmt::format(
            "{}; the values were given back, remove it by hand", removed.error().text())));
    }
    return Unfinished::given_back;
}

}  // namespace kmvcal
