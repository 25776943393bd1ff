// kmvcal restore: gives back the values that a sweep which did not finish (killed, power lost)
// saved before its first write, to the same table only and only while no sweep holds it.
#include <fmt/format.h>

#include "support/attach.h"
#include "support/definition_files.h"
#include "support/messages.h"
#include "support/table_claim.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/commands/run_in_progress.h"
#include "tools/kmvcal/commands/sweep_console.h"
#include "ulvlibsh/table.h"

namespace kmvcal {

quimbrel::Result<support::ExitStatus> restore_command(const RestoreRequest& request) {
    if (auto readable = support::check_definition_files(request.table.root); !readable) {
        return std::unexpected(readable.error());
    }
    const support::ClaimFiles files =
        support::claim_files(request.table.root, request.table.region);
    // A sweep that runs gives its values back itself; what it saved is not for anyone else.
    auto claim = support::TableClaim::take(files.lock);
    if (!claim) {
        return std::unexpected(refused_claim(claim.error(), "nothing was restored"));
    }
    auto recorded = support::read_record(files.record);
    if (!recorded) {
        return std::unexpected(recorded.error());
    }
    if (!*recorded) {
        support::say(
            fmt::format("nothing to restore: no run in progress is recorded in {}", files.record));
        return support::ExitStatus::success;
    }
    // Said when no driver holds the table: the values then wait there for the next one.
    std::optional<ulvlibsh::LibShTable> table = support::attach_table(
        ulvlibsh::LibShSettings::in(request.table.root, request.table.region), true);
    if (!table) {
        return support::stopped_while("waiting for the table");
    }
    auto restored = give_back_unfinished(*table, request.table, files.record, say_fitted);
    if (!restored) {
        return std::unexpected(restored.error());
    }
    return support::ExitStatus::success;
}

}  // namespace kmvcal
