// How every tool reads its command line: one form of help, wrapped to the terminal with a plain
// word for each option's value; --version; and the errors of a bad command line said as the
// tool's other errors are ("NAME: error: ..."), an unknown command or option answered with the
// closest ones. CLI11 itself is included only where a command line is built.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/exit_status.h"

namespace CLI {
class App;
class FormatterBase;
}  // namespace CLI

namespace support {

/// Makes `app` the command line of the program `name`: its help flags (-h, --help), --version
/// ("NAME VERSION" from the build's settings), and help in the house's form, `width` columns
/// wide. Called before the options and subcommands are added: they inherit the help.
void prepare_command_line(CLI::App& app, std::string_view name, int width);

/// The version of the programs, from the build's settings ("1.0.0").
std::string_view program_version() noexcept;

/// The width of help written to `out`: the terminal's when `out` is standard output on a
/// terminal (40 to 100 columns), else 80.
int help_width(const std::ostream& out) noexcept;

/// Parses `argv` (`argc` entries, the program's own path first) with `app`, then runs `check`
/// (which may throw CLI11's errors for arguments that do not go together). Nothing when the
/// program goes on; else the status it ends with: success after --help or --version, their text
/// written to `out`; usage after a bad command line, said on `err` as "NAME: error: ...", with
/// the closest commands or options for an unknown one and a line that points to --help.
std::optional<ExitStatus> parse_command_line(CLI::App& app, int argc, const char* const* argv,
                                             std::ostream& out, std::ostream& err,
                                             const std::function<void()>& check = {});

/// The optimal string alignment distance of `a` and `b`: the fewest insertions, deletions,
/// substitutions and swaps of two neighbouring bytes that make one the other.
std::size_t edit_distance(std::string_view a, std::string_view b);

/// The candidates closest to the mistyped `word`, in their order: those at the smallest edit
/// distance when it is small for the word's length (1 up to 5 bytes, 2 up to 8, else 3; none
/// for a word of 2 bytes, which is near every short name), else those that begin with `word`;
/// empty when none is close.
std::vector<std::string> closest(std::string_view word, std::span<const std::string> candidates);

/// The house's help of a command line, `width` columns wide: the usage, the description, the
/// arguments, options and commands in two aligned columns, each option's value named by a
/// plain word (its option text, else the word its check names), its default as "(default X)".
std::shared_ptr<CLI::FormatterBase> help_formatter(int width);

}  // namespace support
