// kmvcal sweep: the calibration run on a live table. Takes the output folder before it touches
// the table, attaches, runs the sweep with the console as its operator, and concludes.
#include <algorithm>
#include <optional>
#include <vector>

#include "support/attach.h"
#include "support/console.h"
#include "support/line_reader.h"
#include "support/messages.h"
#include "support/output_lane.h"
#include "support/stop.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/commands/conclusion.h"
#include "tools/kmvcal/commands/sweep_console.h"
#include "tools/kmvcal/files/run_folder.h"
#include "tools/kmvcal/live/sweep.h"
#include "tools/kmvcal/live/system_clock.h"
#include "tools/kmvcal/live/table_bench.h"
#include "ulvlibsh/table.h"

namespace kmvcal {
namespace {

/// The channels the sweep measured, in their order: its choice, where the settings left it.
std::vector<std::size_t> channels_of(std::span<const ChannelPoint> points) {
    std::vector<std::size_t> channels;
    for (const ChannelPoint& p : points) {
        if (std::find(channels.begin(), channels.end(), p.channel) == channels.end()) {
            channels.push_back(p.channel);
        }
    }
    return channels;
}

/// The sweep on the attached `table`, with the operator at the console `terminal`.
std::expected<SweepData, SweepFailure> sweep_on(ulvlibsh::LibShTable& table,
                                                const SweepSettings& settings,
                                                const support::ConsoleOutput& terminal) {
    std::optional<support::TypedLines> lines;
    if (settings.reference) {
        lines.emplace(support::LineRules{.max_bytes = MAX_ANSWER + 1, .utf8_only = false},
                      [] { return support::stop_requested(); });
    }
    // Standard output goes through the lane until the sweep has ended and the outputs are given
    // back; the lane's end waits for the reader (STOP_GRACE at most after a stop), and the
    // results after it are written as they come.
    support::OutputLane lane;
    SweepConsole console(
        {.print = [&lane](std::string_view text) { lane.line(std::string(text)); },
         .frame = [&lane](std::string_view text) { lane.frame(std::string(text)); },
         .say = support::say,
         .next_line = [&lines] { return lines->next(); },
         .redraw = terminal.takes_escapes()});
    TableBench bench(table);
    SystemClock clock;
    auto data = run_sweep(bench, clock, settings, console);
    console.end_line();
    return data;
}

}  // namespace

quimbrel::Result<support::ExitStatus> sweep_command(const SweepRequest& request) {
    auto folder = RunFolder::prepare(request.out.path, request.out.force);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    if (auto claimed = folder->claim(); !claimed) {
        return std::unexpected(claimed.error());
    }
    RunSettings settings;
    settings.sweep = request.sweep;
    settings.history = request.history;
    settings.allow_unsettled = request.tolerances.allow_unsettled;
    settings.out = request.out.path;
    RunInfo info = new_run("sweep", std::move(settings));
    info.region = request.table.region;
    info.root = request.table.root;

    std::optional<ulvlibsh::LibShTable> table = support::attach_table(
        ulvlibsh::LibShSettings::in(request.table.root, request.table.region));
    if (!table) {
        return support::stopped_while("waiting for the table");
    }
    // The console stays prepared until the results are printed.
    const support::ConsoleOutput terminal;
    auto data = sweep_on(*table, request.sweep, terminal);
    if (!data) {
        return data.error().status;
    }
    info.driver_rate_hz = data->driver_rate_hz;
    info.sample_rate_hz = data->sample_rate_hz;
    info.settings.sweep->channels = channels_of(data->points);
    return conclude(*folder, std::move(info), data->points, request.tolerances, request.history);
}

}  // namespace kmvcal
