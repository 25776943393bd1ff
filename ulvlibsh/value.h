// The values of the table's records as the programs read, show, parse and write them. The type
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

namespace ulvlibsh {

/// `value` with `decimals` decimals in fixed notation, as every table and report of the tools
/// shows a number: a value that rounds to zero is shown without a minus sign; with `sign`, a
/// plus sign before the others.
std::string fixed_text(double value, int decimals, bool sign = false);

/// Why a text is no integer of a range.
enum class LibShIntegerError : std::uint8_t {
    not_integer,   // not an optional "+" or "-" followed by one or more ASCII digits
    out_of_range,  // an integer, outside the range
};

/// The integer `text` spells, the whole text and nothing around it: an optional single "+" or
/// "-", then one or more ASCII digits 0 to 9 (leading zeros allowed, any number of them), within
/// `lo` to `hi`. The one reading of an integer that every program shares; each trims what its
/// users may type around it first.
std::expected<std::int64_t, LibShIntegerError> parse_integer(std::string_view text, std::int64_t lo,
                                                             std::int64_t hi);

/// A raw 16-bit count as parse_integer reads it, within -32768 to 32767.
std::expected<std::int16_t, LibShIntegerError> parse_raw_count(std::string_view text);

/// Bytes of a text value: at most 63 bytes of UTF-8, zero-padded.
inline constexpr std::size_t TEXT_WIDTH = 63;

/// How a record's value is read.
enum class LibShValueKind : std::uint8_t { unsigned_integer, signed_integer, real, text };

/// A type letter's reading of the value.
struct LibShValueType {
    char letter;
    LibShValueKind kind;
    std::size_t width;  // bytes: 1, 2, 4 or 8 for numbers, 63 for a text
};

/// The reading of `letter` (a record's `type_`), or nothing for a letter outside the table.
std::optional<LibShValueType> value_type(std::int8_t letter) noexcept;

/// Bytes of one value in the table's order (byte 0 first).
struct LibShValue {
    std::array<std::uint8_t, 64> bytes{};
    std::size_t size = 0;

    std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
    friend bool operator==(const LibShValue&, const LibShValue&) = default;
};

/// Parses `text` as a value of `type`, the whole text and nothing around it: decimal digits
/// with an optional sign within the type's range; a double in C's decimal notation with an
/// optional sign (also "inf", "nan"), within range (neither 1e999 nor 1e-999); a text of valid
/// UTF-8 without a zero byte, at most 63 bytes, zero-padded. The error says what is wrong,
/// e.g. "300 is out of range for type B (0 to 255)".
std::expected<LibShValue, std::string> parse_value(const LibShValueType& type,
                                                   std::string_view text);

/// Parses `hex` (two hex digits per byte, byte 0 first; upper or lower case) as exactly `width`
/// bytes (at most 64). A value of a text's width (TEXT_WIDTH) may be given shorter: the rest is
/// zero-padded. The error says what is wrong: a character that is not a hex digit, an odd count
/// of digits, too many or too few.
std::expected<LibShValue, std::string> parse_raw(std::size_t width, std::string_view hex);

/// The value as text: a decimal integer, the shortest text that reads back as the same double,
/// or the text's bytes up to its first zero byte (as they are: the caller shows or quotes them).
/// Any NaN is "nan". `bytes` holds at least the type's width.
std::string render_value(const LibShValueType& type, std::span<const std::uint8_t> bytes);

/// Two lower-case hex digits per byte, byte 0 first.
std::string render_raw(std::span<const std::uint8_t> bytes);

/// How many value bytes a record has: its type's width, or for a letter outside the table its
/// `length` within 1 to 64 (64 otherwise).
std::size_t value_width(const LibShItemRaw& record) noexcept;

/// Reads the value of `item`: `width` bytes, in one load when the width is 1, 2, 4 or 8.
LibShValue read_value(const LibShItem& item, std::size_t width);

/// A type letter as listings show it: the letter for printable ASCII, its code ("0x00")
/// otherwise.
std::string type_text(std::int8_t letter);

/// A record's value as read at one moment, with the reading of its type letter.
struct LibShReading {
    std::optional<LibShValueType> type;  // none for a letter outside the table
    LibShValue value;

    /// The value in its type (see render_value), or as hex with `raw` or without a type.
    std::string text(bool raw) const;
};

/// Reads the value of `item` now, as its type letter says (a letter outside the table: its
/// value_width bytes).
LibShReading read_now(const LibShItem& item);

/// The value of `item` now as text (see LibShReading::text). Texts come as they are; callers
/// show or quote them.
std::string value_text(const LibShItem& item, bool raw);

/// Writes `value` into `item`: one store when its size is 1, 2, 4 or 8, otherwise byte by byte
/// in ascending order.
void write_value(const LibShItem& item, const LibShValue& value);

}  // namespace ulvlibsh
