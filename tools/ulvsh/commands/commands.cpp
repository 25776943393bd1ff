/*
 * Ties each subcommand's name to its summary and run function in one constant array, handed out
 * whole or searched by name. Pointers and spans into it stay valid for the whole run, so an
 * Invocation can keep a plain pointer.
 */
#include "tools/ulvsh/commands/commands.h"

#include <algorithm>
#include <array>

namespace ulvsh {
namespace {

constexpr std::array COMMANDS = {
    Command{"list",
            "Every record, or those whose names match a pattern: index, name, type, size, value",
            run_list},
    Command{"get", "The values of the named variables, one per line", run_get},
    Command{"set", "Writes values; every pair is checked before anything is written", run_set},
    Command{"watch", "A live table of values, changes marked; Ctrl+C ends it", run_watch},
    Command{"record", "Samples the matching variables to CSV at a fixed rate; Ctrl+C ends it",
            run_record},
    Command{"status", "The driver's health; status 0 when it is alive, 3 when not", run_status},
};

}  // namespace

std::span<const Command> commands() {
    return COMMANDS;
}

const Command* find_command(std::string_view name) {
    // The whole name must match, case included: "get" finds the second entry, "ge" gives null.
    const auto found = std::ranges::find(COMMANDS, name, &Command::name);
    return found == COMMANDS.end() ? nullptr : &*found;
}

}  // namespace ulvsh
