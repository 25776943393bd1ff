/*
 * Measures, cuts and wraps text and lays out tables, counting characters where bytes would
 * misalign them. Two helpers carry the rest: one counts characters, the other turns a number of
 * characters into a byte offset that never splits a valid sequence. A cut returns a view into the
 * caller's text, while wrapped lines and tables are copies.
 */
#include "support/columns.h"

#include <algorithm>
#include <string_view>

namespace support {
namespace {

// Characters of valid UTF-8 text: the bytes that start a sequence. Other text counts bytes.
std::size_t width_of(std::string_view text) noexcept {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // Bytes of the form 10xxxxxx continue a character: "Zoë" has 4 bytes, of which 3 count.
        return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
    }));
}

// The bytes of the first `columns` characters of `text` (all of it when it has fewer).
std::size_t bytes_of_columns(std::string_view text, std::size_t columns) noexcept {
    std::size_t seen = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if ((static_cast<unsigned char>(text[k]) & 0xC0u) != 0x80u) {
            // Stops at the start of the next character, not at the last one counted, so that one
            // keeps its continuation bytes.
            if (seen == columns) {
                return k;
            }
            ++seen;
        }
    }
    return text.size();
}

}  // namespace

std::size_t text_width(std::string_view text) noexcept {
    return width_of(text);
}

std::string_view cut_to_width(std::string_view text, std::size_t width) noexcept {
    return text.substr(0, bytes_of_columns(text, width));
}

std::vector<std::string> wrap_words(std::string_view text, std::size_t first_width,
                                    std::size_t width) {
    std::vector<std::string> lines;
    std::size_t room = std::max<std::size_t>(first_width, 1);
    while (width_of(text) > room) {
        // The bytes that fit, and one more: a blank just past the edge is a break too.
        const std::size_t fits = bytes_of_columns(text, room);
        std::size_t cut = std::string_view::npos;
        std::size_t any = std::string_view::npos;
        // Runs from `fits` down to 1. Leaving out 0 keeps text[k - 1] valid and makes each cut
        // take at least one byte, so the outer loop ends.
        for (std::size_t k = fits + 1; k-- > 1;) {
            if (k < text.size() && text[k] == ' ') {
                if (any == std::string_view::npos) {
                    any = k;
                }
                const char before = text[k - 1];
                // In "error: a long sentence here" with room for 20, the blank after the colon
                // leaves only 6 characters, less than half, so the last blank that fits, at 13, is
                // used.
                if ((before == ',' || before == ';' || before == ':') &&
                    width_of(text.substr(0, k)) * 2 >= room) {
                    cut = k;
                    break;
                }
            }
        }
        if (cut == std::string_view::npos) {
            cut = any;
        }
        if (cut == std::string_view::npos) {
            lines.emplace_back(text.substr(0, fits));  // a word longer than a line
            text.remove_prefix(fits);
        } else {
            lines.emplace_back(text.substr(0, cut));
            text.remove_prefix(cut + 1);
        }
        // The first line's own width applies once.
        room = std::max<std::size_t>(width, 1);
    }
    lines.emplace_back(text);
    return lines;
}

std::string lay_out_columns(const std::vector<std::vector<std::string>>& rows,
                            const std::vector<Align>& align, bool aligned) {
    std::vector<std::size_t> widths(align.size(), 0);
    if (aligned) {
        for (const auto& row : rows) {
            // Columns beyond `align` are not measured, and their cells are written without
            // padding.
            for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) {
                widths[c] = std::max(widths[c], width_of(row[c]));
            }
        }
    }
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            const std::string& cell = row[c];
            const bool last = c + 1 == row.size();
            if (c > 0) {
                out += aligned ? "  " : "\t";
            }
            const std::size_t pad =
                aligned && c < widths.size() ? widths[c] - std::min(widths[c], width_of(cell)) : 0;
            const bool right = c < align.size() && align[c] == Align::right;
            if (right) {
                out.append(pad, ' ');
            }
            out += cell;
            // `last` is taken per row, so a row with fewer cells ends without trailing spaces too.
            if (!right && !last) {
                out.append(pad, ' ');
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace support
