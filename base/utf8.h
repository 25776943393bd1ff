// UTF-8 validation and decoding, with the strict rules of the Unicode standard: no overlong
// forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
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

}  // namespace base::utf8
