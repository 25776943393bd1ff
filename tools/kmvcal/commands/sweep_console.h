// The operator's side of a sweep on the console: the progress line, redrawn in place on a
// terminal (narrower than its window) and one line per point elsewhere; the operator's messages
// between its lines, broken to fit a terminal; and the reference questions with the rules for
// what the operator types.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/line_reader.h"
#include "tools/kmvcal/live/sweep.h"

namespace kmvcal {

/// The longest answer taken as typed; a longer one is no reading.
inline constexpr std::size_t MAX_ANSWER = 200;

/// The progress line of `progress`: "point 2/5  set  -4096  collecting  ...  120 samples  worst
/// SEM 0.1210  about 14 s left", without a line end.
std::string progress_text(const Progress& progress);

/// The fewest columns a terminal needs for the progress line to be redrawn in place; on a
/// narrower one it is written one line per point, as into a file.
inline constexpr int MIN_REDRAW_COLUMNS = 20;

/// The progress line for a terminal `columns` wide, shorter than that so that no terminal wraps
/// it: progress_text when it fits, else the first of narrower layouts that fits ("point 2/5  set
/// -4096  collecting    120 samples  SEM 0.1210  14 s left", then "2/5  -4096  collecting  120
/// SEM 0.1210  14 s", "point 2/5  collecting  14 s left", "2/5  collecting"), the last cut to
/// the width.
std::string progress_line(const Progress& progress, int columns);

/// The lines that say `line` after a prefix of `prefix` columns ("kmvcal: ") on a terminal
/// `columns` wide (80 at most): broken at blanks, preferably at the ends of list items, every
/// line after the first indented by two blanks, none wider than the terminal with its prefix.
std::vector<std::string> said_lines(std::string_view line, std::size_t prefix, int columns);

/// Says `line` as support::say does: when standard error is a terminal, in the lines of
/// said_lines for its width (standard output's terminal's, 80 when it tells none), so that the
/// terminal does not wrap it in the middle of a name; into a file or a pipe, as one line.
void say_fitted(std::string_view line);

/// A reference reading as the operator types it: a finite number of volts, with blanks around
/// it allowed ("4.9987", " -0.25 ", "+1e-3"); empty for anything else.
std::optional<double> parse_volts(std::string_view line);

/// A typed line as a message shows it: control characters by their code, at most 40
/// characters.
std::string shown_input(std::string_view line);

/// Where a sweep's console writes and reads.
///
/// The sweep writes standard output through an output lane (support/output_lane.h), so that
/// neither the sweep nor its give-back of the outputs ever waits on a reader that does not
/// read: `print` queues text that is kept in order, `frame` a progress line redrawn in place,
/// which replaces the one still waiting when the terminal lags.
struct ConsoleStreams {
    std::function<void(std::string_view)> print;  // standard output
    /// A progress line redrawn in place; `print` when not given.
    std::function<void(std::string_view)> frame;
    std::function<void(std::string_view)> say;  // one line on standard error
    /// The next typed line, as support::TypedLines::next gives it.
    std::function<std::optional<std::expected<std::string, support::ReadFailure>>()> next_line;
    /// Standard output is a terminal that takes escapes: the progress line is redrawn in place,
    /// and it echoes what the operator types.
    bool redraw = false;
    /// Why a reading cannot be taken (outside the reference instrument's ranges, say), or
    /// empty when it can; not given: every finite reading is taken.
    std::function<std::optional<std::string>(double volts)> check_volts{};
    /// The terminal's width now, in columns, read before each redraw (a window changes); nothing:
    /// 80. Not given: standard output's terminal's (support::stdout_terminal_size).
    std::function<std::optional<int>()> columns{};
};

/// The SweepOperator of the console.
class SweepConsole final : public SweepOperator {
  public:
    explicit SweepConsole(ConsoleStreams streams) : streams_(std::move(streams)) {}

    void progress(const Progress& progress) override;
    void say(std::string_view line) override;
    std::optional<TypedVolts> ask_volts(std::string_view question) override;
    void failed(const SweepFailure& failure) override;

    /// Ends the progress line drawn last, when it is open: the sweep's end.
    void end_line();

  private:
    int redraw_columns() const;

    ConsoleStreams streams_;
    bool line_open_ = false;  // a progress line is drawn and not yet ended
};

}  // namespace kmvcal
