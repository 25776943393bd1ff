// How a command comes to its table: attached as every program on the table attaches, the records
// it works on chosen and watched, and the status it ends with when a stop comes first.
#pragma once

#include <expected>
#include <string_view>

#include "base/error.h"
#include "support/exit_status.h"
#include "tools/ulvsh/commands/commands.h"
#include "tools/ulvsh/inspect.h"
#include "ulvlibsh/table.h"

namespace ulvsh {

/// The table of `settings`, attached as every program on the table attaches it; a table that no
/// other program holds is said to be one. When a stop comes while the attachment waits for
/// another process, nothing is attached and the command's status is given instead (see
/// support::stopped_while). Definition files that cannot be read are said first, with the
/// commands that set up the folder (support::check_definition_files), and end the command with
/// ExitStatus::error before anything is attached.
std::expected<ulvlibsh::LibShTable, support::ExitStatus> attach(const Settings& settings);

/// The records whose names match `settings.patterns` (see select), which the table's checks
/// watch from now on.
Result<Items> select_and_watch(ulvlibsh::LibShTable& table, const Settings& settings);

/// An attached table and the records a command works on. The items stay valid when the
/// selection is moved, as the table's do.
struct Selection {
    ulvlibsh::LibShTable table;
    Items items;
};

/// attach, then select_and_watch: the selection, or how the command ends without one (the
/// stop's status, or the error of a pattern that matches nothing).
std::expected<Selection, Result<support::ExitStatus>> attach_and_select(const Settings& settings);

}  // namespace ulvsh
