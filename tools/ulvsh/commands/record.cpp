// ulvsh record: samples the matching values to CSV on a fixed schedule, for a duration or until a
// stop, and says how many rows came late.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "support/fine_sleep.h"
#include "support/messages.h"
#include "support/schedule.h"
#include "support/stop.h"
#include "tools/ulvsh/commands/attach.h"
#include "tools/ulvsh/commands/commands.h"
#include "tools/ulvsh/commands/output.h"
#include "tools/ulvsh/format.h"
#include "tools/ulvsh/inspect.h"

namespace ulvsh {

Result<support::ExitStatus> run_record(const Settings& settings) {
    auto selection = attach_and_select(settings);
    if (!selection) {
        return selection.error();
    }
    ulvlibsh::LibShTable& table = selection->table;
    const Items& items = selection->items;
    auto out = Output::open(settings.out);
    if (!out) {
        return std::unexpected(out.error());
    }
    if (auto written = out->write(csv_header(items)); !written) {
        return std::unexpected(written.error());
    }
    std::optional<std::uint64_t> count;
    if (settings.duration) {
        count = static_cast<std::uint64_t>(std::llround(settings.rate * *settings.duration));
    }
    const support::FineSleep fine_sleep;
    const support::Schedule schedule(std::chrono::steady_clock::now(), settings.rate, count);
    std::uint64_t rows = 0;
    std::uint64_t late = 0;
    for (std::uint64_t k = 0; !schedule.done(k); ++k) {
        // A stop is how a recording without a duration ends.
        if (support::sleep_until_stop(schedule.due(k))) {
            break;
        }
        const auto at = std::chrono::steady_clock::now();
        late += schedule.late(k, at) ? 1u : 0u;
        const std::string row = csv_row(std::chrono::system_clock::now(), items, settings.raw);
        if (auto written = out->write(row); !written) {
            return std::unexpected(written.error());
        }
        ++rows;
        table.check_if_due(at);
    }
    support::say(fmt::format(
        "recorded {} of {} at {} Hz; {} late ({:.2f} %)", counted(rows, "row"),
        counted(items.size(), "variable"), settings.rate, late,
        rows > 0 ? 100.0 * static_cast<double>(late) / static_cast<double>(rows) : 0.0));
    return support::ExitStatus::success;
}

}  // namespace ulvsh
