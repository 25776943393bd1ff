// Test support: log output split into records, as a test reads a log file or a captured
// standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quimbrel::testing {

/// One record as the logger wrote it.
struct LogRecord {
    std::string stamp;       // "2024-05-06 14:03:27.125634"
    std::string level;       // "ERROR", "WARN", "INFO", "DEBUG" or "TRACE"
    std::string colour_on;   // escape sequences right before "[", empty without colour
    std::string colour_off;  // escape sequences right after the level element's blank
    std::string body;        // the rest of the first line, and every further line of the record
    std::string first_line;  // the record's first line exactly as written, without its line feed
};

/// Splits log output into records. A record begins at a line that starts with a time stamp, a
/// blank and a level element (coloured or not); every other line (a stack trace, an exit error
/// report after the records) belongs to the record before it, and lines before the first record
/// are skipped. Give terminal output through without_cr() first.
std::vector<LogRecord> parse_log(std::string_view text);

/// The bodies of the records of `level` (all records when empty), in order.
std::vector<std::string> bodies(const std::vector<LogRecord>& records, std::string_view level = {});

/// The first line of each body of the records of `level` (all records when empty), in order:
/// the messages alone, without what follows them on the same stream (a stack trace, a frame
/// of the screen when standard output shares the terminal).
std::vector<std::string> messages(const std::vector<LogRecord>& records,
                                  std::string_view level = {});

/// True when `text` holds an escape character anywhere.
bool has_escape(std::string_view text);

}  // namespace quimbrel::testing
