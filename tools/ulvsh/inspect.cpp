/*
 * Turns records of an attached table into the text, JSON and CSV that the commands print, and
 * turns name and value pairs into writes. Selections and planned writes hold pointers to the
 * table's items, so the table has to outlive them. Writing takes two steps: plan_writes looks up
 * and parses every pair, and only then does make_writes touch the table. WatchView alone keeps
 * state, the values of its last frame, to mark what changed since. Names and values pass through
 * base::utf8::shown before they are laid out as text, which keeps their control characters out of
 * the layout.
 */
#include "tools/ulvsh/inspect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "support/columns.h"
#include "support/time_stamp.h"
#include "tools/ulvsh/format.h"
#include "tools/ulvsh/names.h"
#include "ulvlibsh/json/variable_json.h"

namespace ulvsh {
namespace {

using ulvlibsh::LibShItem;
using ulvlibsh::LibShTable;
using ulvlibsh::LibShValue;
using ulvlibsh::LibShValueType;
using ulvlibsh::type_text;
using ulvlibsh::value_text;

std::string_view name_of(const LibShItem& item) {
    return item.raw().name_text();
}

// Only picks the wording of select's error; the matching itself goes through glob_match for plain
// names too.
bool has_wildcard(std::string_view pattern) noexcept {
    return pattern.find_first_of("*?[") != std::string_view::npos;
}

// "; closest: A, B, C", or nothing when no name is close.
std::string closest_hint(const LibShTable& table, std::string_view name) {
    // Built afresh from the whole table, which is affordable because it happens only once a lookup
    // has failed. The views point into the records' names.
    std::vector<std::string_view> candidates;
    candidates.reserve(table.items().size());
    for (const LibShItem& item : table.items()) {
        candidates.push_back(name_of(item));
    }
    const std::vector<std::string> near = closest_names(name, candidates);
    if (near.empty()) {
        return {};
    }
    std::string hint = "; closest: ";
    for (std::size_t k = 0; k < near.size(); ++k) {
        hint += (k > 0 ? ", " : "") + base::utf8::shown(near[k]);
    }
    return hint;
}

// Shared by select, resolve and plan_writes, so that a mistyped name gets the same message and
// hint from each.
quimbrel::Error unknown_name(const LibShTable& table, std::string_view name) {
    return quimbrel::Error(fmt::format("no variable is named \"{}\"{}", base::utf8::shown(name),
                                       closest_hint(table, name)));
}

// A number as JSON writes it: the shortest digits that read back the same, null when it is not
// finite.
std::string number_json(double number) {
    return nlohmann::json(number).dump();
}

// A count of the watchdog as its record's type shows it, as `get` shows the record's value: the
// driver counts the first two bytes, which a record of type W reads as signed.
std::string watchdog_count(const LibShItem& watchdog, std::uint16_t count) {
    const std::optional<ulvlibsh::LibShValueType> type = ulvlibsh::value_type(watchdog.raw().type_);
    if (!type || type->width != sizeof count ||
        (type->kind != ulvlibsh::LibShValueKind::signed_integer &&
         type->kind != ulvlibsh::LibShValueKind::unsigned_integer)) {
        // A record of another width or kind cannot show the two counted bytes as its own value, so
        // the count is given as a plain unsigned number.
        return std::to_string(count);
    }
    // The count's bytes are handed over as they lie in memory, and the type decides how they read:
    // 65535 comes out as -1 for a signed record and as 65535 for an unsigned one.
    std::array<std::uint8_t, sizeof count> bytes{};
    std::memcpy(bytes.data(), &count, sizeof count);
    return ulvlibsh::render_value(*type, bytes);
}

// The object of `ulvsh status --json`, written as it goes: the driver's liveness, then each
// status variable's value as value_json gives it.
std::string status_json(const ulvlibsh::LibShCached& vars, const ulvlibsh::LibShLiveness& live,
                        double seconds) {
    // Doubled braces are fmt's escape for single ones. The last pair closes only the watchdog
    // object; the outer object stays open for the members below and is closed after the loop. A
    // missing rate is written as null, so the key is there either way.
    std::string out =
        fmt::format(R"({{"alive":{},"watchdog":{{"first":{},"last":{},"changes":{},"watched_s":{},)"
                    R"("rate_hz":{}}})",
                    live.alive, watchdog_count(*vars.watchdog, live.first),
                    watchdog_count(*vars.watchdog, live.last), live.changes, number_json(seconds),
                    live.rate_hz ? number_json(*live.rate_hz) : "null");
    // The keys are the output's own names and need not follow the field names. Each pointer is
    // dereferenced in the loop, so a field added here has to be set.
    const std::pair<std::string_view, const LibShItem*> members[] = {
        {"connect_status", vars.connect_status},
        {"connect_indicator", vars.connect_indikator},
        {"last_contact", vars.last_contact},
        {"last_data", vars.last_data},
        {"relay_request", vars.set_output_relay},
        {"relay_read_back", vars.get_output_relay},
        {"errors_in", vars.errors_in},
        {"errors_out", vars.errors_out},
    };
    for (const auto& [key, item] : members) {
        out += ",\"";
        out += key;
        out += "\":";
        out += ulvlibsh::json::value_json(*item, false);
    }
    out += "}\n";
    return out;
}

}  // namespace

// Without patterns every record is chosen. With them the result follows the table's order, not the
// patterns', and holds a record once however many patterns match it: "A*" and "AB" over records AB
// and AC give AB, AC. One pattern without a match fails the whole selection.
Result<Items> select(const LibShTable& table, const std::vector<std::string>& patterns) {
    Items chosen;
    if (patterns.empty()) {
        chosen.reserve(table.items().size());
        for (const LibShItem& item : table.items()) {
            chosen.push_back(&item);
        }
        return chosen;
    }
    std::vector<bool> matched(patterns.size(), false);
    for (const LibShItem& item : table.items()) {
        const std::string_view name = name_of(item);
        bool any = false;
        // The loop goes on after a match, because every pattern has to learn whether it matched.
        // Stopping at "A*" for record AB would leave the pattern "AB" reported as matching
        // nothing.
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            if (glob_match(patterns[p], name)) {
                matched[p] = true;
                any = true;
            }
        }
        if (any) {
            chosen.push_back(&item);
        }
    }
    // The first unmatched pattern in the order given is the one reported. Close names are offered
    // only for a plain name, as a wildcard pattern is not a misspelt name.
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        if (!matched[p]) {
            if (!has_wildcard(patterns[p])) {
                return std::unexpected(unknown_name(table, patterns[p]));
            }
            return std::unexpected(quimbrel::Error(
                fmt::format("no variable matches \"{}\"", base::utf8::shown(patterns[p]))));
        }
    }
    return chosen;
}

// Unlike select, this keeps the order of the names given and repeats a record whose name is given
// twice. Names are looked up exactly, without wildcards, and the first unknown one ends it.
Result<Items> resolve(const LibShTable& table, const std::vector<std::string>& names) {
    Items found;
    found.reserve(names.size());
    for (const std::string& name : names) {
        const LibShItem* item = table.find(name);
        if (item == nullptr) {
            return std::unexpected(unknown_name(table, name));
        }
        found.push_back(item);
    }
    return found;
}

// Walks the whole table on each call, so run_set calls it only when the table has fewer names than
// records.
std::size_t records_named(const LibShTable& table, std::string_view name) {
    std::size_t count = 0;
    for (const LibShItem& item : table.items()) {
        count += name_of(item) == name ? 1u : 0u;
    }
    return count;
}

std::string list_text(std::span<const LibShItem* const> items, const Style& style) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(items.size() + 1);
    rows.push_back({"index", "name", "type", "size", "value"});
    for (const LibShItem* item : items) {
        const ulvlibsh::LibShItemRaw& record = item->raw();
        // Cells moved into their row: a row made from a list of cells would copy each one.
        std::vector<std::string>& row = rows.emplace_back();
        // The cells have to match the header row and the alignments below in number and order; a
        // new column needs a change in all three places.
        row.reserve(5);
        row.push_back(std::to_string(item->index()));
        row.push_back(base::utf8::shown(record.name_text()));
        row.push_back(type_text(record.type_));
        row.push_back(std::to_string(record.length));
        row.push_back(base::utf8::shown(value_text(*item, style.raw)));
    }
    return lay_out_columns(
        rows, {Align::right, Align::left, Align::left, Align::right, Align::left}, style.terminal);
}

std::string list_json(std::span<const LibShItem* const> items, bool raw) {
    // Each object is written as it comes: a table's worth of JSON objects is never built.
    std::string out = "[";
    for (const LibShItem* item : items) {
        // More than the opening bracket means that an object is already there and a comma is due.
        // With no items the result is an empty array.
        if (out.size() > 1) {
            out += ',';
        }
        out += ulvlibsh::json::variable_json(*item, raw);
    }
    out += "]\n";
    return out;
}

// One line for each item in the order given, without names, so a caller tells values apart by
// position. Escaping the value's control characters keeps it on its line.
std::string get_text(std::span<const LibShItem* const> items, bool raw) {
    std::string out;
    for (const LibShItem* item : items) {
        out += base::utf8::shown(value_text(*item, raw));
        out += '\n';
    }
    return out;
}

// Reads the table but changes nothing in it. The first unknown name or unreadable value discards
// the whole plan, which is what lets the messages say that nothing was written.
Result<std::vector<Write>> plan_writes(const LibShTable& table, std::span<const std::string> pairs,
                                       bool raw) {
    std::vector<Write> writes;
    // Names sit at even places and their values right after them; testing k + 1 keeps the value's
    // index in range, and an empty list gives an empty plan.
    for (std::size_t k = 0; k + 1 < pairs.size(); k += 2) {
        const std::string& name = pairs[k];
        const std::string& text = pairs[k + 1];
        const LibShItem* item = table.find(name);
        if (item == nullptr) {
            return std::unexpected(unknown_name(table, name));
        }
        const ulvlibsh::LibShItemRaw& record = item->raw();
        const std::optional<LibShValueType> type = ulvlibsh::value_type(record.type_);
        std::expected<LibShValue, std::string> value;
        // Raw input works even for an unknown type letter: the width then comes from the record
        // instead of the type. Without raw, an unknown type leaves no way to read the text, hence
        // the error below.
        if (raw) {
            value = ulvlibsh::parse_raw(type ? type->width : ulvlibsh::value_width(record), text);
        } else if (type) {
            value = ulvlibsh::parse_value(*type, text);
        } else {
            value = std::unexpected(
                fmt::format("its type letter {} is unknown: give the value as hex with --raw",
                            type_text(record.type_)));
        }
        if (!value) {
            return std::unexpected(quimbrel::Error(
                fmt::format("{} {}: {}; nothing was written", base::utf8::shown(name),
                            base::utf8::shown(text), value.error())));
        }
        writes.push_back({item, *value});
    }
    return writes;
}

// Checks nothing itself and relies on plan_writes having parsed each value for its record. Writes
// go in the order of the pairs, so for a name given twice the later value is written last.
void make_writes(std::span<const Write> writes) {
    for (const Write& write : writes) {
        ulvlibsh::write_value(*write.item, write.value);
    }
}

WatchView::WatchView(Items items, Style style, bool colour)
    : items_(std::move(items)), style_(style), colour_(colour) {}

// Each call reads the values anew, compares them with those of the call before and then stores
// them, so calling it for a frame that is never shown would lose that frame's marks. run_watch
// therefore asks for none while one still waits. SIZE_MAX for either limit means no limit.
std::string WatchView::frame(std::string_view title, std::size_t max_records,
                             std::size_t max_columns) {
    // Only the records shown are read and laid out: a frame costs what the screen holds.
    const std::size_t shown = std::min(items_.size(), max_records);
    std::vector<LibShValue> now;
    now.reserve(shown);
    std::vector<std::vector<std::string>> rows;
    rows.reserve(shown + 1);
    rows.push_back({"index", "name", "type", "value", ""});
    std::vector<bool> changed(shown, false);
    for (std::size_t k = 0; k < shown; ++k) {
        const LibShItem& item = *items_[k];
        const ulvlibsh::LibShItemRaw& record = item.raw();
        // The comparison and the text both come from this one reading; a second read could show a
        // value that differs from the one compared.
        const ulvlibsh::LibShReading reading = ulvlibsh::read_now(item);
        now.push_back(reading.value);
        // The first frame marks nothing. The size test covers a window that has grown: if the last
        // frame held 5 records and this one holds 8, records 5 to 7 have no earlier value and stay
        // unmarked.
        changed[k] = !first_ && k < last_.size() && now[k] != last_[k];
        const std::string shown_value = base::utf8::shown(reading.text(style_.raw));
        rows.push_back({fmt::format("{}", item.index()), base::utf8::shown(record.name_text()),
                        type_text(record.type_), shown_value, changed[k] && !colour_ ? "*" : ""});
    }
    const std::string table = lay_out_columns(
        rows, {Align::right, Align::left, Align::left, Align::left, Align::left}, style_.terminal);

    std::string out;
    if (style_.terminal) {
        // The screen is cleared only once. Later frames go home and overwrite in place, each line
        // clearing its own rest, which avoids the flicker of a full clear.
        out += first_ ? "\x1b[H\x1b[2J" : "\x1b[H";
    }
    const std::string shown_title = base::utf8::shown(title);
    out += support::cut_to_width(shown_title, max_columns);
    out += style_.terminal ? "\x1b[K\n" : "\n";
    std::size_t row = 0;
    std::size_t start = 0;
    // Counts on every laid-out line ending in a newline, the last one included, and on no cell
    // holding one, since row is matched to records by counting lines.
    while (start < table.size()) {
        const std::size_t end = table.find('\n', start);
        std::string_view line(table.data() + start, end - start);
        // Padding that a marker column would need is not kept at the line's end.
        line = support::cut_to_width(line, max_columns);
        while (!line.empty() && line.back() == ' ') {
            line.remove_suffix(1);
        }
        // Row 0 is the column header, so the record at k stands in row k + 1: row 3 looks at
        // changed[2]. The test for row > 0 comes first to keep the index from wrapping.
        const bool mark = row > 0 && colour_ && changed[row - 1];
        // The colour codes go in after the cut, so they take up no width and the reset cannot be
        // cut off.
        if (mark) {
            out += "\x1b[1;33m";
        }
        out += line;
        if (mark) {
            out += "\x1b[0m";
        }
        out += style_.terminal ? "\x1b[K\n" : "\n";
        start = end + 1;
        ++row;
    }
    // With 40 records on a terminal of 24 rows, records_for gives 20, and this row says "+20
    // more". Title, header, records and this row fill 23 rows, leaving the last for the cursor.
    if (shown < items_.size()) {
        const std::string more = fmt::format("+{} more", items_.size() - shown);
        out += support::cut_to_width(more, max_columns);
        out += style_.terminal ? "\x1b[K\n" : "\n";
    }
    // On a terminal this clears what a taller earlier frame left below; elsewhere a blank line
    // parts the frames.
    out += style_.terminal ? "\x1b[J" : "\n";
    // Holds only the records just shown, so one that drops out of the window and returns later
    // starts unmarked.
    last_ = std::move(now);
    first_ = false;
    return out;
}

// Columns follow the order of the items, so csv_row needs the same list for its values to stand
// under their names.
std::string csv_header(std::span<const LibShItem* const> items) {
    std::string out = "time";
    for (const LibShItem* item : items) {
        out += ',';
        out += csv_field(base::utf8::shown(name_of(*item)));
    }
    out += '\n';
    return out;
}

std::string csv_row(std::chrono::system_clock::time_point at,
                    std::span<const LibShItem* const> items, bool raw, bool terminal) {
    std::string out = support::utc_time_stamp(at);
    for (const LibShItem* item : items) {
        out += ',';
        // Away from a terminal the value keeps its own characters, and csv_field quotes a line
        // break in it. On a terminal the escaping comes first, so quoting is judged on the text
        // actually written.
        out += csv_field(terminal ? base::utf8::shown(value_text(*item, raw))
                                  : value_text(*item, raw));
    }
    out += '\n';
    return out;
}

std::string status_text(const ulvlibsh::LibShCached& vars, const ulvlibsh::LibShLiveness& live,
                        bool json) {
    const auto seconds = std::chrono::duration<double>(live.watched).count();
    if (json) {
        return status_json(vars, live, seconds);
    }
    const std::string first = watchdog_count(*vars.watchdog, live.first);
    const std::string last = watchdog_count(*vars.watchdog, live.last);
    // The rate and the counts have a row of their own: with the driver's they would pass 80
    // columns.
    std::vector<std::vector<std::string>> rows;
    // An advancing watchdog may still come without a rate; the counts then move into the driver's
    // row and the watchdog row is left out.
    if (live.alive && live.rate_hz) {
        rows.push_back({"driver", "alive: the watchdog advances"});
        rows.push_back({"watchdog", fmt::format("{:.1f} changes/s ({} -> {} in {:.2f} s)",
                                                *live.rate_hz, first, last, seconds)});
    } else if (live.alive) {
        rows.push_back(
            {"driver", fmt::format("alive: the watchdog advances ({} -> {})", first, last)});
    } else {
        // Only the first count is named, as a watchdog that stood still has no other to show.
        rows.push_back({"driver", fmt::format("not alive: the watchdog stood at {} for {:.1f} s",
                                              first, seconds)});
    }
    const auto shown = [](const LibShItem* item) {
        return base::utf8::shown(value_text(*item, false));
    };
    rows.insert(
        rows.end(),
        {{"connection", fmt::format("status {}, indicator {}", shown(vars.connect_status),
                                    shown(vars.connect_indikator))},
         {"last contact", shown(vars.last_contact)},
         {"last data", shown(vars.last_data)},
         {"output relay", fmt::format("requested {}, read back {}", shown(vars.set_output_relay),
                                      shown(vars.get_output_relay))},
         {"errors", fmt::format("in {}, out {}", shown(vars.errors_in), shown(vars.errors_out))}});
    return lay_out_columns(rows, {Align::left, Align::left}, true);
}

}  // namespace ulvsh
