/*
 * Pins the conversions between typed text, value bytes and hex, then the reads and writes of those
 * bytes in an attached table. Rows of literal cases drive most tests: a letter becomes a type
 * through value_type, a text or hex becomes a LibShValue through parse_value or parse_raw, and
 * render_value or render_raw turns it back. The expected hex is spelled out, so equal mistakes in
 * parsing and rendering can't cancel out. The ValueTableTest cases work on a temporary table that
 * OneRecord builds afresh for each of them, and share no state.
 */
#include "ulvlibsh/value.h"

#include <gtest/gtest.h>

#include <string>

#include "ulvlibsh/definitions.h"
#include "ulvlibsh/table.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace ulvlibsh {
namespace {

// An unknown letter fails the running test without ending it: ADD_FAILURE, unlike the ASSERT
// macros, may stand in a function that returns a value. The zero-width type then gives the caller
// something to go on with.
LibShValueType type_of(char letter) {
    const auto type = value_type(static_cast<std::int8_t>(letter));
    if (!type) {
        ADD_FAILURE() << "no type " << letter;
        return {letter, LibShValueKind::text, 0};
    }
    return *type;
}

/// The bytes of a parse in hex, or its error, for readable comparisons.
std::string hex_of(const std::expected<LibShValue, std::string>& value) {
    // The prefix can't be mistaken for hex, so a refused parse shows its message in the failed
    // comparison instead of reading a value that isn't there.
    return value ? render_raw(value->view()) : "error: " + value.error();
}

// The piece may be longer than one byte: two bytes repeated 35 times give 70. Zero times gives an
// empty text.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t k = 0; k < times; ++k) {
        out += piece;
    }
    return out;
}

TEST(ValueTest, TypeLettersOutsidePrintableAsciiShowTheirCode) {
    EXPECT_EQ(type_text('W'), "W");
    EXPECT_EQ(type_text('$'), "$");
    EXPECT_EQ(type_text(0), "0x00");
    // A space is shown by its code although it is ASCII; a bare blank would be invisible in a
    // listing.
    EXPECT_EQ(type_text(' '), "0x20");
    // The letter is signed, so -1 has to be formatted as its single byte, 0xFF, not as a
    // sign-extended 0xFFFFFFFF.
    EXPECT_EQ(type_text(static_cast<std::int8_t>(-1)), "0xFF");
}

TEST(ValueTest, TypeLettersAgreeWithTheTableSizes) {
    struct Case {
        char letter;
        LibShValueKind kind;
        std::size_t width;
    };
    const Case cases[] = {
        {'B', LibShValueKind::unsigned_integer, 1},
        {'H', LibShValueKind::unsigned_integer, 1},
        {'O', LibShValueKind::unsigned_integer, 1},
        {'W', LibShValueKind::signed_integer, 2},
        {'M', LibShValueKind::unsigned_integer, 2},
        {'L', LibShValueKind::signed_integer, 4},
        {'D', LibShValueKind::real, 8},
        {'$', LibShValueKind::text, TEXT_WIDTH},
    };
    for (const Case& c : cases) {
        const LibShValueType type = type_of(c.letter);
        EXPECT_EQ(type.letter, c.letter);
        EXPECT_EQ(type.kind, c.kind) << c.letter;
        EXPECT_EQ(type.width, c.width) << c.letter;
    }
    // Every other letter is one the table does not size either.
    for (int code = -128; code < 128; ++code) {
        const auto letter = static_cast<std::int8_t>(code);
        const auto type = value_type(letter);
        // Letters below zero go to type_length as the codes 128 to 255, so -1 is looked up as 255.
        const auto length = ulvlibsh::type_length(static_cast<unsigned char>(letter));
        // Fatal, so that below a type on one side guarantees a length on the other.
        ASSERT_EQ(type.has_value(), length.has_value()) << code;
        if (type) {
            EXPECT_EQ(type->width, static_cast<std::size_t>(*length)) << code;
        }
    }
}

// Each row runs text to bytes to text, then parses both the hex and the shown text again. Both
// must give the first bytes: "+007" is stored as 07 and shown as "7", which parses to 07 again.
TEST(ValueTest, ParsesRendersAndReadsBackEveryType) {
    struct Case {
        char letter;
        std::string text;
        std::string raw;    // the parsed bytes in hex
        std::string shown;  // render_value of them
    };
    // The rows take both ends of the integer ranges, signs and leading zeros. Hex is lowest byte
    // first: -32768 is 0x8000, so "0080". An integer "-0" loses its sign, while the double keeps
    // it as 0x80 in its last byte. 5e-324 is the smallest double above zero, the bit pattern 1.
    // The "KMV" text with a two-byte character fills 6 bytes, which leaves 57 zeros.
    const Case cases[] = {
        {'B', "0", "00", "0"},
        {'B', "255", "ff", "255"},
        {'H', "+007", "07", "7"},
        {'O', "-0", "00", "0"},
        {'W', "-32768", "0080", "-32768"},
        {'W', "32767", "ff7f", "32767"},
        {'W', "-1", "ffff", "-1"},
        {'M', "0", "0000", "0"},
        {'M', "65535", "ffff", "65535"},
        {'L', "-2147483648", "00000080", "-2147483648"},
        {'L', "2147483647", "ffffff7f", "2147483647"},
        {'L', "-0000000000002", "feffffff", "-2"},
        {'D', "1.5", "000000000000f83f", "1.5"},
        {'D', "+2.5", "0000000000000440", "2.5"},
        {'D', "-2e0", "00000000000000c0", "-2"},
        {'D', "-0", "0000000000000080", "-0"},
        {'D', "0.1", "9a9999999999b93f", "0.1"},
        {'D', "1E16", "0080e03779c34143", "1e+16"},
        {'D', "5e-324", "0100000000000000", "5e-324"},
        {'D', "1.7976931348623157e308", "ffffffffffffef7f", "1.7976931348623157e+308"},
        {'D', "inf", "000000000000f07f", "inf"},
        {'D', "-inf", "000000000000f0ff", "-inf"},
        {'D', "nan", "000000000000f87f", "nan"},
        {'$', "", repeated("00", 63), ""},
        {'$', "KMV \xC2\xB1", "4b4d5620c2b1" + repeated("00", 57), "KMV \xC2\xB1"},
        {'$', repeated("x", 63), repeated("78", 63), repeated("x", 63)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.letter << " " << ::testing::PrintToString(c.text));
        const LibShValueType type = type_of(c.letter);
        const auto value = parse_value(type, c.text);
        // Ends the test at a refused row, since the lines below read through the value.
        ASSERT_TRUE(value.has_value()) << value.error();
        EXPECT_EQ(value->size, type.width);
        EXPECT_EQ(render_raw(value->view()), c.raw);
        EXPECT_EQ(render_value(type, value->view()), c.shown);
        EXPECT_EQ(hex_of(parse_raw(type.width, c.raw)), c.raw);
        EXPECT_EQ(hex_of(parse_value(type, c.shown)), c.raw);
    }
}

TEST(ValueTest, RefusesWhatIsOutOfRangeOrOfAnotherKind) {
    struct Case {
        char letter;
        std::string text;
        std::string message;
    };
    // Digits are an integer however many there are, so the 23-digit row is out of range although
    // it fits no 64-bit number. A -1 for an unsigned type is refused, not wrapped to 255, and
    // 1e-999 is refused, not stored as 0. Texts are measured in bytes: 35 two-byte characters make
    // 70. The last row gives its length, 3, because a plain literal would end at the zero byte and
    // test only "a".
    const Case cases[] = {
        {'B', "256", "256 is out of range for type B (0 to 255)"},
        {'H', "300", "300 is out of range for type H (0 to 255)"},
        {'O', "-1", "-1 is out of range for type O (0 to 255)"},
        {'W', "32768", "32768 is out of range for type W (-32768 to 32767)"},
        {'W', "-32769", "-32769 is out of range for type W (-32768 to 32767)"},
        {'M', "65536", "65536 is out of range for type M (0 to 65535)"},
        {'M', "-1", "-1 is out of range for type M (0 to 65535)"},
        {'L', "2147483648", "2147483648 is out of range for type L (-2147483648 to 2147483647)"},
        {'L', "-2147483649", "-2147483649 is out of range for type L (-2147483648 to 2147483647)"},
        {'L', "99999999999999999999999",
         "99999999999999999999999 is out of range for type L (-2147483648 to 2147483647)"},
        {'B', "4x", "\"4x\" is not an integer"},
        {'B', "", "\"\" is not an integer"},
        {'B', "+", "\"+\" is not an integer"},
        {'B', "--1", "\"--1\" is not an integer"},
        {'W', " 1", "\" 1\" is not an integer"},
        {'W', "1 ", "\"1 \" is not an integer"},
        {'M', "1.0", "\"1.0\" is not an integer"},
        {'M', "0x10", "\"0x10\" is not an integer"},
        {'L', "1e3", "\"1e3\" is not an integer"},
        {'L', "\xE0\xA5\xA7", "\"\xE0\xA5\xA7\" is not an integer"},  // a Devanagari digit
        {'D', "1e999", "1e999 is out of range for type D"},
        {'D', "-1e999", "-1e999 is out of range for type D"},
        {'D', "1e-999", "1e-999 is out of range for type D"},
        {'D', "abc", "\"abc\" is not a number"},
        {'D', "", "\"\" is not a number"},
        {'D', "1.5x", "\"1.5x\" is not a number"},
        {'D', "+-1", "\"+-1\" is not a number"},
        {'D', " 1", "\" 1\" is not a number"},
        {'D', "1,5", "\"1,5\" is not a number"},
        {'D', "0x10", "\"0x10\" is not a number"},
        {'D', "\x1b[2J", "\"U+001B[2J\" is not a number"},
        {'$', repeated("x", 64), "a text holds at most 63 bytes; this one has 64"},
        {'$', repeated("\xC2\xB1", 35), "a text holds at most 63 bytes; this one has 70"},
        {'$', "a\xFF", "\"a0xFF\" is not valid UTF-8"},
        {'$', "\xC2", "\"0xC2\" is not valid UTF-8"},
        {'$', std::string("a\0b", 3), "\"aU+0000b\" holds a zero byte, which ends a text"},
    };
    for (const Case& c : cases) {
        const auto value = parse_value(type_of(c.letter), c.text);
        // Must be fatal: asking for the error of a parse that succeeded is undefined.
        ASSERT_FALSE(value.has_value()) << c.letter << " " << ::testing::PrintToString(c.text);
        EXPECT_EQ(value.error(), c.message);
    }
}

TEST(ValueTest, RendersEveryNanAsNanAndATextUpToItsFirstZeroByte) {
    struct Case {
        char letter;
        std::string raw;
        std::string shown;
    };
    // A NaN's sign and payload must not show. The first text has a zero as its fourth byte, so the
    // "ABC" behind it stays hidden. The last one fills all 63 bytes with no zero, so rendering has
    // to stop at the width.
    const Case cases[] = {
        {'D', "000000000000f8ff", "nan"},  // negative
        {'D', "010000000000f07f", "nan"},  // signalling
        {'$', "4b4d5600414243" + repeated("00", 56), "KMV"},
        {'$', "ff0a" + repeated("00", 61), "\xFF\n"},  // as they are
        {'$', repeated("41", 62) + "42", repeated("A", 62) + "B"},
    };
    for (const Case& c : cases) {
        const LibShValueType type = type_of(c.letter);
        // The bytes come from hex because these patterns can't be typed: "nan" gives just one NaN,
        // and parse_value refuses text with a zero byte inside or invalid UTF-8.
        const auto value = parse_raw(type.width, c.raw);
        ASSERT_TRUE(value.has_value()) << value.error();
        EXPECT_EQ(render_value(type, value->view()), c.shown) << c.raw;
    }
}

TEST(ValueTest, RawHexHasTwoDigitsPerByte) {
    struct Case {
        std::size_t width;
        std::string hex;
        bool ok;
        std::string result;  // the bytes in hex, or the message
    };
    // Messages have an order: a bad character first, then an odd count, then the wrong length.
    // "abc" for 2 bytes is therefore called odd, not too short. " f" and "+f" have the right
    // length and must still fail, though common number parsers skip a blank or take a sign.
    const Case cases[] = {
        {1, "ff", true, "ff"},
        {2, "00FF", true, "00ff"},
        {5, "0102030405", true, "0102030405"},
        {8, "0123456789AbCdEf", true, "0123456789abcdef"},
        {63, "4b4d56", true, "4b4d56" + repeated("00", 60)},  // a text's width: padded
        {63, "", true, repeated("00", 63)},
        {64, repeated("a5", 64), true, repeated("a5", 64)},
        {2, "0g00", false, "\"0g00\" holds a character that is not a hex digit"},
        {1, " f", false, "\" f\" holds a character that is not a hex digit"},
        {1, "+f", false, "\"+f\" holds a character that is not a hex digit"},
        {2, "abc", false, "\"abc\" has an odd number of hex digits (3)"},
        {63, "abc", false, "\"abc\" has an odd number of hex digits (3)"},
        {2, "001122", false, "\"001122\" has 6 hex digits; a value of 2 bytes takes 4"},
        {2, "00", false, "\"00\" has 2 hex digits; a value of 2 bytes takes 4"},
        {8, "", false, "\"\" has 0 hex digits; a value of 8 bytes takes 16"},
        {63, repeated("00", 64), false,
         "\"" + repeated("00", 64) +
             "\" has 128 hex digits; a value of 63 bytes takes at most 126"},
    };
    for (const Case& c : cases) {
        const auto value = parse_raw(c.width, c.hex);
        ASSERT_EQ(value.has_value(), c.ok) << c.width << " " << c.hex;
        if (value) {
            // The size is the full width even when the hex was shorter: "4b4d56" gives 63 bytes,
            // not 3.
            EXPECT_EQ(value->size, c.width);
            EXPECT_EQ(render_raw(value->view()), c.result);
        } else {
            EXPECT_EQ(value.error(), c.result);
        }
    }
}

TEST(ValueTest, WidthIsTheTypesOrTheRecordLength) {
    struct Case {
        char letter;
        std::int32_t length;
        std::size_t width;
    };
    // A D record with length 0 still has 8 bytes. For X, lengths 1 and 64 are the ends of the
    // accepted range; 0, 65 and -1 fall back to 64.
    const Case cases[] = {
        {'W', 2, 2},  {'$', 63, 63}, {'D', 0, 8},    // the type decides
        {'X', 5, 5},  {'X', 1, 1},   {'X', 64, 64},  // a letter of a driver's own: the length
        {'X', 0, 64}, {'X', 65, 64}, {'X', -1, 64},
    };
    for (const Case& c : cases) {
        ulvlibsh::LibShItemRaw record{};
        record.type_ = static_cast<std::int8_t>(c.letter);
        record.length = c.length;
        EXPECT_EQ(value_width(record), c.width) << c.letter << " " << c.length;
    }
}

// A table of our own: a record to write, between two neighbours.
struct OneRecord {
    // Members are initialized in the order of their declarations, and each needs the one before
    // it: attached opens the table, item refers to a record found through attached. Reordering the
    // declarations would break this.
    OneRecord()
        : table(ulvlibsh::testing::required_lines() + "before=W\nx=W\nafter=W\n", ""),
          attached(ulvlibsh::LibShTable::attach(table.settings())),
          item(*attached.find("KMVSH_x")) {}
    ulvlibsh::testing::TempTable table;
    ulvlibsh::LibShTable attached;
    const ulvlibsh::LibShItem& item;
};

TEST(ValueTableTest, ReadsAndWritesTheValueBytesAlone) {
    OneRecord t;
    const std::size_t k = t.item.index();
    ulvlibsh::LibShItemRaw& before = t.attached.items()[k - 1].raw();
    ulvlibsh::LibShItemRaw& record = t.item.raw();
    ulvlibsh::LibShItemRaw& after = t.attached.items()[k + 1].raw();
    const auto header = ulvlibsh::LibShHeader::of(record);
    // Widths 1, 2, 4 and 8 take the single load or store; 3, 5, 63 and 64 go byte by byte.
    for (const std::size_t width : {1u, 2u, 3u, 4u, 5u, 8u, 63u, 64u}) {
        SCOPED_TRACE(width);
        before.data.fill(0x55);
        record.data.fill(0xAA);
        after.data.fill(0x55);
        LibShValue value;
        value.size = width;
        for (std::size_t b = 0; b < width; ++b) {
            // The bytes run from 1 to at most 64, so none equals the fill 0x55 or 0xAA and a stray
            // write can't pass unseen.
            value.bytes[b] = static_cast<std::uint8_t>(b + 1);
        }
        write_value(t.item, value);
        for (std::size_t b = 0; b < record.data.size(); ++b) {
            EXPECT_EQ(record.data[b], b < width ? b + 1 : 0xAA) << b;
        }
        // Equality covers the whole 64-byte array, so the bytes past the width must have been left
        // zero by the read.
        EXPECT_EQ(read_value(t.item, width), value);
        for (const auto* other : {&before, &after}) {
            for (const std::uint8_t byte : other->data) {
                ASSERT_EQ(byte, 0x55);
            }
        }
        // The header, noted before the first write, must survive each width.
        EXPECT_EQ(ulvlibsh::LibShHeader::of(record), header);
    }
}

TEST(ValueTableTest, NumbersAreLittleEndianLikeTheLibrarysAccessors) {
    OneRecord t;
    const auto w = parse_value(type_of('W'), "-2");
    ASSERT_TRUE(w.has_value());
    write_value(t.item, *w);
    EXPECT_EQ(t.item.read_short(), -2);

    // The number's lowest byte, 04, comes first. The record is of type W, yet 4 bytes are read:
    // the caller's width counts, not the letter.
    t.item.write_u32(0x01020304);
    EXPECT_EQ(render_raw(read_value(t.item, 4).view()), "04030201");
    EXPECT_EQ(render_value(type_of('L'), read_value(t.item, 4).view()), "16909060");

    const auto d = parse_value(type_of('D'), "1.5");
    ASSERT_TRUE(d.has_value());
    write_value(t.item, *d);
    // 1.5 has the exponent bits 0x3FF and the top fraction bit set, hence the 8.
    EXPECT_EQ(t.item.read_u64(), 0x3FF8000000000000u);
}

}  // namespace
}  // namespace ulvlibsh
