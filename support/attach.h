// Attaching a tool to the table: the wait for another process ends at a stop request, and a table
// that no other program holds is said to be one.
#pragma once

#include <optional>
#include <string_view>

#include "support/exit_status.h"
#include "ulvlibsh/table.h"

namespace support {

/// Attaches the table of `settings` as LibShTable::attach does, ending a wait for another
/// process at a stop request (see support/stop.h): empty then, with nothing attached or
/// written. With `notice`, a table that no other program holds (its values all zero, nobody to
/// read what is set) is said on standard error: "no other program holds the table: its values
/// are zero, and what you set is lost when PROGRAM ends".
std::optional<ulvlibsh::LibShTable> attach_table(const ulvlibsh::LibShSettings& settings,
                                                 bool notice = false);

/// How a tool ends when a stop request came before it could do its work: after the line
/// "stopped while WHAT" ("waiting for the table"), with the stop's status, interrupted or
/// terminated.
ExitStatus stopped_while(std::string_view what);

}  // namespace support
