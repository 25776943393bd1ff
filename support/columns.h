// Text in aligned columns, as the tools print tables, and text wrapped to a terminal's width.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support {

/// How a column is aligned.
enum class Align : std::uint8_t { left, right };

/// Rows laid out in columns: on a terminal (`aligned`) padded to the widest cell (counted in
/// characters) with two spaces between columns; otherwise cells joined by one tab. Every row
/// ends with a line feed; a last column aligned left is never padded. A row may hold fewer cells
/// than the others.
std::string lay_out_columns(const std::vector<std::vector<std::string>>& rows,
                            const std::vector<Align>& align, bool aligned);

/// The width of `text` on a terminal, in columns: one per character of valid UTF-8 (wide
/// characters are not told apart), one per byte otherwise.
std::size_t text_width(std::string_view text) noexcept;

/// The start of `text` that is at most `width` columns wide, as text_width counts them (all of
/// it when it fits).
std::string_view cut_to_width(std::string_view text, std::size_t width) noexcept;

/// `text` in lines of at most `width` columns (the first line `first_width`), broken at blanks:
/// after a comma, semicolon or colon when such a break leaves the line at least half full, at
/// the last blank that fits otherwise, and inside a word only when it alone is longer than a
/// line. The blank at a break is dropped; a text that fits is one line.
std::vector<std::string> wrap_words(std::string_view text, std::size_t first_width,
                                    std::size_t width);

}  // namespace support
