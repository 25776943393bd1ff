// ulvsh status: whether the driver is alive, and its status variables.
#include <optional>

#include "support/attach.h"
#include "support/stop.h"
#include "tools/ulvsh/commands/attach.h"
#include "tools/ulvsh/commands/commands.h"
#include "tools/ulvsh/commands/output.h"
#include "tools/ulvsh/inspect.h"
#include "ulvlibsh/liveness.h"

namespace ulvsh {

// Runs the watch before any output, so the report is one piece. An empty result from watch_driver
// is taken as a stop and ends the command with nothing printed.
Result<support::ExitStatus> run_status(const Settings& settings) {
    auto table = attach(settings);
    if (!table) {
        return table.error();
    }
    const ulvlibsh::LibShCached& vars = table->catalogue();
    const std::optional<ulvlibsh::LibShLiveness> live =
        ulvlibsh::watch_driver(*vars.watchdog, {}, [] { return support::stop_requested(); });
    if (!live) {
        return support::stopped_while("watching the driver");
    }
    if (auto written = Output::standard().write(status_text(vars, *live, settings.json));
        !written) {
        return std::unexpected(written.error());
    }
    // The report is written for a dead driver too; only the exit status tells the two apart, and a
    // failed write outranks both.
    return live->alive ? support::ExitStatus::success : support::ExitStatus::driver_not_alive;
}

}  // namespace ulvsh
