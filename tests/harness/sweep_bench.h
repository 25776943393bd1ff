// The bench of a sweep's end-to-end test: a table of the sample definition files, a folder for
// the runs, and the test's own attachment to the table.
//
//     e2e::SweepBench bench;
//     auto sim = e2e::start_simulator(bench.table, {"--seed", "1", "--period-ms", "10"});
//     const e2e::Finished run = bench.kmvcal({"sweep", "--out", bench.path("run")});
//     EXPECT_EQ(bench.outputs(), e2e::SweepBench::outputs_before());
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/process.h"
#include "testing/temp_files.h"
#include "tests/harness/programs.h"
#include "ulvlibsh/table.h"

namespace e2e {

/// A table of the sample definition files (8 analog outputs and inputs), a folder for the runs,
/// and this process's attachment, made before anything happens to the region: it keeps the
/// table while the programs come and go, shows what they wrote, and writes as another program
/// would. The outputs start at 100, 110, ..., 170 and the relay request at 0: the values a sweep
/// must give back.
struct SweepBench {
    SweepBench();

    /// `name` in the folder for the runs.
    std::string path(const std::string& name) const;
    /// Every analog output, then the relay request, as the table holds them now.
    std::vector<int> outputs() const;
    /// outputs() before any run: 100, 110, ..., 170, 0.
    static std::vector<int> outputs_before();

    /// kmvcal sweep on the table into the folder's `out`, with the folder's records (the SQLite
    /// file records()), then `extra`.
    qtest::ProcessOptions sweep(const std::string& out, std::vector<std::string> extra) const;
    /// The records of the folder: its kmvcal.sqlite.
    std::string records() const;
    /// The runs of records(), as kmvcal history --json shows them (a test failure when it
    /// cannot).
    nlohmann::json stored_runs() const;
    /// kmvcal with `args` on the table and the folder's records (unless `args` name others or a
    /// history file), run to its end.
    Finished kmvcal(std::vector<std::string> args) const;

    SampleTable table;
    qtest::TempDir folder;
    ulvlibsh::LibShTable mine;
    const ulvlibsh::LibShCached& vars;
};

}  // namespace e2e
