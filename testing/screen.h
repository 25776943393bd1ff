// Test support: a small model of a terminal's screen, for checking what a program drew on a
// pseudo-terminal (a line wider than the window, stale copies of a redrawn line, a header that
// scrolled away) without a real terminal emulator.
//
// It takes the bytes a program wrote and keeps a grid of rows x columns cells and a cursor, as
// xterm does for what our programs write:
//
// - printable UTF-8, one cell per code point (wide characters and combining marks are not told
//   apart: the tools' texts have neither);
// - "\r", "\n" (a line feed: the cursor goes down one row, scrolling the screen at the bottom
//   row), "\b", "\t" (to the next multiple of 8);
// - automatic wrapping at the last column, deferred as xterm defers it: the cursor stays on the
//   last column until the next printable character, which goes to the next row's start (the
//   model always wraps: DEC private modes, the autowrap mode among them, are taken and ignored,
//   so that a line the program did not cut itself shows as wrapped);
// - CSI n A / B / C / D (cursor up, down, forward, back), CSI r;c H and f (position), CSI J,
//   0J, 1J, 2J, 3J (erase in display; 3J erases nothing on the screen), CSI K, 0K, 1K, 2K
//   (erase in line), SGR (CSI ... m, ignored) and CSI ? ... h / l (ignored).
//
// Any other escape or control sequence is skipped whole, never fatal. A line scrolled off the
// top is kept in order (scrolled_off), as a terminal keeps its scrollback.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qtest {

/// A terminal's screen of `rows` x `columns` cells, fed with the bytes written to it.
class Screen {
  public:
    /// An empty screen, the cursor at the top left. Both sizes must be at least 1.
    Screen(int rows, int columns);

    /// Takes `bytes` as the terminal would. A sequence cut between two calls goes on in the
    /// next one.
    void feed(std::string_view bytes);

    /// The screen's rows from the top, each without its trailing blanks; empty rows at the
    /// bottom are left out.
    std::vector<std::string> lines() const;

    /// The lines that scrolled off the top, oldest first, each without its trailing blanks.
    const std::vector<std::string>& scrolled_off() const noexcept { return scrolled_; }

    /// The longest line written, in cells: the furthest from the left edge that a character was
    /// printed, a line continued by wrapping counting on (7 characters from the left edge of a
    /// screen of 5 columns make a line of 7). A program whose lines fit the window keeps this at
    /// most `columns`.
    std::size_t longest_line() const noexcept { return longest_; }

    /// The cursor's row and column, from 0.
    int cursor_row() const noexcept { return row_; }
    int cursor_column() const noexcept { return column_; }

  private:
    enum class State { text, escape, escape_intermediate, csi, osc, osc_escape };

    void control(char c);
    void print(std::string cell);
    void csi(char final);
    void line_feed();
    void moved();
    void erase(int row, int from, int to);
    int parameter(std::size_t k, int fallback) const;

    int rows_;
    int columns_;
    std::vector<std::vector<std::string>> cells_;  // rows_ x columns_, "" for a blank
    std::vector<std::string> scrolled_;
    int row_ = 0;
    int column_ = 0;
    bool wrap_pending_ = false;  // printed on the last column: the next printable wraps first
    std::size_t wrapped_ = 0;    // rows the current line has wrapped onto
    std::size_t longest_ = 0;

    State state_ = State::text;
    std::string sequence_;  // the parameter and intermediate bytes of the CSI being read
    std::string pending_;   // bytes of a UTF-8 sequence not yet whole
    std::size_t pending_length_ = 0;
};

}  // namespace qtest
