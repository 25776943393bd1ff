// The values of the table's records as ulvsh reads, shows, parses and writes them. The type
// letter decides the kind:
//
//   B H O  unsigned 8-bit      W  signed 16-bit     M  unsigned 16-bit
//   L      signed 32-bit       D  IEEE 754 double   $  UTF-8 text of at most 63 bytes
//
// Numbers are little-endian in the value's first bytes. A value of 1, 2, 4 or 8 bytes is read and
// written with one load or store of its width; a text is written byte by byte in ascending order,
// zero-padded to its 63 bytes. A record whose letter is none of these (one a driver headed with
// definitions of its own) is shown as the hex of its value bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ulvlibsh/allocation.h"

namespace ulvsh {

/// Bytes of a text value: at most 63 bytes of UTF-8, zero-padded.
inline constexpr std::size_t TEXT_WIDTH = 63;

/// How a record's value is read.
enum class Kind : std::uint8_t { unsigned_integer, signed_integer, real, text };

/// A type letter's reading of the value.
struct ValueType {
    char letter;
    Kind kind;
    std::size_t width;  // bytes: 1, 2, 4 or 8 for numbers, 63 for a text
};

/// The reading of `letter` (a record's `type_`), or nothing for a letter outside the table.
std::optional<ValueType> value_type(std::int8_t letter) noexcept;

/// Bytes of one value in the table's order (byte 0 first).
struct Value {
    std::array<std::uint8_t, 64> bytes{};
    std::size_t size = 0;

    std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
    friend bool operator==(const Value&, const Value&) = default;
};

/// Parses `text` as a value of `type`, the whole text and nothing around it: decimal digits
/// with an optional sign within the type's range; a double in C's decimal notation with an
/// optional sign (also "inf", "nan"), within range (neither 1e999 nor 1e-999); a text of valid
/// UTF-8 without a zero byte, at most 63 bytes, zero-padded. The error says what is wrong,
/// e.g. "300 is out of range for type B (0 to 255)".
std::expected<Value, std::string> parse_value(const ValueType& type, std::string_view text);

/// Parses `hex` (two hex digits per byte, byte 0 first; upper or lower case) as exactly `width`
/// bytes (at most 64). A value of a text's width (TEXT_WIDTH) may be given shorter: the rest is
/// zero-padded. The error says what is wrong: a character that is not a hex digit, an odd count
/// of digits, too many or too few.
std::expected<Value, std::string> parse_raw(std::size_t width, std::string_view hex);

/// The value as text: a decimal integer, the shortest text that reads back as the same double,
/// or the text's bytes up to its first zero byte (as they are: the caller shows or quotes them).
/// Any NaN is "nan". `bytes` holds at least the type's width.
std::string render_value(const ValueType& type, std::span<const std::uint8_t> bytes);

/// Two lower-case hex digits per byte, byte 0 first.
std::string render_raw(std::span<const std::uint8_t> bytes);

/// How many value bytes a record has: its type's width, or for a letter outside the table its
/// `length` within 1 to 64 (64 otherwise).
std::size_t value_width(const ulvlibsh::LibShItemRaw& record) noexcept;

/// Reads the value of `item`: `width` bytes, in one load when the width is 1, 2, 4 or 8.
Value read_value(const ulvlibsh::LibShItem& item, std::size_t width);

/// Writes `value` into `item`: one store when its size is 1, 2, 4 or 8, otherwise byte by byte
/// in ascending order.
void write_value(const ulvlibsh::LibShItem& item, const Value& value);

}  // namespace ulvsh
