// UTF-8 validation and decoding, with the strict rules of the Unicode standard: no overlong
// forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::utf8 {

/// True when `text` is entirely valid UTF-8.
bool is_valid(std::string_view text) noexcept;

/// Decodes the character at `text[pos]`; on success advances `pos` past it. Returns nothing
/// (and leaves `pos`) for an invalid or truncated sequence.
std::optional<char32_t> decode(std::string_view text, std::size_t& pos) noexcept;

/// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

/// `text` without white space (is_white_space) at either end; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

/// `text` without blanks (spaces and tabs) at either end: what a number typed or given on a
/// command line may carry around it. Any bytes.
std::string_view trim_blanks(std::string_view text) noexcept;

/// `text` as a message may show it on a terminal and in a log: its characters as they are, but
/// every control character (U+0000 to U+001F, U+007F to U+009F) by its code, "U+001B", and
/// every byte that is not part of valid UTF-8 by its value, "0xFF". Text from outside (a
/// definition file, a record of the shared table) thus never moves the cursor or retitles the
/// terminal.
std::string shown(std::string_view text);

}  // namespace base::utf8
