/*
 * Turns the text of a log into records and picks bodies or first lines out of them by level.
 * parse_log walks the text line by line: a line with a stamp, a space and a bracketed level starts
 * a record, and other lines join the body of the record before. bodies filters those records, and
 * messages cuts what bodies returns to first lines.
 */
#include "tests/harness/log_records.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace quimbrel::testing {

namespace {

// "YYYY-MM-DD HH:MM:SS.ffffff": digits everywhere but at the separators.
constexpr std::string_view STAMP_FORM = "0000-00-00 00:00:00.000000";

// Checks the shape alone, so "9999-99-99 99:99:99.999999" passes too. The equal sizes let one
// index serve both strings.
bool is_stamp(std::string_view text) {
    if (text.size() != STAMP_FORM.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (STAMP_FORM[i] == '0' ? !digit : text[i] != STAMP_FORM[i]) {
            return false;
        }
    }
    return true;
}

// Takes the escape sequences ("\x1b[" digits and ';' "m") at the front of `rest`.
std::string take_escapes(std::string_view& rest) {
    std::string taken;
    while (rest.starts_with("\x1b[")) {
        // For "\x1b[0;32m" the search from 2 stops at index 6, the 'm', and 7 characters are
        // taken. A sequence cut short or ending in another letter stays in `rest`.
        const std::size_t m = rest.find_first_not_of("0123456789;", 2);
        if (m == std::string_view::npos || rest[m] != 'm') {
            break;
        }
        taken += rest.substr(0, m + 1);
        rest.remove_prefix(m + 1);
    }
    return taken;
}

// The record that `line` begins, if it begins one. Lines can be long (a trace of the whole
// table), so this reads them by hand rather than with a regular expression.
std::optional<LogRecord> record_start(std::string_view line) {
    // The size is tested first, so that the character after the 26 of the stamp exists when it is
    // read.
    if (line.size() < STAMP_FORM.size() + 1 || !is_stamp(line.substr(0, STAMP_FORM.size())) ||
        line[STAMP_FORM.size()] != ' ') {
        return std::nullopt;
    }
    LogRecord r;
    r.stamp = line.substr(0, STAMP_FORM.size());
    std::string_view rest = line.substr(STAMP_FORM.size() + 1);
    r.colour_on = take_escapes(rest);
    for (const std::string_view level : {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"}) {
        const std::string element = std::string("[").append(level).append("] ");
        if (rest.starts_with(element)) {
            r.level = level;
            rest.remove_prefix(element.size());
            r.colour_off = take_escapes(rest);
            r.body = rest;
            r.first_line = line;
            return r;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<LogRecord> parse_log(std::string_view text) {
    std::vector<LogRecord> records;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        if (auto record = record_start(line)) {
            records.push_back(std::move(*record));
        } else if (!records.empty()) {
            // The line feed that the split removed is put back. Lines ahead of the first record
            // are dropped.
            records.back().body += '\n';
            records.back().body += line;
        }
        start = end + 1;
    }
    return records;
}

std::vector<std::string> bodies(const std::vector<LogRecord>& records, std::string_view level) {
    std::vector<std::string> out;
    for (const LogRecord& r : records) {
        // An empty level selects every record.
        if (level.empty() || r.level == level) {
            out.push_back(r.body);
        }
    }
    return out;
}

std::vector<std::string> messages(const std::vector<LogRecord>& records, std::string_view level) {
    std::vector<std::string> out = bodies(records, level);
    for (std::string& m : out) {
        // Without a line feed, find gives npos, the largest size, so min keeps the whole body.
        m.resize(std::min(m.size(), m.find('\n')));
    }
    return out;
}

bool has_escape(std::string_view text) {
    return text.find('\x1b') != std::string_view::npos;
}

}  // namespace quimbrel::testing
