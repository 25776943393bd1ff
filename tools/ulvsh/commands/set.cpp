// ulvsh set: writes values, every NAME VALUE pair checked before anything is written.
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "support/messages.h"
#include "tools/ulvsh/commands/attach.h"
#include "tools/ulvsh/commands/commands.h"
#include "tools/ulvsh/inspect.h"

namespace ulvsh {

Result<support::ExitStatus> run_set(const Settings& settings) {
    auto table = attach(settings);
    if (!table) {
        return table.error();
    }
    const auto writes = plan_writes(*table, settings.pairs, settings.raw);
    if (!writes) {
        return std::unexpected(writes.error());
    }
    // Only a table with fewer names than records has a name that several records carry.
    const bool duplicates = table->names().size() < table->items().size();
    std::vector<const ulvlibsh::LibShItem*> targets;
    for (const Write& write : *writes) {
        const std::string_view name = write.item->raw().name_text();
        if (const std::size_t count = duplicates ? records_named(*table, name) : 1; count > 1) {
            support::say(
                fmt::format("warning: {} records are named {}; writing the last of them, record {}",
                            count, base::utf8::shown(name), write.item->index()));
        }
        targets.push_back(write.item);
    }
    if (table->first_holder()) {
        support::say("nothing reads the values set: no driver holds the table");
    }
    table->watch(targets);
    table->check_records();
    make_writes(*writes);
    return support::ExitStatus::success;
}

}  // namespace ulvsh
