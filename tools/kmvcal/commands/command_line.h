// kmvcal's command line: the options of each command, their checks and their defaults, turned
// into the settings the commands take. The options as typed stay inside command_line.cpp, the
// one source that includes CLI11.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/exit_status.h"
#include "tools/kmvcal/commands/commands.h"

namespace kmvcal {

/// Parses kmvcal's command line (`argv[0]` the program's name): the command and its settings,
/// every default filled in. --help and --version print their text and end with success; a bad
/// option, or options that do not go together, are said on standard error and end with usage.
std::expected<Invocation, support::ExitStatus> parse_command_line(int argc,
                                                                  const char* const* argv);

/// The same, with --help and --version written to `out` and errors to `err`.
std::expected<Invocation, support::ExitStatus> parse_command_line(int argc, const char* const* argv,
                                                                  std::ostream& out,
                                                                  std::ostream& err);

/// The set points of a comma-separated list of raw counts ("-8191,-4096,0"): each within
/// -32768 to 32767, at least two distinct.
quimbrel::Result<std::vector<std::int16_t>> parse_points(std::string_view text);

/// `steps` set points evenly from `from` to `to`, both included, rounded to whole counts.
quimbrel::Result<std::vector<std::int16_t>> spaced_points(int from, int to, int steps);

/// The channels of a list such as "0-7" or "0,2,4-5": ascending, each once.
quimbrel::Result<std::vector<std::size_t>> parse_channels(std::string_view text);

}  // namespace kmvcal
