// The command-line pieces every tool shares: the options that name its table, and the check of a
// number option (CLI11 alone reads "nan" and "inf" as numbers, and a tool's numbers must be
// finite and within their range). CLI11 itself is included only where a command line is built.
#pragma once

#include <limits>
#include <string>

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace support {

/// Adds `--root DIR` (the folder of kmvsh.mem and memsh.mem; it must exist) and `--region NAME`
/// (not empty, without '/') to `app`, into `root` and `region`; both start as the build's
/// settings.
void add_table_options(CLI::App& app, std::string& root, std::string& region);

/// Where a number option's value may lie.
struct NumberRange {
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
    bool above_lo = false;  // true: lo itself is refused
};

/// A check that passes a finite number within `range` and otherwise fails with `failure`;
/// `type` names the value in --help (a plain word such as COUNTS or SECONDS).
CLI::Validator finite_number(NumberRange range, std::string failure, std::string type);

/// A check of the name of a file or folder to write (--out, --history): refuses one with a
/// control character, as support::check_output_name says; `type` names the value in --help.
CLI::Validator output_name(std::string type = "FILE");

}  // namespace support
