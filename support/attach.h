// Attaching a tool to the table: the wait for another process ends at a stop request, and a table
// that no other program holds is said to be one.
#pragma once

#include <optional>
#include <string>

#include "ulvlibsh/table.h"

namespace support {

/// Said by a tool that finds no other program holding the table, after its name.
std::string first_holder_notice();

/// Attaches the table of `settings` as LibShTable::attach does, ending a wait for another
/// process at a stop request (see support/stop.h): empty then, with nothing attached or
/// written. With `notice`, a table that no other program holds (its values all zero, nobody to
/// read what is set) is said on standard error (first_holder_notice).
std::optional<ulvlibsh::LibShTable> attach_table(const ulvlibsh::LibShSettings& settings,
                                                 bool notice = false);

}  // namespace support
