#include "tools/ulvsh/command_line.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/panic.h"
#include "support/cli/command_line.h"
#include "support/cli/options.h"

namespace ulvsh {
namespace {

// A positive, finite number of samples per second, at most 10 kHz.
const CLI::Validator& valid_rate() {
    static const CLI::Validator check =
        support::finite_number({.lo = 0.0, .hi = 10'000.0, .above_lo = true},
                               "must be a number above 0 and at most 10000", "HZ");
    return check;
}

const CLI::Validator& valid_duration() {
    static const CLI::Validator check = support::finite_number(
        {.lo = 0.0, .hi = 1e7}, "must be a finite number of seconds, 0 or more", "SECONDS");
    return check;
}

void add_list(CLI::App& cmd, Settings& s) {
    cmd.add_option("PATTERN", s.patterns,
                   "Glob patterns of names (* ? [set]), e.g. 'KMVSH_AI_*' (default: every name)");
    cmd.add_flag("--json", s.json, "One JSON array of objects");
    cmd.add_flag("--raw", s.raw, "Values as the hex of their bytes");
}

void add_get(CLI::App& cmd, Settings& s) {
    cmd.add_option("NAME", s.names, "Variable names")->required();
    cmd.add_flag("--json", s.json, "One JSON array of objects, as list writes");
    cmd.add_flag("--raw", s.raw, "Values as the hex of their bytes");
}

// Options come before the first NAME; from it on every word is a name or a value, so that
// "-5", "-.5" and a text starting with '-' (even "--force") are values without a "--".
void add_set(CLI::App& cmd, Settings& s) {
    cmd.positionals_at_end();
    cmd.add_option("PAIRS", s.pairs,
                   "Pairs of a variable name and its new value; options go before the first "
                   "NAME, and from it on every word is a name or a value")
        ->type_name("NAME VALUE")
        ->required()
        ->expected(2, CLI::detail::expected_max_vector_size);
    cmd.add_flag("--raw", s.raw, "Values given as the hex of their bytes");
    cmd.add_flag("--force", s.force,
                 "Write also the outputs and the relay request that a running sweep holds");
}

void add_watch(CLI::App& cmd, Settings& s) {
    cmd.add_option("PATTERN", s.patterns, "Glob patterns of names");
    cmd.add_option("--rate", s.rate, "Redraws per second")
        ->check(valid_rate())
        ->capture_default_str();
    cmd.add_flag("--raw", s.raw, "Values as the hex of their bytes");
}

void add_record(CLI::App& cmd, Settings& s) {
    cmd.add_option("PATTERN", s.patterns, "Glob patterns of names")->required();
    cmd.add_option("--rate", s.rate, "Samples per second")->check(valid_rate())->required();
    cmd.add_option("--duration", s.duration,
                   "Seconds to record (rate x duration rows); without it, until Ctrl+C")
        ->check(valid_duration());
    cmd.add_option("--out", s.out,
                   "CSV file to write, replaced if it exists (default: standard output)")
        ->check(support::output_name("FILE"));
    cmd.add_flag("--raw", s.raw, "Values as the hex of their bytes");
}

void add_status(CLI::App& cmd, Settings& s) {
    cmd.add_flag("--json", s.json, "One JSON object");
}

// Each command's arguments and options, by the command's name.
using AddArguments = void (*)(CLI::App&, Settings&);
constexpr std::array<std::pair<std::string_view, AddArguments>, 6> ARGUMENTS = {{
    {"list", add_list},
    {"get", add_get},
    {"set", add_set},
    {"watch", add_watch},
    {"record", add_record},
    {"status", add_status},
}};

AddArguments arguments_of(std::string_view name) {
    for (const auto& [command, add] : ARGUMENTS) {
        if (command == name) {
            return add;
        }
    }
    base::panic(fmt::format("the command line has no arguments for the command {}", name));
}

// The checks that look at several arguments of a command together.
void check_together(std::string_view command, const Settings& s) {
    if (command == "set" && s.pairs.size() % 2 != 0) {
        throw CLI::ValidationError("PAIRS", "every name needs a value");
    }
}

}  // namespace

std::expected<Invocation, support::ExitStatus> parse_command_line(int argc, const char* const* argv,
                                                                  std::ostream& out,
                                                                  std::ostream& err) {
    Invocation invocation;
    Settings& settings = invocation.settings;
    CLI::App app{
        "ulvsh: inspects the shared variable table. Lists, gets and sets any variable by name, "
        "watches values change, records them to CSV, and tells whether the driver is alive."};
    support::prepare_command_line(app, "ulvsh", support::help_width(out));
    app.require_subcommand(1);
    app.fallthrough();
    support::add_table_options(app, settings.root, settings.region);
    for (const Command& command : commands()) {
        CLI::App* cmd = app.add_subcommand(std::string(command.name), std::string(command.summary));
        arguments_of(command.name)(*cmd, settings);
    }
    const std::optional<support::ExitStatus> ended =
        support::parse_command_line(app, argc, argv, out, err, [&] {
            const CLI::App* chosen = app.get_subcommands().front();
            invocation.command = find_command(chosen->get_name());
            check_together(invocation.command->name, settings);
        });
    if (ended) {
        return std::unexpected(*ended);
    }
    return invocation;
}

}  // namespace ulvsh
