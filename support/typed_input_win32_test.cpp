// The console's typed characters apart from the console: what Wine's console cannot type (it
// drops Ctrl+Z in its line editing, and types no lone surrogate) is checked here.
#include <string>

#include <gtest/gtest.h>

#include "support/typed_input_win32.h"

namespace support::detail {
namespace {

TEST(TypedInputTest, ConsoleCharactersBecomeUtf8AndCtrlZEndsTheInput) {
    struct Case {
        std::wstring typed;
        std::string bytes;
        bool ended;
    };
    const Case cases[] = {
        {L"4096\r\n", "4096\r\n", false},
        {L"\x00e4\x00a0\r\n", "\xc3\xa4\xc2\xa0\r\n", false},
        {L"\x1a\r\n", "", true},
        {L"12\x1a\r\n", "12", true},
        {L"\xd800\r\n", "\xff\r\n", false},  // a lone surrogate: no UTF-8 text holds 0xFF
        {L"\xdc00x", "\xffx", false},
        {L"\xd83d\xde00\r\n", "\xf0\x9f\x98\x80\r\n", false},
    };
    for (const Case& c : cases) {
        wchar_t carry = 0;
        bool ended = false;
        EXPECT_EQ(typed_utf8(c.typed, carry, ended), c.bytes) << c.typed.size();
        EXPECT_EQ(ended, c.ended) << c.typed.size();
        EXPECT_EQ(carry, 0) << c.typed.size();
    }
}

TEST(TypedInputTest, SurrogatePairSplitBetweenTwoReadsArrivesWhole) {
    wchar_t carry = 0;
    bool ended = false;
    EXPECT_EQ(typed_utf8(L"a\xd83d", carry, ended), "a");
    EXPECT_NE(carry, 0);
    EXPECT_EQ(typed_utf8(L"\xde00\r\n", carry, ended), "\xf0\x9f\x98\x80\r\n");
    EXPECT_EQ(carry, 0);
    EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace support::detail
