// The console's own lines, apart from the console: what Wine's console cannot type (it drops
// Ctrl+Z in its line editing) is checked here.
#include <string>

#include <gtest/gtest.h>

#include "src/calib/console_win32.h"

namespace quimbrel::calib::detail {
namespace {

TEST(TypedLineTest, CtrlZEndsTheConsolesInputAsTheCRuntimeHasIt) {
    struct Case {
        std::wstring typed;
        LineRead line;
        bool ended;
    };
    const Case cases[] = {
        {L"4096\r\n", std::optional<std::string>("4096\r\n"), false},
        {L"\x00e4\x00a0\r\n", std::optional<std::string>("\xc3\xa4\xc2\xa0\r\n"), false},
        {L"\x1a\r\n", std::optional<std::string>(), true},
        {L"12\x1a\r\n", std::optional<std::string>("12"), true},
        {L"\xd800\r\n", std::unexpected(ReadError{ReadFailure::invalid_utf8}), false},
        {std::wstring(MAX_LINE_BYTES, L'1') + L"\r\n",
         std::unexpected(ReadError{ReadFailure::too_long}), false},
        {std::wstring(MAX_LINE_BYTES / 2 + 1, L'\x00e4'),
         std::unexpected(ReadError{ReadFailure::too_long}),
         false},  // fewer characters than bytes, each of them two bytes
    };
    for (const Case& c : cases) {
        bool ended = false;
        EXPECT_EQ(typed_line(c.typed, ended), c.line) << c.typed.size();
        EXPECT_EQ(ended, c.ended) << c.typed.size();
    }
}

}  // namespace
}  // namespace quimbrel::calib::detail
