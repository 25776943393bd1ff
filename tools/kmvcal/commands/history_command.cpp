// kmvcal history: the stored runs a query asks for, with each channel's drift, or as JSON.
#include <fmt/format.h>

#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/commands/conclusion.h"
#include "tools/kmvcal/commands/records_access.h"
#include "tools/kmvcal/records/history_report.h"

namespace kmvcal {

// Reads through open_store_to_read, so asking for the history of records that do not exist yet
// creates no file. The store applies the filters, and what it finds goes out in one of two forms.
quimbrel::Result<support::ExitStatus> history_command(const HistoryRequest& request) {
    auto store = open_store_to_read(request.records);
    if (!store) {
        return std::unexpected(store.error());
    }
    std::vector<StoredRun> runs;
    // A null store means no records file yet, not a failure: runs stays empty and the command
    // still prints and succeeds.
    if (*store) {
        RunQuery query;
        query.device_serial = request.device_serial;
        query.channel = request.channel;
        query.since = request.since;
        auto found = (*store)->runs(query);
        if (!found) {
            return std::unexpected(found.error());
        }
        runs = std::move(*found);
    }
    if (request.json) {
        print(history_json(runs));
        return support::ExitStatus::success;
    }
    // Chooses only the wording handed over for an empty result: "no runs of that query" when at
    // least one filter was given, otherwise "no runs recorded".
    const bool filtered = request.device_serial || request.channel || request.since;
    print(history_text(
        runs, fmt::format("no runs {} in the records at {}\n",
                          filtered ? "of that query" : "recorded", shown(request.records.place))));
    return support::ExitStatus::success;
}

}  // namespace kmvcal
