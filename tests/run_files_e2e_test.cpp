// The real kmvcal against the real simulator on tables of their own, on what becomes of a run's
// data: a channel whose fit fails keeps every point and reading and says why, a run that ends
// without results in an old run's folder leaves the old files as they were and keeps its own
// points, a history file on a full disk leaves the run's files whole and the next run counts, and
// records that cannot take the run are refused before the table is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_files.h"
#include "testing/text.h"
#include "tests/harness/programs.h"
#include "tests/harness/sweep_bench.h"
#include "tools/kmvcal/files/run_files.h"
#include "ulvlibsh/table.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace run_files_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qtest::ExitStatus;
using qtest::Output;
using qtest::Process;
using qtest::ProcessOptions;
using qtest::read_file;
using qtest::wait_or_kill;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The sweep's bench, and every byte of its region.
struct FilesBench : e2e::SweepBench {
    // Every byte of the region's records.
    std::vector<std::uint8_t> region_bytes() const {
        const auto* base = reinterpret_cast<const std::uint8_t*>(mine.allocation().addr());
        return {base, base + mine.items().size() * ulvlibsh::ITEM_SIZE};
    }

    std::unique_ptr<Process> start_simulator() {
        return e2e::start_simulator(table, {"--seed", "20261225", "--period-ms", "10"});
    }

    // kmvcal sweep of channel 0 at two set points into `out`, with the records `records` (or,
    // with `option` --history, the history file).
    ProcessOptions sweep_into(const std::string& out, const std::string& records,
                              std::vector<std::string> extra = {},
                              const std::string& option = "--records") const {
        std::vector<std::string> args = {"sweep", "--out",     path(out),    option,
                                         records, "--points",  "-4096,4096", "--channels",
                                         "0",     "--samples", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        return e2e::on_table(table, std::move(args));
    }
};

e2e::Finished run_calibration(const ProcessOptions& options) {
    return e2e::run_to_end(e2e::kmvcal_path(), options);
}

// The lines of a text file that hold anything.
std::size_t rows_of(const std::string& path) {
    return qtest::count_of(read_file(path), "\n");
}

// The operator types the same reading at both points (after one past the meter's ranges, which
// is asked again): the fit of that line fails. The channel fails with the reason in the summary,
// result.json and the report; points.csv keeps every point with its typed reading, and the refit of
// it says the same.
TEST(RunFilesE2eTest, AFitThatFailsKeepsEveryPointAndReadingAndSaysWhy) {
    struct Case {
        const char* what;
        std::string typed;
        std::string reason;
        double first_reading;
    };
    const Case cases[] = {
        {"the same reading twice", "1\n1\n",
         "channel 0: the input fit failed: cannot fit a line: every observation has the same x",
         1.0},
        // Past every range of the meter, a reading is not taken: the question comes again.
        {"a reading of 1e308, then the same reading twice", "1e308\n1\n1\n",
         "channel 0: the input fit failed: cannot fit a line: every observation has the same x",
         1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FilesBench bench;
        auto sim = bench.start_simulator();
        ProcessOptions o = bench.sweep_into(
            "g1", bench.records(),
            {"--reference", "--reference-file", e2e::write_reference_file(bench.path("m.json"))});
        o.stdin_ = qtest::Stream::pipe();
        Process run(e2e::kmvcal_path(), o);
        run.write_stdin(c.typed);
        run.close_stdin();
        ASSERT_EQ(wait_or_kill(run, 120s), ExitStatus::exited_with(4)) << run.text(Output::stderr_);
        EXPECT_THAT(run.text(Output::stdout_), HasSubstr("AO0>AI0"));
        EXPECT_THAT(run.text(Output::stdout_), HasSubstr("FAIL " + c.reason));
        EXPECT_THAT(run.text(Output::stdout_), HasSubstr("0 of 1 channels pass"));
        EXPECT_EQ(qtest::count_of(run.text(Output::stdout_), "not taken: "),
                  c.typed.starts_with("1e308") ? 1u : 0u);

        const auto points = kmvcal::parse_points_csv(read_file(bench.path("g1/points.csv")));
        ASSERT_TRUE(points.has_value()) << points.error().text();
        ASSERT_EQ(points->size(), 2u) << "every point measured";
        EXPECT_EQ((*points)[0].reference_volts, c.first_reading);
        EXPECT_EQ((*points)[1].reference_volts, 1.0);
        EXPECT_FALSE(fs::exists(bench.path("g1/points.partial.csv")));
        const json result = json::parse(read_file(bench.path("g1/result.json")));
        EXPECT_THAT(result["channels"][0]["failure"].get<std::string>(), StartsWith(c.reason));
        EXPECT_THAT(read_file(bench.path("g1/report.html")), HasSubstr(c.reason));
        EXPECT_EQ(bench.outputs(), FilesBench::outputs_before());

        const e2e::Finished refit = run_calibration(e2e::on_table(
            bench.table, {"--records", bench.records(), "fit", bench.path("g1/points.csv"), "--out",
                          bench.path("refit")}));
        EXPECT_EQ(refit.status, ExitStatus::exited_with(4)) << refit.err;
        EXPECT_THAT(refit.out, HasSubstr("FAIL " + c.reason));
    }
}

// An error prints what caused it: a refit of points no line goes through names each channel's
// reason below the error.
TEST(RunFilesE2eTest, AnErrorPrintsItsCauses) {
    const qtest::TempDir dir;
    std::vector<kmvcal::ChannelPoint> points;
    for (std::size_t channel = 0; channel < 2; ++channel) {
        points.push_back({.point = 0,
                          .set_point = 100,
                          .channel = channel,
                          .count = 10,
                          .mean = 100.0,
                          .sd = 1.0,
                          .sem = 0.3});
    }
    const std::string file = (dir / "points.csv").string();
    qtest::write_file(file, kmvcal::points_csv(points));
    ProcessOptions o;
    o.args = {"--records", (dir / "kmvcal.sqlite").string(), "fit", file,
              "--out",     (dir / "refit").string()};
    o.stdin_ = qtest::Stream::null();
    const e2e::Finished refit = run_calibration(o);
    EXPECT_EQ(refit.status, ExitStatus::exited_with(1));
    EXPECT_EQ(refit.err, "kmvcal: error: " + file +
                             ": no channel can be fitted\n"
                             "kmvcal:   caused by: channel 0 has 1 distinct set point: a fit "
                             "takes at least two\n"
                             "kmvcal:   caused by: channel 1 has 1 distinct set point: a fit "
                             "takes at least two\n");
    EXPECT_FALSE(fs::exists(dir / "refit"));
}

// --force into an old run's folder, by a run that ends without results: the old files stay as
// they were. A run stopped after its first point keeps that point in points.partial.csv and says
// so; one that measured nothing leaves nothing of its own.
TEST(RunFilesE2eTest, ARunWithoutResultsLeavesAnOldRunsFolderAsItWas) {
    struct Case {
        const char* what;
        bool driver;
        int status;
    };
    const Case cases[] = {
        {"no driver", false, 3},
        {"SIGTERM after the first point", true, 143},
    };
    const std::vector<std::string> old_files = {"notes.txt",   "overview.svg",       "points.csv",
                                                "report.html", "residuals-AI00.svg", "result.json"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FilesBench bench;
        fs::create_directories(bench.path("old"));
        for (const std::string& name : old_files) {
            qtest::write_file(bench.path("old/" + name), "the old run's " + name);
        }
        std::unique_ptr<Process> sim;
        if (c.driver) {
            sim = bench.start_simulator();
        }
        // With readings asked for, the run waits at the second point for its reading.
        ProcessOptions o = bench.sweep_into("old", bench.records(),
                                            {"--force", "--reference", "--reference-file",
                                             e2e::write_reference_file(bench.path("m.json"))});
        o.stdin_ = qtest::Stream::pipe();
        Process run(e2e::kmvcal_path(), o);
        const std::string partial = bench.path("old/points.partial.csv");
        if (c.driver) {
            run.write_stdin("1\n");
            ASSERT_TRUE(qtest::eventually([&] { return rows_of(partial) == 2; }, 120s))
                << run.text(Output::stderr_);
            run.send_signal(SIGTERM);
        }
        EXPECT_EQ(wait_or_kill(run, 60s), ExitStatus::exited_with(c.status))
            << run.text(Output::stderr_);
        for (const std::string& name : old_files) {
            EXPECT_EQ(read_file(bench.path("old/" + name)), "the old run's " + name) << name;
        }
        if (c.driver) {
            const auto kept = kmvcal::parse_points_csv(read_file(partial));
            ASSERT_TRUE(kept.has_value()) << kept.error().text();
            ASSERT_EQ(kept->size(), 1u);
            EXPECT_EQ((*kept)[0].set_point, -4096);
            EXPECT_EQ((*kept)[0].reference_volts, 1.0);
            EXPECT_THAT(run.text(Output::stderr_),
                        HasSubstr("the 1 row measured is kept in " + partial));
        } else {
            EXPECT_FALSE(fs::exists(partial));
        }
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(bench.path("old"))) {
            ++files;
        }
        EXPECT_EQ(files, old_files.size() + (c.driver ? 1 : 0));
        EXPECT_TRUE(bench.stored_runs().empty()) << "a stopped run is not in the records";
        EXPECT_EQ(bench.outputs(), FilesBench::outputs_before());
    }
}

// A history file (--history) on a full disk (here the limit on a file's size: a write past it
// fails with EFBIG as it would with ENOSPC): the run's files stay whole, the error names the
// history and the command that adds the run later follows. The next run, with space again,
// starts a line of its own and the history shows it.
TEST(RunFilesE2eTest, AHistoryOnAFullDiskKeepsTheRunAndTheNextRunCounts) {
    FilesBench bench;
    auto sim = bench.start_simulator();
    const std::string history = bench.path("history.jsonl");
    constexpr unsigned long LIMIT = 1ul << 20;
    // Earlier content without a final newline, leaving room for part of a line only.
    qtest::write_file(history, std::string(LIMIT - 40, ' '));

    ProcessOptions full = bench.sweep_into("first", history, {}, "--history");
    full.max_file_size = LIMIT;
    const e2e::Finished first = run_calibration(full);
    ASSERT_EQ(first.status, ExitStatus::exited_with(1)) << first.err;
    EXPECT_THAT(first.out, HasSubstr("1 of 1 channels pass"));
    EXPECT_THAT(first.err, HasSubstr("kmvcal: warning: --history is deprecated"));
    const std::string told = "kmvcal: error: cannot append the run to the history " + history +
                             ": File too large (os error 27)\n"
                             "kmvcal: the run's files in " +
                             bench.path("first") + " are whole; kmvcal records import " +
                             bench.path("first") + " adds the run to the records at " + history +
                             "\n";
    EXPECT_THAT(first.err, HasSubstr(told));
    for (const char* name :
         {"points.csv", "result.json", "residuals-AI00.svg", "overview.svg", "report.html"}) {
        EXPECT_TRUE(fs::is_regular_file(bench.path("first/") + name)) << name;
    }
    EXPECT_EQ(fs::file_size(history), LIMIT) << "cut where the file system stopped taking it";

    const e2e::Finished second =
        run_calibration(bench.sweep_into("second", history, {}, "--history"));
    ASSERT_EQ(second.status, ExitStatus::exited_with(0)) << second.err;
    const std::string text = read_file(history);
    EXPECT_EQ(text.substr(LIMIT, 1), "\n") << "the next run starts a line of its own";
    const e2e::Finished shown =
        run_calibration(e2e::on_table(bench.table, {"history", "--history", history}));
    ASSERT_EQ(shown.status, ExitStatus::exited_with(0)) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr(bench.path("second")));
    EXPECT_EQ(bench.outputs(), FilesBench::outputs_before());
}

// Records the run could not be stored in are refused at once, naming them, before the table
// is touched: without a driver the run would otherwise end with status 3, and the region's
// bytes are as they were. No run folder is made.
TEST(RunFilesE2eTest, RecordsThatCannotTakeTheRunAreRefusedBeforeTheTable) {
    struct Case {
        const char* what;
        std::string records;  // relative to the folder; empty: the default under the root
        std::string said;     // after the path
    };
    const Case cases[] = {
        {"a FIFO", "fifo", " is not a regular file"},
        {"/dev/null", "/dev/null", " is not a regular file"},
        {"a missing folder", "gone/kmvcal.sqlite", ": its folder "},
        {"a folder", "folder", " is not a regular file"},
        {"a --root without log/", "", ": its folder "},
        {"a file that is not a database", "garbage.sqlite", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FilesBench bench;
        ASSERT_EQ(::mkfifo(bench.path("fifo").c_str(), 0600), 0);
        fs::create_directories(bench.path("folder"));
        qtest::write_file(bench.path("garbage.sqlite"), std::string(4096, 'x'));
        const std::string records = c.records.empty() ? bench.table.dir() + "/log/kmvcal.sqlite"
                                    : c.records.front() == '/' ? c.records
                                                               : bench.path(c.records);
        ASSERT_FALSE(fs::exists(bench.table.dir() + "/log"));
        const std::vector<std::uint8_t> before = bench.region_bytes();
        ProcessOptions o = bench.sweep_into("run", records);
        if (c.records.empty()) {
            o = e2e::on_table(bench.table, {"sweep", "--out", bench.path("run")});
        }
        const e2e::Finished run = run_calibration(o);
        EXPECT_EQ(run.status, ExitStatus::exited_with(1)) << run.err;
        EXPECT_THAT(run.err, StartsWith("kmvcal: error: "));
        EXPECT_THAT(run.err, HasSubstr(records + c.said));
        EXPECT_EQ(qtest::count_of(run.err, "\n"), 1u) << run.err;
        EXPECT_TRUE(bench.region_bytes() == before) << "the region's bytes are untouched";
        EXPECT_FALSE(fs::exists(bench.path("run")));
        EXPECT_FALSE(fs::exists(bench.table.dir() + "/log"));
        struct stat fifo {};
        ASSERT_EQ(::stat(bench.path("fifo").c_str(), &fifo), 0);
        EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
    }
}

}  // namespace
}  // namespace run_files_e2e
