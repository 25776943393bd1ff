// The end-to-end harness: the real programs of this build, run as child processes (see
// testing/process.h) against tables of the tests' own or the end-to-end root (program_root.h).
//
//     const e2e::SampleTable table;
//     auto sim = e2e::start_simulator(table, {"--seed", "1"});
//     const e2e::Finished run = e2e::run_to_end(e2e::ulvsh_path(), e2e::on_table(table, {"list"}));
//     EXPECT_EQ(run.status, qtest::ExitStatus::exited_with(0)) << run.err;
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace e2e {

/// The driver simulator, the inspector and the calibration sweep of this build.
std::string kmvsim_path();
std::string ulvsh_path();
std::string kmvcal_path();
/// The monitor built with the end-to-end settings (see ProgramRoot), and the same build with a
/// region wait of SHORT_WAIT instead of 5 s, for the test of that limit.
std::string monitor_path();
std::string monitor_short_wait_path();
inline constexpr std::chrono::milliseconds SHORT_WAIT{1000};

/// A file of the project's sample definitions (data/): "kmvsh.mem", "memsh.mem".
std::string sample_file(const char* name);

/// A table of the sample definition files (8 analog inputs and outputs) in a folder and region
/// of its own.
struct SampleTable : ulvlibsh::testing::TempTable {
    SampleTable() : TempTable(sample_file("kmvsh.mem"), sample_file("memsh.mem")) {}
};

/// A tool's start on `table`: "--root DIR --region NAME", then `args`; standard input on
/// /dev/null, the output captured.
qtest::ProcessOptions on_table(const ulvlibsh::testing::TempTable& table,
                               std::vector<std::string> args);

/// How a program run to its end went.
struct Finished {
    qtest::ExitStatus status;
    std::string out;
    std::string err;
};

/// Runs `program` to its end (killing it after `timeout`, a failure then).
Finished run_to_end(const std::string& program, const qtest::ProcessOptions& options,
                    std::chrono::seconds timeout = std::chrono::seconds(180));

/// The simulator on `table`, with `args` after the table's, once it has attached (said so on
/// standard error, after the watch of a table another process holds): with
/// "--print-model" among `args`, its model line is read first into `model` (when given).
/// A failure of the test when it does not start.
std::unique_ptr<qtest::Process> start_simulator(const ulvlibsh::testing::TempTable& table,
                                                std::vector<std::string> args,
                                                std::string* model = nullptr);

/// Writes a reference file of a meter specified to +-(0.0035 % of reading + 0.0005 % of range)
/// on a 10 V range, due on `due_on` (YYYY-MM-DD), to `path`, and returns the path: what
/// kmvcal sweep --reference takes with --reference-file.
std::string write_reference_file(const std::string& path, std::string_view due_on = "2099-12-31");

}  // namespace e2e
