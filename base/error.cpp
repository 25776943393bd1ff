/*
 * Makes errors from system codes and lays out the report printed for an error. The report is built
 * in one string: the error's text, then the causes in their stored order, with an indent that
 * depends on how many there are.
 */
#include "base/error.h"

#include <fmt/format.h>

#include "base/os_error.h"

namespace quimbrel {
namespace {

// Writes `text` with `first` before its first line and `rest` before every further line.
void append_indented(std::string& out, std::string_view text, std::string_view first,
                     std::string_view rest) {
    out += first;
    for (const char c : text) {
        out += c;
        if (c == '\n') {
            out += rest;
        }
    }
}

}  // namespace

Error Error::from_os(int code) {
    return Error(base::os_error_text(code));
}

std::string exit_report(const Error& error) {
    std::string out = "Error: " + error.text();
    const auto& causes = error.causes();
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        for (std::size_t n = 0; n < causes.size(); ++n) {
            out += '\n';
            if (causes.size() == 1) {
                append_indented(out, causes[n], "    ", "    ");
            } else {
                // The number is right-aligned in five columns and ": " adds two, so further lines
                // are indented by seven.
                append_indented(out, causes[n], fmt::format("{:>5}: ", n), "       ");
            }
        }
    }
    out += '\n';
    return out;
}

}  // namespace quimbrel
