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

}  // namespace
}  // namespace base::utf8
