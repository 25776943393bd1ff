/*
 * Shows a sweep's progress, passes on its messages and reads the voltages the operator types. On a
 * terminal that can redraw, progress() rewrites one line in place and leaves it open, noted in
 * line_open_; say(), failed() and ask_volts() close it first, so their text starts on a line of
 * its own. Elsewhere a plain line is printed only when a point reaches its reference or done
 * phase. ask_volts() repeats its question until parse_volts() and the optional check accept the
 * answer or the input ends.
 */
#include "tools/kmvcal/commands/sweep_console.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "support/columns.h"
#include "support/console.h"
#include "support/messages.h"
#include "tools/kmvcal/model/reference_accuracy.h"
#include "ulvlibsh/value.h"

namespace kmvcal {
namespace {

std::string phase_text(const Progress& p) {
    switch (p.phase) {
        case Progress::Phase::settling:
            return "settling";
        case Progress::Phase::collecting:
            return p.settled ? "collecting" : "collecting (not settled)";
        case Progress::Phase::reference:
            return "reference";
        case Progress::Phase::done:
            return p.settled
                       ? fmt::format("settled in {} s", ulvlibsh::fixed_text(p.settle_s, 2))
                       : fmt::format("NOT SETTLED after {} s", ulvlibsh::fixed_text(p.settle_s, 1));
    }
    // Reached only by a value outside the enumerators; each case above returns.
    return {};
}

// The width of a terminal that does not tell its own.
constexpr int DEFAULT_COLUMNS = 80;

// Every stop request ends a sweep with 128 + its signal's number.
bool stopped_by_request(support::ExitStatus status) {
    // Strictly above, since signals count from 1: an interrupt, signal 2, gives 130.
    return support::code(status) > 128;
}

}  // namespace

std::string progress_text(const Progress& p) {
    // Points count from 0 inside and from 1 on the screen. The phase is padded to 24 columns, the
    // length of "collecting (not settled)", so the sample counts stay in one column as the phase
    // changes.
    std::string text = fmt::format("point {}/{}  set {:>6}  {:<24}  {:>5} samples", p.point + 1,
                                   p.points, p.set_point, phase_text(p), p.samples);
    if (p.phase != Progress::Phase::settling) {
        text += fmt::format("  worst SEM {}", ulvlibsh::fixed_text(p.worst_sem, 4));
    }
    if (p.seconds_left && p.phase != Progress::Phase::reference) {
        // Rounded up, so 12.1 seconds show as 13 and the figure does not fall to 0 while time is
        // left.
        text +=
            fmt::format("  about {} s left", ulvlibsh::fixed_text(std::ceil(*p.seconds_left), 0));
    }
    return text;
}

// Tries one wording after another, from the fullest to the shortest, and returns the first that
// fits; the last is cut to size instead.
std::string progress_line(const Progress& p, int columns) {
    // The last column stays free: a line that wrapped could not be redrawn, as a carriage return
    // goes back only to the start of the lower row. The maximum keeps a width of 0 from turning
    // into a huge unsigned number.
    const auto room = static_cast<std::size_t>(std::max(columns - 1, 0));
    std::string text = progress_text(p);
    if (text.size() <= room) {
        return text;
    }
    // The same facts in fewer words, the numbers before and after the phase still aligned from
    // one point's line to the next.
    const bool sem = p.phase != Progress::Phase::settling;
    const bool left = p.seconds_left && p.phase != Progress::Phase::reference;
    const std::string sem_text = sem ? "SEM " + ulvlibsh::fixed_text(p.worst_sem, 4) : "";
    const std::string left_text = left ? ulvlibsh::fixed_text(std::ceil(*p.seconds_left), 0) : "";
    // Empty parts are skipped together with their gap, so a missing SEM or time leaves no hole in
    // the line.
    const auto join = [](std::initializer_list<std::string> parts) {
        std::string joined;
        for (const std::string& part : parts) {
            if (!part.empty()) {
                joined += joined.empty() ? part : "  " + part;
            }
        }
        return joined;
    };
    text = join({fmt::format("point {}/{}", p.point + 1, p.points),
                 fmt::format("set {:>6}", p.set_point), phase_text(p),
                 fmt::format("{:>5} samples", p.samples), sem_text,
                 left ? left_text + " s left" : ""});
    if (text.size() <= room) {
        return text;
    }
    // Next the labels go, and the padding of the numbers with them.
    text =
        join({fmt::format("{}/{}", p.point + 1, p.points), fmt::format("{}", p.set_point),
              phase_text(p), fmt::format("{}", p.samples), sem_text, left ? left_text + " s" : ""});
    if (text.size() <= room) {
        return text;
    }
    // Still too long: the set point, samples and SEM are given up before the time left.
    text = join({fmt::format("point {}/{}", p.point + 1, p.points), phase_text(p),
                 left ? left_text + " s left" : ""});
    if (text.size() <= room) {
        return text;
    }
    text = join({fmt::format("{}/{}", p.point + 1, p.points), phase_text(p)});
    // The texts are ASCII: a byte is a column.
    text.resize(std::min(text.size(), room));
    return text;
}

// Each part gets the prefix again when it is said, so its width is taken off every line. With 80
// columns and a prefix of 8 the first line has 72 columns, the later ones 70 after their indent of
// 2. Terminals wider than 80 are treated as 80, and a prefix that fills the width still leaves 1
// column.
std::vector<std::string> said_lines(std::string_view line, std::size_t prefix, int columns) {
    constexpr std::size_t INDENT = 2;
    const std::size_t width = static_cast<std::size_t>(std::clamp(columns, 1, DEFAULT_COLUMNS));
    const std::size_t first = width > prefix ? width - prefix : 1;
    std::vector<std::string> lines =
        support::wrap_words(line, first, first > INDENT ? first - INDENT : 1);
    for (std::size_t k = 1; k < lines.size(); ++k) {
        lines[k].insert(0, INDENT, ' ');
    }
    return lines;
}

void say_fitted(std::string_view line) {
    // Without a console on standard error the line is passed on whole, so a log keeps each message
    // in one piece.
    if (!support::stderr_is_console()) {
        support::say(line);
        return;
    }
    const std::optional<support::TerminalSize> size = support::stdout_terminal_size();
    const std::size_t prefix = support::text_width(support::program_name()) + 2;
    for (const std::string& part :
         said_lines(line, prefix, size ? size->columns : DEFAULT_COLUMNS)) {
        support::say(part);
    }
}

std::optional<double> parse_volts(std::string_view line) {
    std::string_view text = base::utf8::trim_blanks(line);
    // std::from_chars does not accept a leading plus sign, which an operator may well type.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be the number, so "4.9987 V" is refused. The finite check is needed
    // because from_chars also reads "inf" and "nan".
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string shown_input(std::string_view line) {
    constexpr std::size_t MAX_SHOWN = 40;
    // The limit counts bytes of the input before it is made printable: 41 bytes show the first 40
    // and three dots.
    const bool cut = line.size() > MAX_SHOWN;
    std::string shown = base::utf8::shown(line.substr(0, MAX_SHOWN));
    if (cut) {
        shown += "...";
    }
    return shown;
}

void SweepConsole::progress(const Progress& p) {
    const bool last = p.phase == Progress::Phase::done || p.phase == Progress::Phase::reference;
    // Asked anew at each call, so a terminal resized during the sweep is followed. One that is too
    // narrow falls back to the plain lines below.
    const int columns = streams_.redraw ? redraw_columns() : 0;
    if (streams_.redraw && columns >= MIN_REDRAW_COLUMNS) {
        // Back to the first column, then clear to the end of the line, so a shorter text leaves
        // nothing of a longer one behind.
        const std::string line = "\r\033[K" + progress_line(p, columns);
        (streams_.frame ? streams_.frame : streams_.print)(line);
        line_open_ = true;
        if (last) {
            end_line();
        }
    } else if (last) {
        // A redrawn line may still be open if the terminal has become too narrow since the last
        // call.
        end_line();
        streams_.print(progress_text(p) + "\n");
    }
}

int SweepConsole::redraw_columns() const {
    if (streams_.columns) {
        return streams_.columns().value_or(DEFAULT_COLUMNS);
    }
    const std::optional<support::TerminalSize> size = support::stdout_terminal_size();
    return size ? size->columns : DEFAULT_COLUMNS;
}

void SweepConsole::say(std::string_view line) {
    end_line();
    streams_.say(line);
}

void SweepConsole::failed(const SweepFailure& failure) {
    end_line();
    // A stop the operator asked for is not reported as an error, so only other failures get the
    // prefix.
    streams_.say(stopped_by_request(failure.status) ? failure.message
                                                    : "error: " + failure.message);
}

void SweepConsole::end_line() {
    // Prints the newline once for each open line, which lets callers close without asking first.
    if (line_open_) {
        streams_.print("\n");
        line_open_ = false;
    }
}

std::optional<TypedVolts> SweepConsole::ask_volts(std::string_view question) {
    for (;;) {
        end_line();
        streams_.print(question);
        const auto typed = streams_.next_line();
        // No answer will come any more; the newline keeps later output off the question's line.
        if (!typed) {
            streams_.print("\n");
            return std::nullopt;
        }
        // The inner level is empty for a line over the limit; its text is not there to show, so
        // the message names the limit instead.
        if (!*typed) {
            streams_.print(
                fmt::format("not a reading in volts: a line of more than {} bytes; "
                            "type a number such as 4.9987, or -0.0012\n",
                            MAX_ANSWER));
            continue;
        }
        const std::string& line = **typed;
        if (line.empty()) {
            continue;  // the question again
        }
        if (!streams_.redraw) {
            streams_.print("\n");  // the answer was not echoed here
        }
        if (const std::optional<double> volts = parse_volts(line)) {
            // The check returns the reason for a refusal, or nothing when the reading is accepted;
            // without a check every finite number is.
            const std::optional<std::string> refused =
                streams_.check_volts ? streams_.check_volts(*volts) : std::nullopt;
            if (!refused) {
                // The resolution is taken from the typed line, since 5 and 5.000 give the same
                // double.
                return TypedVolts{.volts = *volts, .resolution_volts = typed_resolution(line)};
            }
            streams_.print(fmt::format("not taken: {}; type the reading again\n", *refused));
            continue;
        }
        streams_.print(
            fmt::format("not a reading in volts: \"{}\"; type a number such as "
                        "4.9987, or -0.0012\n",
                        shown_input(line)));
    }
}

}  // namespace kmvcal
