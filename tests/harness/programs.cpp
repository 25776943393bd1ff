/*
 * Starts the built programs as child processes on a test's table and hands back their exit status
 * and output. The paths come from the build as macros. on_table() makes the options that point a
 * program at one table; run_to_end() takes such options and blocks until the program is over,
 * while start_simulator() returns a process that is still running, for the caller to keep as long
 * as the test needs a driver.
 */
#include "tests/harness/programs.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"

#if !defined(KMVSIM_PATH) || !defined(ULVSH_PATH) || !defined(KMVCAL_PATH) || \
    !defined(MONITOR_PATH) || !defined(MONITOR_SHORT_WAIT_PATH) || !defined(QUIMBREL_DATA_DIR)
#error "the programs' paths must be defined by the build"
#endif

namespace e2e {

std::string kmvsim_path() {
    return KMVSIM_PATH;
}
std::string ulvsh_path() {
    return ULVSH_PATH;
}
std::string kmvcal_path() {
    return KMVCAL_PATH;
}
std::string monitor_path() {
    return MONITOR_PATH;
}
std::string monitor_short_wait_path() {
    return MONITOR_SHORT_WAIT_PATH;
}

std::string sample_file(const char* name) {
    return qtest::read_file(std::string(QUIMBREL_DATA_DIR) + "/" + name);
}

// The table's options go before args, so a subcommand and its own options follow them: {"list"}
// becomes --root DIR --region NAME list.
qtest::ProcessOptions on_table(const ulvlibsh::testing::TempTable& table,
                               std::vector<std::string> args) {
    qtest::ProcessOptions o;
    o.args = {"--root", table.dir(), "--region", table.region()};
    o.args.insert(o.args.end(), std::make_move_iterator(args.begin()),
                  std::make_move_iterator(args.end()));
    // A program that reads its standard input meets the end of the file at once instead of waiting
    // for someone to type.
    o.stdin_ = qtest::Stream::null();
    return o;
}

Finished run_to_end(const std::string& program, const qtest::ProcessOptions& options,
                    std::chrono::seconds timeout) {
    qtest::Process p(program, options);
    // The wait comes before the texts are read, so they are taken from a program that has ended or
    // been killed.
    const qtest::ExitStatus status = qtest::wait_or_kill(p, timeout);
    return {status, p.text(qtest::Output::stdout_), p.text(qtest::Output::stderr_)};
}

std::unique_ptr<qtest::Process> start_simulator(const ulvlibsh::testing::TempTable& table,
                                                std::vector<std::string> args, std::string* model) {
    // Looked up before args is moved from in the next statement; afterwards its content can no
    // longer be relied on.
    const bool prints_model = std::find(args.begin(), args.end(), "--print-model") != args.end();
    auto sim = std::make_unique<qtest::Process>(kmvsim_path(), on_table(table, std::move(args)));
    // A table the test already holds is watched for another driver first (up to 2 s): a program
    // started before the simulator's first cycle would take it for a driver that is not alive.
    if (!sim->wait_for_text(qtest::Output::stderr_, "attached to region",
                            std::chrono::seconds(30))) {
        // The failure does not end the test or this function: the caller still gets the process,
        // never a null pointer.
        ADD_FAILURE() << "kmvsim did not attach: " << sim->text(qtest::Output::stderr_);
    }
    // The model line is awaited whenever it was asked for, even with a null model, and its absence
    // fails the test either way.
    if (prints_model) {
        const std::optional<std::string> line =
            sim->next_line(qtest::Output::stdout_, std::chrono::seconds(30));
        if (!line) {
            ADD_FAILURE() << "no model from kmvsim: " << sim->text(qtest::Output::stderr_);
        } else if (model != nullptr) {
            *model = *line;
        }
    }
    return sim;
}

std::string write_reference_file(const std::string& path, std::string_view due_on) {
    // Doubled braces are literal ones to fmt; the single {} takes due_on. At a reading of 5 V the
    // accuracy comes to 175 uV of reading plus 50 uV of range, 225 uV in all.
    qtest::write_file(path, fmt::format(R"({{"make": "Fluxon", "model": "FX-46", "serial": "MM-1",
"certificate": "C-2019-0412", "calibrated_on": "2019-03-01", "due_on": "{}",
"accuracy": {{"form": "datasheet", "ranges": [{{"range_volts": 10,
"percent_of_reading": 0.0035, "percent_of_range": 0.0005}}]}}}}
)",
                                        due_on));
    return path;
}

}  // namespace e2e
