#include "tools/ulvsh/format.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace ulvsh {
namespace {

// Characters of valid UTF-8 text: the bytes that start a sequence. Other text counts bytes.
std::size_t width_of(std::string_view text) noexcept {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
    }));
}

}  // namespace

std::string type_text(std::int8_t letter) {
    const auto code = static_cast<unsigned char>(letter);
    if (code > 0x20 && code < 0x7F) {
        return std::string(1, static_cast<char>(code));
    }
    return fmt::format("0x{:02X}", code);
}

std::string csv_field(std::string_view field) {
    const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                       (!field.empty() && (field.front() == ' ' || field.back() == ' '));
    if (!quote) {
        return std::string(field);
    }
    std::string out;
    out.reserve(field.size() + 2);
    out.push_back('"');
    for (const char c : field) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string utc_time_stamp(std::chrono::system_clock::time_point moment) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(moment);
    const auto day = floor<days>(micros);
    const year_month_day date(day);
    const hh_mm_ss<microseconds> time(micros - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       time.subseconds().count());
}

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

}  // namespace ulvsh
