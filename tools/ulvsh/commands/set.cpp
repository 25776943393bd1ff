// ulvsh set: writes values, every NAME VALUE pair checked before anything is written. An output
// or the relay request that a running sweep holds is written only with --force.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "support/messages.h"
#include "support/table_claim.h"
#include "tools/ulvsh/commands/attach.h"
#include "tools/ulvsh/commands/commands.h"
#include "tools/ulvsh/inspect.h"

namespace ulvsh {
namespace {

// "process 12" or "a process", for a sweep's holder.
std::string holder_text(const support::ClaimHolder& holder) {
    return holder.pid ? fmt::format("process {}", *holder.pid) : std::string("a process");
}

// Refuses writes to records that a running sweep holds (its record of the run in progress names
// them), unless `force`; says so when forced, and when a sweep that did not finish left values
// for `kmvcal restore`.
Result<> check_holds(const Settings& settings, std::span<const Write> writes) {
    const support::ClaimFiles files = support::claim_files(settings.root, settings.region);
    const auto holder = support::TableClaim::holder(files.lock);
    if (!holder) {
        return std::unexpected(holder.error());
    }
    const auto record = support::read_record(files.record);
    if (!*holder) {
        if (record && *record) {
            support::say(
                fmt::format("note: a sweep that did not finish left {}; `kmvcal restore` "
                            "gives back the values it saved over what is set now",
                            files.record));
        }
        return {};
    }
    if (!record) {
        if (settings.force) {
            return {};
        }
        return std::unexpected(quimbrel::Error(fmt::format(
            "a sweep runs on the table ({}), and what it holds is unknown: {}; nothing was "
            "written (--force writes anyway)",
            holder_text(**holder), record.error().text())));
    }
    if (!*record) {
        return {};  // the sweep has written nothing yet
    }
    std::string held;
    for (const Write& write : writes) {
        const std::string_view name = write.item->raw().name_text();
        if ((*record)->find(write.item->index(), name) != nullptr) {
            held += fmt::format("{}{}", held.empty() ? "" : ", ", base::utf8::shown(name));
        }
    }
    if (held.empty()) {
        return {};
    }
    if (settings.force) {
        support::say(fmt::format("warning: writing {}, held by a running sweep ({}): --force", held,
                                 holder_text(**holder)));
        return {};
    }
    return std::unexpected(quimbrel::Error(
        fmt::format("{}: held by a running sweep ({}); nothing was written (--force writes anyway)",
                    held, holder_text(**holder))));
}

}  // namespace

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
    if (auto free = check_holds(settings, *writes); !free) {
        return std::unexpected(free.error());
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
