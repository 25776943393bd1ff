/*
 * Converts the values of table records to text and back by way of LibShValue, a byte buffer with a
 * size. The type letter selects a kind and a width; parse_value and parse_raw build a value from
 * text, write_value stores it, read_value fetches it, and render_value and render_raw print it.
 * Text that does not fit comes back as an error message, while a width or kind the code cannot
 * handle is a panic. A record with an unlisted type letter is still readable, as raw bytes whose
 * width comes from its length field.
 */
#include "ulvlibsh/value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/utf8.h"

namespace ulvlibsh {
namespace {

/// The unsigned number held in the first `width` bytes of `bytes`, little-endian.
std::uint64_t number_of(std::span<const std::uint8_t> bytes, std::size_t width) noexcept {
    // Built by shifts, so the host's byte order does not matter: the bytes 34 12 with width 2 give
    // 0x1234. The width must be at most 8, since a ninth byte would be shifted by 64 bits.
    std::uint64_t number = 0;
    for (std::size_t k = 0; k < width; ++k) {
        number |= std::uint64_t{bytes[k]} << (8 * k);
    }
    return number;
}

/// A value of `width` bytes holding `number` little-endian (its higher bytes dropped).
LibShValue value_of(std::uint64_t number, std::size_t width) noexcept {
    LibShValue value;
    value.size = width;
    for (std::size_t k = 0; k < width; ++k) {
        value.bytes[k] = static_cast<std::uint8_t>(number >> (8 * k));
    }
    return value;
}

/// `text` quoted for a message, control characters and stray bytes shown by their code.
std::string quoted(std::string_view text) {
    return "\"" + base::utf8::shown(text) + "\"";
}

std::expected<LibShValue, std::string> parse_integer_value(const LibShValueType& type,
                                                           std::string_view text) {
    const bool is_signed = type.kind == LibShValueKind::signed_integer;
    const auto bits = static_cast<unsigned>(8 * type.width);
    // The limits follow from the width: two signed bytes give -32768 to 32767, one unsigned byte 0
    // to 255. An unsigned width of 8 would shift by 64 bits, so a new integer type of that width
    // needs other arithmetic here; value_type gives integers of 1, 2 or 4 bytes.
    const std::int64_t low = is_signed ? -(std::int64_t{1} << (bits - 1)) : 0;
    const std::int64_t high =
        is_signed ? (std::int64_t{1} << (bits - 1)) - 1 : (std::int64_t{1} << bits) - 1;
    const auto number = parse_integer(text, low, high);
    if (!number) {
        if (number.error() == LibShIntegerError::not_integer) {
            return std::unexpected(quoted(text) + " is not an integer");
        }
        // The text can stand unquoted here, because parse_integer has already found it to be
        // digits with at most one sign.
        return std::unexpected(
            fmt::format("{} is out of range for type {} ({} to {})", text, type.letter, low, high));
    }
    return value_of(static_cast<std::uint64_t>(*number), type.width);
}

std::expected<LibShValue, std::string> parse_real(const LibShValueType& type,
                                                  std::string_view text) {
    std::string_view number = text;
    // std::from_chars does not accept a leading plus, so it is removed first. The test after it
    // keeps "+-5" from being read as -5.
    if (!number.empty() && number.front() == '+') {
        number.remove_prefix(1);
        if (!number.empty() && number.front() == '-') {
            return std::unexpected(quoted(text) + " is not a number");
        }
    }
    double real = 0;
    const char* const end = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data(), end, real, std::chars_format::general);
    // With the whole text consumed, 1e999 gets the range message. For 1e999x the parse stops
    // before the x, so it falls through to "not a number".
    if (ec == std::errc::result_out_of_range && ptr == end) {
        return std::unexpected(fmt::format("{} is out of range for type {}", text, type.letter));
    }
    if (ec != std::errc{} || ptr != end) {
        return std::unexpected(quoted(text) + " is not a number");
    }
    return value_of(std::bit_cast<std::uint64_t>(real), type.width);
}

std::expected<LibShValue, std::string> parse_text(const LibShValueType& type,
                                                  std::string_view text) {
    // A text may fill the whole width and then has no zero byte after it; render_value stops at
    // the width in that case.
    if (text.size() > type.width) {
        return std::unexpected(
            fmt::format("a text holds at most {} bytes; this one has {}", type.width, text.size()));
    }
    if (!base::utf8::is_valid(text)) {
        return std::unexpected(quoted(text) + " is not valid UTF-8");
    }
    // render_value ends a text at its first zero byte, so anything after one would be lost when
    // the value is read back.
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(quoted(text) + " holds a zero byte, which ends a text");
    }
    LibShValue value;
    value.size = type.width;
    for (std::size_t k = 0; k < text.size(); ++k) {
        value.bytes[k] = static_cast<std::uint8_t>(text[k]);
    }
    return value;
}

/// The value of one hex digit, or nothing for another character.
std::optional<std::uint8_t> hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return std::nullopt;
}

void check_width(std::size_t width) {
    // A width above the limit is a caller's mistake rather than bad input, so it panics.
    // parse_raw, read_value and write_value call this before they touch a value's bytes.
    if (width > 64) {
        base::panic(fmt::format("a value holds at most 64 bytes, not {}", width));
    }
}

}  // namespace

std::expected<std::int64_t, LibShIntegerError> parse_integer(std::string_view text, std::int64_t lo,
                                                             std::int64_t hi) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Refuses an empty text, a lone sign, a second sign and blanks around the number.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::unexpected(LibShIntegerError::not_integer);
    }
    // The magnitude, saturated at 2^63 (beyond every range asked for), so that any number of
    // digits is safe.
    constexpr std::uint64_t saturated = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    for (const char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The comparison comes before the multiplication, so the product cannot wrap. Once the
        // magnitude is 2^63 it stays there, since that is above the quotient for every digit.
        magnitude = magnitude > (saturated - digit) / 10 ? saturated : magnitude * 10 + digit;
    }
    // Keeps the casts below within int64_t. It also refuses -2^63 itself, so the lowest number
    // that can be read is -2^63 + 1, whatever `lo` allows.
    if (magnitude >= saturated) {
        return std::unexpected(LibShIntegerError::out_of_range);
    }
    const auto value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < lo || value > hi) {
        return std::unexpected(LibShIntegerError::out_of_range);
    }
    return value;
}

std::string fixed_text(double value, int decimals, bool sign) {
    std::string text = fmt::format("{:.{}f}", value, decimals);
    // Looks at the rounded text, not the value: -0.004 with 2 decimals formats as "-0.00" and
    // comes out as "0.00", or as "+0.00" when a sign is wanted.
    const bool zero = text.find_first_not_of("-0.") == std::string::npos;
    if (zero && text.starts_with('-')) {
        text.erase(0, 1);
    }
    if (sign && !text.starts_with('-')) {
        text.insert(0, 1, '+');
    }
    return text;
}

std::expected<std::int16_t, LibShIntegerError> parse_raw_count(std::string_view text) {
    const auto number = parse_integer(text, std::numeric_limits<std::int16_t>::min(),
                                      std::numeric_limits<std::int16_t>::max());
    if (!number) {
        return std::unexpected(number.error());
    }
    return static_cast<std::int16_t>(*number);
}

std::optional<LibShValueType> value_type(std::int8_t letter) noexcept {
    switch (letter) {
        case 'B':
        case 'H':
        case 'O':
            // The three letters share a kind and a width, but the type keeps its own letter for
            // the messages that print it.
            return LibShValueType{static_cast<char>(letter), LibShValueKind::unsigned_integer, 1};
        case 'W':
            return LibShValueType{'W', LibShValueKind::signed_integer, 2};
        case 'M':
            return LibShValueType{'M', LibShValueKind::unsigned_integer, 2};
        case 'L':
            return LibShValueType{'L', LibShValueKind::signed_integer, 4};
        case 'D':
            return LibShValueType{'D', LibShValueKind::real, 8};
        case '$':
            return LibShValueType{'$', LibShValueKind::text, TEXT_WIDTH};
        default:
            return std::nullopt;
    }
}

std::expected<LibShValue, std::string> parse_value(const LibShValueType& type,
                                                   std::string_view text) {
    switch (type.kind) {
        case LibShValueKind::unsigned_integer:
        case LibShValueKind::signed_integer:
            return parse_integer_value(type, text);
        case LibShValueKind::real:
            return parse_real(type, text);
        case LibShValueKind::text:
            return parse_text(type, text);
    }
    base::panic("a value type of no known kind");
}

std::expected<LibShValue, std::string> parse_raw(std::size_t width, std::string_view hex) {
    check_width(width);
    // Every character is checked before anything is converted, so the hex_digit results
    // dereferenced below are never empty.
    for (const char c : hex) {
        if (!hex_digit(c)) {
            return std::unexpected(quoted(hex) + " holds a character that is not a hex digit");
        }
    }
    if (hex.size() % 2 != 0) {
        return std::unexpected(
            fmt::format("{} has an odd number of hex digits ({})", quoted(hex), hex.size()));
    }
    // Only a value of TEXT_WIDTH bytes may be given with fewer digits; another width needs exactly
    // two per byte, so width 2 takes four digits.
    const bool may_be_shorter = width == TEXT_WIDTH;
    if (hex.size() > 2 * width || (hex.size() < 2 * width && !may_be_shorter)) {
        return std::unexpected(fmt::format("{} has {} hex digits; a value of {} bytes takes {}{}",
                                           quoted(hex), hex.size(), width,
                                           may_be_shorter ? "at most " : "", 2 * width));
    }
    LibShValue value;
    value.size = width;
    for (std::size_t k = 0; k < hex.size() / 2; ++k) {
        // The high digit comes first within a byte, and the bytes follow in storage order: "3412"
        // gives the bytes 34 12, which as a two-byte integer is 0x1234.
        value.bytes[k] =
            static_cast<std::uint8_t>(*hex_digit(hex[2 * k]) << 4 | *hex_digit(hex[2 * k + 1]));
    }
    return value;
}

std::string render_value(const LibShValueType& type, std::span<const std::uint8_t> bytes) {
    if (bytes.size() < type.width) {
        base::panic(fmt::format("a value of type {} has {} bytes, not {}", type.letter, type.width,
                                bytes.size()));
    }
    switch (type.kind) {
        case LibShValueKind::unsigned_integer:
            return fmt::format("{}", number_of(bytes, type.width));
        case LibShValueKind::signed_integer: {
            // Sign extension from the value's width: the top bit moved to bit 63, shifted back.
            const auto shift = static_cast<unsigned>(64 - 8 * type.width);
            // For width 2 the shift is 48: the bytes FE FF give 0xFFFE, which moves to the top and
            // comes back as -2.
            const auto number =
                static_cast<std::int64_t>(number_of(bytes, type.width) << shift) >> shift;
            return fmt::format("{}", number);
        }
        case LibShValueKind::real: {
            const auto real = std::bit_cast<double>(number_of(bytes, type.width));
            // A NaN may carry a sign bit, which fmt would show as "-nan"; this gives one spelling
            // for all of them.
            return std::isnan(real) ? std::string("nan") : fmt::format("{}", real);
        }
        case LibShValueKind::text: {
            const auto text = bytes.first(type.width);
            std::string out;
            for (const std::uint8_t byte : text) {
                // The text ends at the first zero byte or at the full width, whichever comes
                // first. The bytes are not checked as UTF-8 here, so the result may be invalid.
                if (byte == 0) {
                    break;
                }
                out += static_cast<char>(byte);
            }
            return out;
        }
    }
    base::panic("a value type of no known kind");
}

std::string render_raw(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

std::size_t value_width(const LibShItemRaw& record) noexcept {
    if (const auto type = value_type(record.type_)) {
        return type->width;
    }
    // The length counts only when the type letter is unknown. A length outside 1 to 64, such as 0
    // or 100, falls back to 64, which still passes check_width.
    if (record.length >= 1 && record.length <= 64) {
        return static_cast<std::size_t>(record.length);
    }
    return 64;
}

LibShValue read_value(const LibShItem& item, std::size_t width) {
    check_width(width);
    switch (width) {
        case 1:
            return value_of(item.read_u8(), 1);
        case 2:
            return value_of(item.read_u16(), 2);
        case 4:
            return value_of(item.read_u32(), 4);
        case 8:
            return value_of(item.read_u64(), 8);
        // A width such as 3 or 16 has no integer read to match, so the bytes are copied into the
        // front of the buffer.
        default: {
            LibShValue value;
            value.size = width;
            item.read_bytes(std::span(value.bytes).first(width));
            return value;
        }
    }
}

std::string type_text(std::int8_t letter) {
    const auto code = static_cast<unsigned char>(letter);
    // A visible ASCII character stands for itself, so 'W' gives "W". A space, a control code or a
    // negative letter is shown by number: -1 becomes 0xFF through the unsigned cast.
    if (code > 0x20 && code < 0x7F) {
        // Not braces: those would make a string of the two characters 1 and the code.
        // NOLINTNEXTLINE(modernize-return-braced-init-list)
        return std::string(1, static_cast<char>(code));
    }
    return fmt::format("0x{:02X}", code);
}

std::string LibShReading::text(bool raw) const {
    // Without a type there is no kind to render by, so the value prints as hex even when `raw` is
    // false.
    return raw || !type ? render_raw(value.view()) : render_value(*type, value.view());
}

LibShReading read_now(const LibShItem& item) {
    const LibShItemRaw& record = item.raw();
    const std::optional<LibShValueType> type = value_type(record.type_);
    // A known type sets the width and is kept beside the value, so text() renders by the same type
    // the bytes were read with, even if the record's letter changes meanwhile.
    return {type, read_value(item, type ? type->width : value_width(record))};
}

std::string value_text(const LibShItem& item, bool raw) {
    return read_now(item).text(raw);
}

void write_value(const LibShItem& item, const LibShValue& value) {
    check_width(value.size);
    // number_of handles at most 8 bytes, so larger values skip it; they go out through
    // write_bytes, which does not use the number.
    const std::uint64_t number = value.size <= 8 ? number_of(value.view(), value.size) : 0;
    switch (value.size) {
        case 1:
            item.write_u8(static_cast<std::uint8_t>(number));
            break;
        case 2:
            item.write_u16(static_cast<std::uint16_t>(number));
            break;
        case 4:
            item.write_u32(static_cast<std::uint32_t>(number));
            break;
        case 8:
            item.write_u64(number);
            break;
        default:
            item.write_bytes(value.view());
            break;
    }
}

}  // namespace ulvlibsh
