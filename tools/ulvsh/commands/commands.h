// ulvsh's commands: what each is given, and the table of them by name. Each command is a file of
// its own beside this header (list.cpp, get.cpp, ...); the command line (command_line.h) fills
// the settings and names the command, and the program runs it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/exit_status.h"

namespace ulvsh {

using quimbrel::Result;

/// What a command works on and with, as the command line gave it.
struct Settings {
    std::string root;                   // --root: the folder of the definition files
    std::string region;                 // --region: the table's region
    std::vector<std::string> patterns;  // list, watch, record: glob patterns of names
    std::vector<std::string> names;     // get: variable names
    std::vector<std::string> pairs;     // set: NAME VALUE, NAME VALUE, ...
    bool json = false;                  // list, get, status: JSON instead of text
    bool raw = false;                   // values as the hex of their bytes
    bool force = false;                 // set: also outputs that a running sweep holds
    double rate = 10.0;                 // watch: redraws, record: samples per second
    std::optional<double> duration;     // record: seconds to record; none: until stopped
    std::string out;                    // record: the CSV file; empty: standard output
};

/// One command: its name on the command line, its line in --help, and what it does. It ends
/// with the status the process ends with, or with an error that ends it with
/// support::ExitStatus::error after one line on standard error.
struct Command {
    std::string_view name;
    std::string_view summary;
    Result<support::ExitStatus> (*run)(const Settings& settings);
};

/// Every command, in the order --help shows them.
std::span<const Command> commands();

/// The command called `name`, or null.
const Command* find_command(std::string_view name);

// The commands, one file each.
Result<support::ExitStatus> run_list(const Settings& settings);
Result<support::ExitStatus> run_get(const Settings& settings);
Result<support::ExitStatus> run_set(const Settings& settings);
Result<support::ExitStatus> run_watch(const Settings& settings);
Result<support::ExitStatus> run_record(const Settings& settings);
Result<support::ExitStatus> run_status(const Settings& settings);

}  // namespace ulvsh
