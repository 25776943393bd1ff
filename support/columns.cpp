#include "support/columns.h"

#include <algorithm>
#include <string_view>

namespace support {
namespace {

// Characters of valid UTF-8 text: the bytes that start a sequence. Other text counts bytes.
std::size_t width_of(std::string_view text) noexcept {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
    }));
}

}  // namespace

std::string lay_out_columns(const std::vector<std::vector<std::string>>& rows,
                            const std::vector<Align>& align, bool aligned) {
    std::vector<std::size_t> widths(align.size(), 0);
    if (aligned) {
        for (const auto& row : rows) {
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
            if (!right && !last) {
                out.append(pad, ' ');
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace support
