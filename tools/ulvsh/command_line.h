// ulvsh's command line: the options that name the table, one subcommand per command of the
// table of commands with its arguments and options, and their checks. CLI11 stays inside
// command_line.cpp.
#pragma once

#include <expected>
#include <iosfwd>

#include "support/exit_status.h"
#include "tools/ulvsh/commands/commands.h"

namespace ulvsh {

/// The command the command line names, and what it is given.
struct Invocation {
    const Command* command = nullptr;
    Settings settings;
};

/// Reads `argv` (`argc` entries, the program's own path first). When the command line ends the
/// program by itself, the status it ends with instead: success after --help or --version, their
/// text written to `out`; usage after a bad option or argument, its message written to `err`.
std::expected<Invocation, support::ExitStatus> parse_command_line(int argc, const char* const* argv,
                                                                  std::ostream& out,
                                                                  std::ostream& err);

}  // namespace ulvsh
