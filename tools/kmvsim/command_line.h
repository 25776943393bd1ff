// kmvsim's command line: the device model's options, the table's and the cycle's, and their
// checks. CLI11 stays inside command_line.cpp.
#pragma once

#include <expected>
#include <iosfwd>

#include "support/exit_status.h"
#include "tools/kmvsim/run.h"

namespace kmvsim {

/// Reads `argv` (`argc` entries, the program's own path first) into the run's settings. When the
/// command line ends the program by itself, the status it ends with instead: success after
/// --help, its text written to `out`; usage after a bad option or value, its message written to
/// `err`.
std::expected<Settings, support::ExitStatus> parse_command_line(int argc, const char* const* argv,
                                                                std::ostream& out,
                                                                std::ostream& err);

}  // namespace kmvsim
