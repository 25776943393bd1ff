/*
 * Builds single pieces of output text, a CSV field or a count with its noun, keeping nothing
 * between calls.
 */
#include "tools/ulvsh/format.h"

#include <algorithm>

#include <fmt/format.h>

namespace ulvsh {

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
        // An inner quote goes out twice: the four characters a"b" become "a""b""", eight with the
        // outer pair.
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string counted(std::uint64_t count, std::string_view noun) {
    return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

}  // namespace ulvsh
