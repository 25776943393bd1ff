#include "tools/kmvcal/files/run_folder.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"

namespace kmvcal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Two channels at three set points, fitted: what a finished run writes.
struct FinishedRun {
    FinishedRun() {
        const std::int16_t set_points[] = {-8191, 0, 8191};
        for (std::size_t channel = 0; channel < 2; ++channel) {
            for (std::size_t k = 0; k < 3; ++k) {
                points.push_back(
                    {.point = k,
                     .set_point = set_points[k],
                     .channel = channel,
                     .count = 100,
                     .mean = set_points[k] * 1.001 + 2.0 + 0.1 * static_cast<double>(k),
                     .sd = 1.5,
                     .sem = 0.15});
            }
        }
        results = evaluate(points, tolerances).value();
        info.source = "sweep";
    }
    std::vector<ChannelPoint> points;
    Tolerances tolerances;
    std::vector<ChannelResult> results;
    RunInfo info;
};

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string> RUN_FILES = {"overview.svg",       "points.csv",
                                            "report.html",        "residuals-AI00.svg",
                                            "residuals-AI01.svg", "result.json"};

// A run that ends without results takes back what it wrote, and the folder when it made it; a
// kept run leaves every file; a folder that held files before keeps those it did not write.
TEST(RunFolderTest, ARunWithoutResultsLeavesTheFolderAsItFoundIt) {
    struct Case {
        const char* what;
        bool exists;                      // the folder is there before the run
        std::vector<std::string> before;  // files in it before the run (with --force)
        bool claim;                       // a sweep's early header of points.csv
        bool whole_run;                   // every file written
        bool keep;
        std::optional<std::vector<std::string>> after;  // the folder's files after; none: gone
    };
    const Case cases[] = {
        {"a sweep stopped before its first point", false, {}, true, false, false, std::nullopt},
        {"a fit whose files were written, then not kept",
         false,
         {},
         false,
         true,
         false,
         std::nullopt},
        {"a run into an empty folder of the operator's",
         true,
         {},
         true,
         true,
         false,
         std::vector<std::string>{}},
        {"--force into a folder of older files",
         true,
         {"notes.txt", "points.csv"},
         true,
         true,
         false,
         std::vector<std::string>{"notes.txt"}},
        {"a kept run", false, {}, true, true, true, RUN_FILES},
        {"a kept run beside older files",
         true,
         {"notes.txt"},
         false,
         true,
         true,
         [] {
             std::vector<std::string> all = RUN_FILES;
             all.insert(all.begin(), "notes.txt");
             return all;
         }()},
    };
    const FinishedRun run;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qtest::TempDir dir;
        const fs::path folder = dir / "nested" / "run";
        if (c.exists) {
            fs::create_directories(folder);
        }
        for (const std::string& name : c.before) {
            qtest::write_file(folder / name, "older");
        }
        {
            auto taken = RunFolder::prepare(folder.string(), !c.before.empty());
            ASSERT_TRUE(taken.has_value()) << taken.error().text();
            RunFolder moved = std::move(*taken);  // the moved-from folder takes nothing back
            if (c.claim) {
                ASSERT_TRUE(moved.claim().has_value());
            }
            if (c.whole_run) {
                ASSERT_TRUE(
                    moved.write_run(run.info, run.points, run.results, run.tolerances).has_value());
            }
            EXPECT_TRUE(fs::exists(folder / "points.csv"));
            if (c.keep) {
                moved.keep();
            }
        }
        if (!c.after) {
            EXPECT_FALSE(fs::exists(folder));
            EXPECT_TRUE(fs::exists(dir / "nested")) << "only the run's own folder goes";
        } else {
            ASSERT_TRUE(fs::is_directory(folder));
            EXPECT_EQ(names_in(folder), *c.after);
        }
    }
}

TEST(RunFolderTest, RefusesAFolderItMustNotWriteInto) {
    const qtest::TempDir dir;
    fs::create_directories(dir / "full");
    qtest::write_file(dir / "full" / "keep.txt", "mine");
    qtest::write_file(dir / "plain", "a file");
    struct Case {
        fs::path folder;
        const char* error;
    };
    const Case cases[] = {
        {dir / "full", "is not empty; --force writes into it"},
        {dir / "plain", "is not a folder"},
        {dir / "plain" / "run", "cannot make the folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        const auto taken = RunFolder::prepare(c.folder.string(), false);
        ASSERT_FALSE(taken.has_value());
        EXPECT_THAT(taken.error().text(), HasSubstr(c.error));
        EXPECT_THAT(taken.error().text(), HasSubstr(c.folder.string()));
    }
    EXPECT_EQ(qtest::read_file(dir / "full" / "keep.txt"), "mine");
}

// A file that cannot be written fails the run, and what cannot be opened is not the run's to
// take back: an entry in the way stays where it is.
TEST(RunFolderTest, AFileInTheWayFailsTheRunAndStays) {
    const FinishedRun run;
    const qtest::TempDir dir;
    const fs::path folder = dir / "run";
    fs::create_directories(folder / "report.html");
    {
        auto taken = RunFolder::prepare(folder.string(), true);
        ASSERT_TRUE(taken.has_value());
        EXPECT_FALSE(
            taken->write_run(run.info, run.points, run.results, run.tolerances).has_value());
    }
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"report.html"});
}

TEST(RunFolderTest, NamesItsFiles) {
    EXPECT_EQ(RunFolder::residual_plot_name(0), "residuals-AI00.svg");
    EXPECT_EQ(RunFolder::residual_plot_name(123), "residuals-AI123.svg");
    const qtest::TempDir dir;
    const auto taken = RunFolder::prepare((dir / "r").string(), false);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->report_path(), (dir / "r" / "report.html").string());
}

}  // namespace
}  // namespace kmvcal
