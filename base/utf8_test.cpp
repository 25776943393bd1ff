#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base::utf8 {
namespace {

TEST(Utf8Test, Validity) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"KMVSH_AI_00=W", true},
        {"\xC2\xB1", true},              // ±
        {"\xEF\xBC\x91", true},          // full-width digit one
        {"\xF0\x9F\x98\x80", true},      // outside the basic plane
        {"\xFF", false},                 // never a UTF-8 byte
        {"\xC0\xAF", false},             // overlong '/'
        {"\xE0\x80\xAF", false},         // overlong, three bytes
        {"\xED\xA0\x80", false},         // surrogate
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\xC2", false},                 // truncated at the end
        {"a\x80z", false},               // stray continuation byte
        {std::string("a\0b", 3), true},  // NUL is a character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

TEST(Utf8Test, TrimRemovesEveryUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space(" \t\r\n4096 \r\n"), "4096");
    EXPECT_EQ(trim_white_space("\xE3\x80\x80"
                               "12\xC2\xA0"),
              "12");  // ideographic, no-break
    EXPECT_EQ(trim_white_space("\xE2\x80\x83"
                               "1 2\xE2\x80\xA8"),
              "1 2");
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space("\xC2\xB1"), "\xC2\xB1");  // not white space
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                               "1"),
              "\xE2\x80\x8B"
              "1");  // zero width: kept
}

TEST(Utf8Test, TrimBlanksRemovesSpacesAndTabsOnly) {
    EXPECT_EQ(trim_blanks(" \t-0.25\t "), "-0.25");
    EXPECT_EQ(trim_blanks("\r\n4.99\n"), "\r\n4.99\n");
    EXPECT_EQ(trim_blanks("\xE3\x80\x80"
                          "1"),
              "\xE3\x80\x80"
              "1");  // not a blank
    EXPECT_EQ(trim_blanks(" \t "), "");
    EXPECT_EQ(trim_blanks("\xFF "), "\xFF");
}

TEST(Utf8Test, ShownTextHasNoControlCharactersOrStrayBytes) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"KMVSH_AI_00", "KMVSH_AI_00"},
        {"\xC2\xB1 \xEF\xBC\x91", "\xC2\xB1 \xEF\xBC\x91"},  // kept: not control characters
        {"\x1b]0;TITLE\x07\x1b[2J", "U+001B]0;TITLEU+0007U+001B[2J"},
        {"a\rb\nc\td", "aU+000DbU+000AcU+0009d"},
        {std::string("nul\0", 4), "nulU+0000"},
        {"del\x7f", "delU+007F"},
        {"csi\xC2\x9B", "csiU+009B"},  // the 8-bit control sequence introducer
        {"\xFF\xC0\xAFz", "0xFF0xC00xAFz"},
        {"cut\xE2\x82", "cut0xE20x82"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown(c.text), c.shown) << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace base::utf8
