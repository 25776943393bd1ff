/*
 * Takes a command from its settings to an attached table with its records chosen and watched. The
 * steps run in a fixed order, folder check, attachment, selection, watch, and the first that fails
 * ends the chain with how the command ends.
 */
#include "tools/ulvsh/commands/attach.h"

#include <optional>

#include "support/attach.h"
#include "support/definition_files.h"
#include "support/messages.h"

namespace ulvsh {

std::expected<ulvlibsh::LibShTable, support::ExitStatus> attach(const Settings& settings) {
    if (auto readable = support::check_definition_files(settings.root); !readable) {
        support::say_error(readable.error());
        return std::unexpected(support::ExitStatus::error);
    }
    std::optional<ulvlibsh::LibShTable> table =
        support::attach_table(ulvlibsh::LibShSettings::in(settings.root, settings.region), true);
    if (!table) {
        return std::unexpected(support::stopped_while("waiting for the table"));
    }
    return std::move(*table);
}

Result<Items> select_and_watch(ulvlibsh::LibShTable& table, const Settings& settings) {
    auto items = select(table, settings.patterns);
    if (!items) {
        return std::unexpected(items.error());
    }
    table.watch(*items);
    return items;
}

std::expected<Selection, Result<support::ExitStatus>> attach_and_select(const Settings& settings) {
    auto table = attach(settings);
    if (!table) {
        return std::unexpected(table.error());
    }
    auto items = select_and_watch(*table, settings);
    if (!items) {
        // The error type is itself a Result, so a stop's status travels as a Result with a value
        // and a pattern's error as a Result without one; run_list returns either unchanged.
        return std::unexpected(Result<support::ExitStatus>(std::unexpected(items.error())));
    }
    return Selection{std::move(*table), std::move(*items)};
}

}  // namespace ulvsh
