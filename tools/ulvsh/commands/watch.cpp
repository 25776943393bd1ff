// ulvsh watch: a live table of the matching values, redrawn at a steady pace until a stop,
// changes marked.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "support/console.h"
#include "support/schedule.h"
#include "support/stop.h"
#include "support/time_stamp.h"
#include "tools/ulvsh/commands/attach.h"
#include "tools/ulvsh/commands/commands.h"
#include "tools/ulvsh/commands/output.h"
#include "tools/ulvsh/format.h"
#include "tools/ulvsh/inspect.h"

namespace ulvsh {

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
    Output out = Output::standard();
    const auto period = std::chrono::nanoseconds(std::llround(1e9 / settings.rate));
    const std::string title_tail =
        fmt::format("{}, {} Hz; Ctrl+C ends", counted(items.size(), "variable"), settings.rate);
    support::Pace pace(period, std::chrono::steady_clock::now());
    std::chrono::steady_clock::time_point next;
    do {
        const std::string title =
            fmt::format("ulvsh watch  {}  {}",
                        support::utc_time_stamp(std::chrono::system_clock::now()), title_tail);
        if (auto written = out.write(view.frame(title)); !written) {
            return std::unexpected(written.error());
        }
        const auto now = std::chrono::steady_clock::now();
        table.check_if_due(now);
        next = pace.next(now);
    } while (!support::sleep_until_stop(next));
    // A stop is how a watch ends.
    return support::ExitStatus::success;
}

}  // namespace ulvsh
