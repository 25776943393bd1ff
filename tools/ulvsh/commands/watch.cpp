// ulvsh watch: a live table of the matching values, redrawn at a steady pace until a stop,
// changes marked.
//
// The frames go through an output lane: the loop never waits on standard output, and a reader
// that lags (a terminal held with Ctrl+S, a pipe nobody reads) gets the newest frame once it
// reads again, never a backlog; no frame is made while the last one still waits. On a terminal
// a frame holds only the records the window has rows for (a last row "+N more" counts the
// others), so that its cost follows the screen, not the table. Every line is cut short of the
// window's last column, read at each frame, and the terminal's line wrapping is off while the
// watch runs besides, so that no line pushes the frame down: the frame is redrawn from the top
// left, and nothing scrolls.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

#include "support/console.h"
#include "support/output_lane.h"
#include "support/schedule.h"
#include "support/stop.h"
#include "support/time_stamp.h"
#include "tools/ulvsh/commands/attach.h"
#include "tools/ulvsh/commands/commands.h"
#include "tools/ulvsh/commands/output.h"
#include "tools/ulvsh/format.h"
#include "tools/ulvsh/inspect.h"

namespace ulvsh {
namespace {

// Line wrapping off and on again (DECAWM).
constexpr std::string_view WRAP_OFF = "\x1b[?7l";
constexpr std::string_view WRAP_ON = "\x1b[?7h";

// How many of `watched` records a frame shows on a terminal of `rows` rows: the title and the
// header take two, the cursor's line after the frame one, and a "+N more" row one more when not
// every record fits.
std::size_t records_for(std::size_t watched, int rows) {
    const std::size_t room = rows > 3 ? static_cast<std::size_t>(rows - 3) : 0;
    if (watched <= room) {
        return watched;
    }
    return room > 0 ? room - 1 : 0;
}

// How many characters a line of a frame keeps on a terminal of `columns` columns: all but the
// last column, so that no line reaches the edge, where a terminal that wraps would wrap it and
// one that does not would have the line's clearing erase its last character.
std::size_t columns_for(int columns) {
    return columns > 1 ? static_cast<std::size_t>(columns - 1) : 1;
}

}  // namespace

Result<support::ExitStatus> run_watch(const Settings& settings) {
    auto selection = attach_and_select(settings);
    if (!selection) {
        return selection.error();
    }
    ulvlibsh::LibShTable& table = selection->table;
    const Items& items = selection->items;
    const support::ConsoleOutput terminal;
    const bool on_terminal = terminal.takes_escapes();
    WatchView view(items, {settings.raw, on_terminal}, on_terminal && support::colour_allowed());
    support::OutputLane lane;
    if (on_terminal) {
        lane.line(std::string(WRAP_OFF));
    }
    const auto period = std::chrono::nanoseconds(std::llround(1e9 / settings.rate));
    const std::string title_tail =
        fmt::format("{}, {} Hz; Ctrl+C ends", counted(items.size(), "variable"), settings.rate);
    support::Pace pace(period, std::chrono::steady_clock::now());
    std::chrono::steady_clock::time_point next;
    do {
        if (const int error = lane.counts().error; error != 0) {
            return std::unexpected(support::stdout_write_error(error));
        }
        std::size_t shown = SIZE_MAX;
        std::size_t columns = SIZE_MAX;
        if (on_terminal) {
            if (const auto size = support::stdout_terminal_size()) {
                shown = records_for(items.size(), size->rows);
                columns = columns_for(size->columns);
            }
        }
        // While the reader has not taken the last frame, no new one is made: a reader that
        // does not read costs no formatting.
        if (!lane.frame_waiting()) {
            const std::string title =
                fmt::format("ulvsh watch  {}  {}",
                            support::utc_time_stamp(std::chrono::system_clock::now()), title_tail);
            lane.frame(view.frame(title, shown, columns));
        }
        const auto now = std::chrono::steady_clock::now();
        table.check_if_due(now);
        next = pace.next(now);
    } while (!support::sleep_until_stop(next));
    if (on_terminal) {
        lane.line(std::string(WRAP_ON));
    }
    // A reader that went away (SIGPIPE is a stop too) is an error of the watch, as before any
    // stop: the write's error is told once the lane has given up.
    (void)lane.finish();
    if (const int error = lane.counts().error; error != 0) {
        return std::unexpected(support::stdout_write_error(error));
    }
    // A stop is how a watch ends.
    return support::ExitStatus::success;
}

}  // namespace ulvsh
