// Text forms of ulvsh's output: type letters, aligned columns, CSV fields and UTC time stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ulvsh {

/// A type letter as the listing shows it: the letter for printable ASCII, its code ("0x00")
/// otherwise.
std::string type_text(std::int8_t letter);

/// The field as CSV carries it: as it is, or in double quotes (inner ones doubled) when it holds
/// a comma, a double quote, a CR or an LF, or starts or ends with a space.
std::string csv_field(std::string_view field);

/// "2026-12-23T20:41:07.123456Z": the moment in UTC, cut to microseconds.
std::string utc_time_stamp(std::chrono::system_clock::time_point moment);

/// How a column is aligned.
enum class Align : std::uint8_t { left, right };

/// Rows laid out in columns: on a terminal padded to the widest cell (counted in characters)
/// with two spaces between columns; otherwise cells joined by one tab. Every row ends with a
/// line feed; a last column aligned left is never padded.
std::string lay_out_columns(const std::vector<std::vector<std::string>>& rows,
                            const std::vector<Align>& align, bool aligned);

}  // namespace ulvsh
