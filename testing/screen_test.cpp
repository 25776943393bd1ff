/*
 * Feeds byte strings into a Screen and compares what it then holds with results written out by
 * hand. A table of cases checks the visible lines, the scrolled-off lines and the longest line
 * after a single feed; a second test cuts one string at each place and feeds the two halves; a
 * third mixes in bytes that are not valid UTF-8. Each case and each cut gets a fresh Screen, so no
 * cursor, pending wrap or half-read sequence carries over.
 */
#include "testing/screen.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What a terminal of 3 rows x 5 columns (or as given) shows after the bytes, worked out cell by
// cell as xterm draws them.
TEST(ScreenTest, DrawsAsATerminalDoes) {
    // The columns come last and have a default, so that a case can leave them out; the rows are
    // fixed at 3 in the loop below.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> lines;
        std::vector<std::string> scrolled;
        std::size_t longest;
        int columns = 5;
    };
    // The longest line counts from the left edge and never shrinks: "ab\ncd" gives 4, as "cd"
    // lands on columns 2 and 3, and the redrawn line keeps the 7 of "point 1" although "pt 2" is
    // what remains. In the last case three line feeds on 3 rows push "t" off the top, once per
    // drawing, hence two copies of it. Where a hexadecimal escape would swallow the next digit, as
    // in ESC 7, the literal is split.
    const Case cases[] = {
        {"lines", "ab\r\ncd", {"ab", "cd"}, {}, 2},
        {"a line feed keeps the column", "ab\ncd", {"ab", "  cd"}, {}, 4},
        {"the last column holds the cursor", "abcde", {"abcde"}, {}, 5},
        {"the next printable wraps", "abcdef", {"abcde", "f"}, {}, 6},
        {"a full line then CR LF is one line", "abcde\r\nf", {"abcde", "f"}, {}, 5},
        {"a carriage return cancels the wrap", "abcde\rX", {"Xbcde"}, {}, 5},
        {"a wrapped line counts on", "abcdefghijk", {"abcde", "fghij", "k"}, {}, 11},
        {"the bottom scrolls", "1\r\n2\r\n3\r\n4", {"2", "3", "4"}, {"1"}, 1},
        {"the last column at the bottom holds", "1\r\n2\r\n34567", {"1", "2", "34567"}, {}, 5},
        {"wrapping at the bottom scrolls", "1\r\n2\r\n345678", {"2", "34567", "8"}, {"1"}, 6},
        {"a redrawn line", "\r\x1b[Kpoint 1\r\x1b[Kpt 2", {"pt 2"}, {}, 7, 10},
        {"backspace", "ab\bc", {"ac"}, {}, 2},
        {"backspace stops at the left", "\b\bx", {"x"}, {}, 1},
        {"tab stops", "a\tb", {"a       b"}, {}, 9, 10},
        {"cursor back", "abc\x1b[2DX", {"aXc"}, {}, 3},
        {"cursor back by one", "abc\x1b[DX", {"abX"}, {}, 3},
        {"cursor forward, held at the edge", "a\x1b[10Cx", {"a   x"}, {}, 5},
        {"cursor down, held at the bottom", "a\x1b[7Bx", {"a", "", " x"}, {}, 2},
        {"cursor up", "\r\n\r\nab\x1b[2Ax", {"  x", "", "ab"}, {}, 3},
        {"position", "\x1b[2;3HZ", {"", "  Z"}, {}, 3},
        {"position f, held inside", "\x1b[9;9fZ", {"", "", "    Z"}, {}, 5},
        {"home", "abc\x1b[HX", {"Xbc"}, {}, 3},
        {"erase to the line's end", "abcde\x1b[1;3H\x1b[K", {"ab"}, {}, 5},
        {"erase to the line's end, 0", "abcde\x1b[1;3H\x1b[0K", {"ab"}, {}, 5},
        {"erase to the line's start", "abcde\x1b[1;3H\x1b[1K", {"   de"}, {}, 5},
        {"erase the line", "abcde\x1b[1;3H\x1b[2KX", {"  X"}, {}, 5},
        {"erase to the screen's end", "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[J", {"aaa", "b"}, {}, 3},
        {"erase to the screen's start",
         "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[1J",
         {"", "  b", "ccc"},
         {},
         3},
        {"erase the screen", "aaa\r\nbbb\x1b[2J", {}, {}, 3},
        {"erase the saved lines only", "aaa\r\nbbb\x1b[3J", {"aaa", "bbb"}, {}, 3},
        {"colour and private modes change nothing",
         "\x1b[1;33mhi\x1b[0m\x1b[?7l\x1b[?25h",
         {"hi"},
         {},
         2},
        {"the model wraps whatever the autowrap mode", "\x1b[?7labcdefg", {"abcde", "fg"}, {}, 7},
        {"unknown sequences are skipped",
         "\x1b]0;title\a\x1b(Bx\x1b"
         "7y\x1b[5Sz\x1b]2;t\x1b\\!",
         {"xyz!"},
         {},
         4},
        {"one cell per code point", "\xc3\xa9\xe2\x86\x92x", {"\xc3\xa9\xe2\x86\x92x"}, {}, 3},
        {"a redrawn frame from the top",
         "\x1b[H\x1b[2Jtitle\x1b[K\r\nrow 1\x1b[K\r\n\x1b[J"
         "\x1b[Htitle\x1b[K\r\nrow 2\x1b[K\r\n\x1b[J",
         {"title", "row 2"},
         {},
         5,
         10},
        {"a frame one row too tall scrolls",
         "\x1b[Ht\r\n1\r\n2\r\n\x1b[J\x1b[Ht\r\n1\r\n2\r\n",
         {"1", "2"},
         {"t", "t"},
         1},
    };
    // The checks are EXPECTs labelled with the case's text, so one wrong case does not hide those
    // after it.
    for (const Case& c : cases) {
        Screen screen(3, c.columns);
        screen.feed(c.bytes);
        EXPECT_EQ(screen.lines(), c.lines) << c.what;
        EXPECT_EQ(screen.scrolled_off(), c.scrolled) << c.what;
        EXPECT_EQ(screen.longest_line(), c.longest) << c.what;
    }
}

// Bytes arrive as the program's writes come: a sequence cut between two reads goes on.
TEST(ScreenTest, TakesSequencesCutBetweenFeeds) {
    // Holds a cursor position, a two-byte character, a colour sequence and a title ended by BEL,
    // so that cuts fall inside each kind. The cursor goes home after "ab", so the next two
    // characters overwrite it.
    const std::string bytes = "ab\x1b[1;1H\xc3\xa9\x1b[1;33mc\x1b]0;t\a\r\nd";
    // Both ends are included: at 0 and at the full size one of the two feeds is empty and must
    // change nothing.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        Screen screen(3, 5);
        screen.feed(bytes.substr(0, cut));
        screen.feed(bytes.substr(cut));
        // The literal is split because "c" is a hexadecimal digit and would otherwise join the
        // escape before it.
        EXPECT_THAT(screen.lines(), ElementsAre("\xc3\xa9"
                                                "c",
                                                "d"))
            << cut;
    }
}

// A byte that starts no character, or a character cut by another, shows nothing.
TEST(ScreenTest, DropsBrokenCharacters) {
    Screen screen(2, 5);
    // 0xff can start no character, 0xc3 opens a two-byte one that "z" cuts short, and 0x80
    // continues nothing. The "z" itself must still be printed, so the cursor ends on column 2.
    screen.feed("a\xff\xc3z\x80");
    EXPECT_THAT(screen.lines(), ElementsAre("az"));
    EXPECT_THAT(screen.scrolled_off(), IsEmpty());
    EXPECT_EQ(screen.cursor_row(), 0);
    EXPECT_EQ(screen.cursor_column(), 2);
}

}  // namespace
}  // namespace qtest
