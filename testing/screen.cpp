/*
 * Replays a program's terminal output, bytes in and a grid of text cells out, so that a test can
 * look at what a user would see. Bytes enter through feed(), a state machine that sorts them into
 * printable characters, control characters and escape sequences, then hands them to print(),
 * control() or csi(). Those three share the cursor, the cell grid and a deferred wrap, and rows
 * pushed off the top are kept as text. The parser's state lives in the object, so a sequence may
 * be split between two calls of feed(). Colours and other attributes are skipped, not recorded.
 */
#include "testing/screen.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>

namespace qtest {
namespace {

constexpr char ESC = '\x1b';
constexpr int TAB_STOP = 8;

// The bytes of the UTF-8 sequence that `lead` starts; 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        return 2;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        return 4;
    }
    return 0;
}

std::string trimmed(const std::vector<std::string>& row) {
    std::string text;
    for (const std::string& cell : row) {
        text += cell.empty() ? " " : cell;
    }
    // On a row of blanks the search gives npos, and npos + 1 wraps to 0, so the whole text is
    // erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

}  // namespace

Screen::Screen(int rows, int columns) : rows_(rows), columns_(columns) {
    // Checked before the casts below, which would turn a negative size into a huge one. The cursor
    // clamps and line_feed() also rely on there being at least one cell.
    if (rows < 1 || columns < 1) {
        throw std::invalid_argument("a screen has at least one row and one column");
    }
    cells_.assign(static_cast<std::size_t>(rows),
                  std::vector<std::string>(static_cast<std::size_t>(columns)));
}

void Screen::feed(std::string_view bytes) {
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (state_) {
            case State::text:
                if (!pending_.empty()) {
                    if ((byte & 0xc0) == 0x80) {
                        pending_ += c;
                        if (pending_.size() == pending_length_) {
                            print(std::exchange(pending_, {}));
                        }
                        continue;
                    }
                    // The byte that cut the sequence short is not lost: it goes on to be handled
                    // below as a fresh one.
                    pending_.clear();  // a sequence cut short shows nothing
                }
                if (c == ESC) {
                    state_ = State::escape;
                } else if (byte < 0x20 || byte == 0x7f) {
                    control(c);
                } else if (const std::size_t length = sequence_length(byte); length == 1) {
                    print(std::string(1, c));
                } else if (length > 1) {
                    pending_ = std::string(1, c);
                    pending_length_ = length;
                }
                break;
            case State::escape:
                if (c == '[') {
                    sequence_.clear();
                    state_ = State::csi;
                } else if (c == ']') {
                    state_ = State::osc;
                } else if (byte >= 0x20 && byte <= 0x2f) {
                    state_ = State::escape_intermediate;  // ESC ( B and the like
                } else {
                    state_ = State::text;  // ESC 7, ESC =, ...: one byte, skipped
                }
                break;
            case State::escape_intermediate:
                if (byte < 0x20 || byte > 0x2f) {
                    state_ = State::text;
                }
                break;
            case State::csi:
                if (byte >= 0x40 && byte <= 0x7e) {
                    csi(c);
                    state_ = State::text;
                } else if (byte >= 0x20 && byte <= 0x3f) {
                    sequence_ += c;
                } else {
                    state_ = State::text;  // not a CSI after all: dropped
                }
                break;
            case State::osc:
                if (c == '\a') {
                    state_ = State::text;
                } else if (c == ESC) {
                    state_ = State::osc_escape;
                }
                break;
            case State::osc_escape:
                state_ = c == '\\' ? State::text : State::osc;
                break;
        }
    }
}

void Screen::control(char c) {
    switch (c) {
        case '\r':
            column_ = 0;
            moved();
            break;
        case '\n':
            line_feed();
            moved();
            break;
        case '\b':
            column_ = std::max(0, column_ - 1);
            moved();
            break;
        case '\t':
            // Goes to the next multiple of 8, or the last column if that is nearer: from column 3
            // to 8, from 8 to 16. The cells passed over keep their content.
            column_ = std::min(columns_ - 1, (column_ / TAB_STOP + 1) * TAB_STOP);
            moved();
            break;
        default:
            break;  // the bell and the rest change nothing on the screen
    }
}

// Filling the last column leaves the cursor there with a wrap pending, and only the next character
// moves down. With 80 columns, the 80th character stays at column 79; the 81st lands at column 0
// of the next row with wrapped_ at 1, which makes longest_ 80 + 0 + 1 = 81.
void Screen::print(std::string cell) {
    if (wrap_pending_) {
        column_ = 0;
        line_feed();
        ++wrapped_;
        wrap_pending_ = false;
    }
    cells_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_)] = std::move(cell);
    longest_ = std::max(longest_, wrapped_ * static_cast<std::size_t>(columns_) +
                                      static_cast<std::size_t>(column_) + 1);
    if (column_ == columns_ - 1) {
        wrap_pending_ = true;
    } else {
        ++column_;
    }
}

// Keeps the column, so print() sets it to 0 itself when wrapping. On the bottom row the cursor
// stays put and the grid shifts up instead, which keeps the number of rows constant.
void Screen::line_feed() {
    if (row_ < rows_ - 1) {
        ++row_;
        return;
    }
    scrolled_.push_back(trimmed(cells_.front()));
    cells_.erase(cells_.begin());
    cells_.emplace_back(static_cast<std::size_t>(columns_));
}

// An explicit cursor move cancels the pending wrap, so "\r\n" after a full row goes down one row,
// not two. It also ends the run of wrapped rows that longest_ measures.
void Screen::moved() {
    wrap_pending_ = false;
    wrapped_ = 0;
}

// Clears the half-open range [from, to), cut to the row's width; callers pass column_ + 1 to
// include the cursor's cell.
void Screen::erase(int row, int from, int to) {
    auto& cells = cells_[static_cast<std::size_t>(row)];
    for (int k = std::max(0, from); k < std::min(columns_, to); ++k) {
        cells[static_cast<std::size_t>(k)].clear();
    }
}

// Parameters count from 0 and are split at semicolons: in "5;12", k = 1 starts at index 2 and
// gives 12. One that is missing, empty, zero, malformed or too large for an int gives the
// fallback.
int Screen::parameter(std::size_t k, int fallback) const {
    std::size_t start = 0;
    for (std::size_t n = 0; n < k; ++n) {
        start = sequence_.find(';', start);
        if (start == std::string::npos) {
            return fallback;
        }
        ++start;
    }
    const std::size_t end = std::min(sequence_.find(';', start), sequence_.size());
    int value = 0;
    const auto [at, error] =
        std::from_chars(sequence_.data() + start, sequence_.data() + end, value);
    return error == std::errc{} && at == sequence_.data() + end && value > 0 ? value : fallback;
}

void Screen::csi(char final) {
    if (!sequence_.empty() && (sequence_.front() == '?' || sequence_.front() == '>')) {
        return;  // private modes and queries
    }
    // The same first parameter under two defaults: a movement without one means one step, an erase
    // without one means mode 0.
    const int n = parameter(0, 1);
    const int mode = parameter(0, 0);
    switch (final) {
        case 'A':
            row_ = std::max(0, row_ - n);
            break;
        case 'B':
            row_ = std::min(rows_ - 1, row_ + n);
            break;
        case 'C':
            column_ = std::min(columns_ - 1, column_ + n);
            break;
        case 'D':
            column_ = std::max(0, column_ - n);
            break;
        case 'H':
        case 'f':
            // Positions arrive counted from 1, and parameter() gives at least 1 here, so the
            // result stays on the grid: "5;12" means row_ 4 and column_ 11 if the screen is that
            // large.
            row_ = std::min(rows_, n) - 1;
            column_ = std::min(columns_, parameter(1, 1)) - 1;
            break;
        case 'J':
            if (mode == 0) {
                erase(row_, column_, columns_);
                for (int r = row_ + 1; r < rows_; ++r) {
                    erase(r, 0, columns_);
                }
            } else if (mode == 1) {
                for (int r = 0; r < row_; ++r) {
                    erase(r, 0, columns_);
                }
                erase(row_, 0, column_ + 1);
            } else if (mode == 2) {
                for (int r = 0; r < rows_; ++r) {
                    erase(r, 0, columns_);
                }
            }
            return;  // erasing leaves the cursor and its wrap as they are
        case 'K':
            if (mode == 0) {
                erase(row_, column_, columns_);
            } else if (mode == 1) {
                erase(row_, 0, column_ + 1);
            } else if (mode == 2) {
                erase(row_, 0, columns_);
            }
            return;
        default:
            return;  // SGR and anything else: nothing on the screen
    }
    moved();
}

std::vector<std::string> Screen::lines() const {
    std::vector<std::string> lines;
    lines.reserve(cells_.size());
    for (const auto& row : cells_) {
        lines.push_back(trimmed(row));
    }
    // Only blank rows at the bottom are dropped; those between text stay, so an index into the
    // result is still the screen row.
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

}  // namespace qtest
