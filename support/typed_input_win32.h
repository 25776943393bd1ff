// What the Windows side of typed input does with the characters a console gives, apart from the
// console itself, so that it can be tested without one.
#pragma once

#include <string>
#include <string_view>

namespace support::detail {

/// The characters `typed` (UTF-16, as one console read gave them) as next_input_byte hands them
/// on: UTF-8; a high surrogate at the end is kept in `carry` (0 for none) to meet its partner in
/// the next read; a lone surrogate becomes the byte 0xFF. Ctrl+Z (U+001A) ends the console's
/// input, as the C runtime has it: what stands before it is kept and `ended` is set.
std::string typed_utf8(std::wstring_view typed, wchar_t& carry, bool& ended);

}  // namespace support::detail
