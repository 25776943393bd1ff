// ulvsh: inspects the shared variable table by name. It lists, gets and sets any variable,
// watches values change, records them to CSV, and tells whether the driver is alive. It attaches
// like every program on the table (writing the headers of its definition files) and works on any
// table those files describe.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/error.h"
#include "base/os_error.h"
#include "base/output_file.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "support/fine_sleep.h"
#include "support/messages.h"
#include "support/cli/options.h"
#include "support/stop.h"
#include "support/attach.h"
#include "support/console.h"
#include "support/exit_status.h"
#include "support/schedule.h"
#include "support/time_stamp.h"
#include "tools/ulvsh/format.h"
#include "tools/ulvsh/inspect.h"
#include "ulvlibsh/liveness.h"
#include "ulvlibsh/table.h"

namespace {

using support::say;

using quimbrel::Error;
using quimbrel::Result;

constexpr int EXIT_ERROR = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NOT_ALIVE = 3;

// What the command line asked for.
struct Options {
    std::string root;                   // --root
    std::string region;                 // --region
    std::vector<std::string> patterns;  // list, watch, record
    std::vector<std::string> names;     // get
    std::vector<std::string> pairs;     // set
    bool json = false;
    bool raw = false;
    double rate = 10.0;
    std::optional<double> duration;
    std::string out;
};

// "1 row", "2 rows".
std::string counted(std::uint64_t count, std::string_view noun) {
    return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

// Where a command's text goes: standard output, or the file of --out.
class Output {
  public:
    static Result<Output> open(const std::string& path) {
        if (path.empty()) {
            return Output(std::nullopt, {});
        }
        auto file = base::OutputFile::open(path, base::OutputFile::Mode::replace);
        if (!file) {
            return std::unexpected(Error(file.error().text(path)));
        }
        return Output(std::move(*file), path);
    }

    /// Writes `text` at once, unbuffered: a line written is in the file or the pipe.
    Result<> write(std::string_view text) {
        if (file_) {
            const base::WriteResult result = file_->write(text);
            if (!result.whole()) {
                return std::unexpected(Error(fmt::format("cannot write to {}: {}", path_,
                                                         base::os_error_text(result.error))));
            }
            return {};
        }
        if (const int error = support::write_stdout(text); error != 0) {
            return std::unexpected(Error(
                fmt::format("cannot write to standard output: {}", base::os_error_text(error))));
        }
        return {};
    }

  private:
    Output(std::optional<base::OutputFile> file, std::string path)
        : file_(std::move(file)), path_(std::move(path)) {}

    std::optional<base::OutputFile> file_;
    std::string path_;
};

// What a command ends with when a stop request came before it could do its work: the status of
// that stop, after a line that says what it was waiting for.
int stopped_while(std::string_view what) {
    say(fmt::format("stopped while {}", what));
    return support::code(support::stopped_status(support::stop_kind()));
}

std::optional<ulvlibsh::LibShTable> attach(const Options& options) {
    return support::attach_table(ulvlibsh::LibShSettings::in(options.root, options.region), true);
}

// The records of the command's patterns, which the table's checks then watch.
Result<ulvsh::Items> select_and_watch(ulvlibsh::LibShTable& table, const Options& options) {
    auto items = ulvsh::select(table, options.patterns);
    if (!items) {
        return std::unexpected(items.error());
    }
    table.watch(*items);
    return items;
}

Result<int> list(const Options& options) {
    auto table = attach(options);
    if (!table) {
        return stopped_while("waiting for the table");
    }
    const auto selected = select_and_watch(*table, options);
    if (!selected) {
        return std::unexpected(selected.error());
    }
    const ulvsh::Items& items = *selected;
    Output out = *Output::open({});
    const std::string text =
        options.json ? ulvsh::list_json(items, options.raw)
                     : ulvsh::list_text(items, {options.raw, support::stdout_is_terminal()});
    if (auto written = out.write(text); !written) {
        return std::unexpected(written.error());
    }
    return 0;
}

Result<int> get(const Options& options) {
    auto table = attach(options);
    if (!table) {
        return stopped_while("waiting for the table");
    }
    const auto items = ulvsh::resolve(*table, options.names);
    if (!items) {
        return std::unexpected(items.error());
    }
    Output out = *Output::open({});
    const std::string text =
        options.json ? ulvsh::list_json(*items, options.raw) : ulvsh::get_text(*items, options.raw);
    if (auto written = out.write(text); !written) {
        return std::unexpected(written.error());
    }
    return 0;
}

Result<int> set(const Options& options) {
    auto table = attach(options);
    if (!table) {
        return stopped_while("waiting for the table");
    }
    const auto writes = ulvsh::plan_writes(*table, options.pairs, options.raw);
    if (!writes) {
        return std::unexpected(writes.error());
    }
    // Only a table with fewer names than records has a name that several records carry.
    const bool duplicates = table->names().size() < table->items().size();
    std::vector<const ulvlibsh::LibShItem*> targets;
    for (const ulvsh::Write& write : *writes) {
        const std::string_view name = write.item->raw().name_text();
        if (const std::size_t count = duplicates ? ulvsh::records_named(*table, name) : 1;
            count > 1) {
            say(fmt::format("warning: {} records are named {}; writing the last of them, record {}",
                            count, base::utf8::shown(name), write.item->index()));
        }
        targets.push_back(write.item);
    }
    if (table->first_holder()) {
        say("nothing reads the values set: no driver holds the table");
    }
    table->watch(targets);
    table->check_records();
    ulvsh::make_writes(*writes);
    return 0;
}

Result<int> watch(const Options& options) {
    auto attached = attach(options);
    if (!attached) {
        return stopped_while("waiting for the table");
    }
    ulvlibsh::LibShTable& table = *attached;
    const auto selected = select_and_watch(table, options);
    if (!selected) {
        return std::unexpected(selected.error());
    }
    const ulvsh::Items& items = *selected;
    const support::ConsoleOutput terminal;
    const bool on_terminal = terminal.takes_escapes();
    ulvsh::WatchView view(items, {options.raw, on_terminal},
                          on_terminal && support::colour_allowed());
    Output out = *Output::open({});
    const auto period = std::chrono::nanoseconds(std::llround(1e9 / options.rate));
    const std::string title_tail =
        fmt::format("{}, {} Hz; Ctrl+C ends", counted(items.size(), "variable"), options.rate);
    support::Pace pace(period, std::chrono::steady_clock::now());
    std::chrono::steady_clock::time_point next;
    do {
        const std::string title =
            fmt::format("ulvsh watch  {}  {}",
                        support::utc_time_stamp(std::chrono::system_clock::now()), title_tail);
        if (auto written = out.write(view.frame(title)); !written) {
            return std::unexpected(written.error());
        }
        const auto now = std::chrono::steady_clock::now();
        table.check_if_due(now);
        next = pace.next(now);
    } while (!support::sleep_until_stop(next));
    return 0;
}

Result<int> record(const Options& options) {
    auto attached = attach(options);
    if (!attached) {
        return stopped_while("waiting for the table");
    }
    ulvlibsh::LibShTable& table = *attached;
    const auto selected = select_and_watch(table, options);
    if (!selected) {
        return std::unexpected(selected.error());
    }
    const ulvsh::Items& items = *selected;
    auto out = Output::open(options.out);
    if (!out) {
        return std::unexpected(out.error());
    }
    if (auto written = out->write(ulvsh::csv_header(items)); !written) {
        return std::unexpected(written.error());
    }
    std::optional<std::uint64_t> count;
    if (options.duration) {
        count = static_cast<std::uint64_t>(std::llround(options.rate * *options.duration));
    }
    const support::FineSleep fine_sleep;
    const support::Schedule schedule(std::chrono::steady_clock::now(), options.rate, count);
    std::uint64_t rows = 0;
    std::uint64_t late = 0;
    for (std::uint64_t k = 0; !schedule.done(k); ++k) {
        if (support::sleep_until_stop(schedule.due(k))) {
            break;
        }
        const auto at = std::chrono::steady_clock::now();
        late += schedule.late(k, at) ? 1u : 0u;
        const std::string row =
            ulvsh::csv_row(std::chrono::system_clock::now(), items, options.raw);
        if (auto written = out->write(row); !written) {
            return std::unexpected(written.error());
        }
        ++rows;
        table.check_if_due(at);
    }
    say(fmt::format(
        "recorded {} of {} at {} Hz; {} late ({:.2f} %)", counted(rows, "row"),
        counted(items.size(), "variable"), options.rate, late,
        rows > 0 ? 100.0 * static_cast<double>(late) / static_cast<double>(rows) : 0.0));
    return 0;
}

Result<int> status(const Options& options) {
    auto table = attach(options);
    if (!table) {
        return stopped_while("waiting for the table");
    }
    const ulvlibsh::LibShCached& vars = table->catalogue();
    const std::optional<ulvlibsh::LibShLiveness> live =
        ulvlibsh::watch_driver(*vars.watchdog, {}, [] { return support::stop_requested(); });
    if (!live) {
        return stopped_while("watching the driver");
    }
    Output out = *Output::open({});
    if (auto written = out.write(ulvsh::status_text(vars, *live, options.json)); !written) {
        return std::unexpected(written.error());
    }
    return live->alive ? 0 : EXIT_NOT_ALIVE;
}

// A positive, finite number of samples per second, at most 10 kHz.
const CLI::Validator valid_rate =
    support::finite_number({.lo = 0.0, .hi = 10'000.0, .above_lo = true},
                         "must be a number above 0 and at most 10000", "HZ");
const CLI::Validator valid_duration = support::finite_number(
    {.lo = 0.0, .hi = 1e7}, "must be a finite number of seconds, 0 or more", "SECONDS");

int run(int argc, char** argv) {
    Options options;
    CLI::App app{
        "ulvsh: inspects the shared variable table. Lists, gets and sets any variable by name, "
        "watches values change, records them to CSV, and tells whether the driver is alive."};
    app.set_version_flag("--version", "ulvsh " QUIMBREL_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    support::add_table_options(app, options.root, options.region);

    CLI::App* list_cmd = app.add_subcommand(
        "list",
        "Every record, or those whose names match a pattern: index, name, type, size, "
        "value");
    list_cmd->add_option("PATTERN", options.patterns,
                         "Glob patterns of names (* ? [set]), e.g. 'KMVSH_AI_*'");
    list_cmd->add_flag("--json", options.json, "One JSON array of objects");
    list_cmd->add_flag("--raw", options.raw, "Values as the hex of their bytes");

    CLI::App* get_cmd =
        app.add_subcommand("get", "The values of the named variables, one per line");
    get_cmd->add_option("NAME", options.names, "Variable names")->required();
    get_cmd->add_flag("--json", options.json, "One JSON array of objects, as list writes");
    get_cmd->add_flag("--raw", options.raw, "Values as the hex of their bytes");

    CLI::App* set_cmd = app.add_subcommand(
        "set", "Writes values; every pair is checked before anything is written");
    set_cmd->add_option("PAIRS", options.pairs, "Pairs of a variable name and its new value")
        ->type_name("NAME VALUE")
        ->required()
        ->expected(2, CLI::detail::expected_max_vector_size);
    set_cmd->add_flag("--raw", options.raw, "Values given as the hex of their bytes");

    CLI::App* watch_cmd =
        app.add_subcommand("watch", "A live table of values, changes marked; Ctrl+C ends it");
    watch_cmd->add_option("PATTERN", options.patterns, "Glob patterns of names");
    watch_cmd->add_option("--rate", options.rate, "Redraws per second")
        ->check(valid_rate)
        ->capture_default_str();
    watch_cmd->add_flag("--raw", options.raw, "Values as the hex of their bytes");

    CLI::App* record_cmd = app.add_subcommand(
        "record", "Samples the matching variables to CSV at a fixed rate; Ctrl+C ends it");
    record_cmd->add_option("PATTERN", options.patterns, "Glob patterns of names")->required();
    record_cmd->add_option("--rate", options.rate, "Samples per second")
        ->check(valid_rate)
        ->required();
    record_cmd
        ->add_option("--duration", options.duration,
                     "Seconds to record (rate x duration rows); without it, until Ctrl+C")
        ->check(valid_duration);
    record_cmd->add_option("--out", options.out,
                           "CSV file to write (replaced); default: standard "
                           "output");
    record_cmd->add_flag("--raw", options.raw, "Values as the hex of their bytes");

    CLI::App* status_cmd =
        app.add_subcommand("status", "The driver's health; status 0 when it is alive, 3 when not");
    status_cmd->add_flag("--json", options.json, "One JSON object");

    try {
        app.parse(argc, argv);
        if (set_cmd->parsed() && options.pairs.size() % 2 != 0) {
            throw CLI::ValidationError("PAIRS", "every name needs a value");
        }
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : EXIT_USAGE;
    }

    // A fatal error of the library ends the command with one line and status 101.
    support::report_on_stderr("ulvsh");
    (void)support::catch_stop_requests(support::StopOptions::for_tools());
    support::ignore_broken_pipes();

    Result<int> result;
    if (list_cmd->parsed()) {
        result = list(options);
    } else if (get_cmd->parsed()) {
        result = get(options);
    } else if (set_cmd->parsed()) {
        result = set(options);
    } else if (watch_cmd->parsed()) {
        result = watch(options);
    } else if (record_cmd->parsed()) {
        result = record(options);
    } else {
        result = status(options);
    }
    if (!result) {
        support::say_error(result.error().text());
        return EXIT_ERROR;
    }
    return *result;
}

}  // namespace

int main(int argc, char** argv) {
    base::exit_process(base::run_main([&] { return run(argc, argv); }));
}
