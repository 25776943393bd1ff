#include "tools/kmvcal/files/run_folder.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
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
         false,
         false,
         std::vector<std::string>{"notes.txt", "points.csv"}},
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
            EXPECT_TRUE(fs::exists(folder / (c.whole_run ? "points.csv" : "points.partial.csv")));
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
            if (!c.whole_run) {
                for (const std::string& name : c.before) {
                    EXPECT_EQ(qtest::read_file(folder / name), "older") << name;
                }
            }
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

// The rows of the first `count` points of a run, point by point as a sweep measures them.
std::vector<ChannelPoint> first_points(const FinishedRun& run, std::size_t count) {
    std::vector<ChannelPoint> by_point;
    for (std::size_t k = 0; k < count; ++k) {
        for (const ChannelPoint& p : run.points) {
            if (p.point == k) {
                by_point.push_back(p);
            }
        }
    }
    return by_point;
}

// Each point's rows are in points.partial.csv as soon as they are appended, read back by
// another reader of the file: a run that ends after them keeps them, and so does its folder.
TEST(RunFolderTest, ThePartialPointsFileGrowsPointByPointAndStays) {
    const FinishedRun run;
    const qtest::TempDir dir;
    const fs::path folder = dir / "run";
    {
        auto taken = RunFolder::prepare(folder.string(), false);
        ASSERT_TRUE(taken.has_value());
        ASSERT_TRUE(taken->claim().has_value());
        EXPECT_EQ(qtest::read_file(folder / "points.partial.csv"), points_csv_header());
        for (std::size_t k = 1; k <= 3; ++k) {
            const std::vector<ChannelPoint> all = first_points(run, k);
            const auto rows = std::span<const ChannelPoint>(all).subspan((k - 1) * 2);
            ASSERT_TRUE(taken->append_points(rows).has_value());
            const auto read = parse_points_csv(qtest::read_file(folder / "points.partial.csv"));
            ASSERT_TRUE(read.has_value()) << read.error().text();
            EXPECT_EQ(read->size(), 2 * k);
            EXPECT_EQ(taken->partial_rows(), 2 * k);
        }
    }  // stopped: not kept
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"points.partial.csv"});
    EXPECT_EQ(qtest::read_file(folder / "points.partial.csv"), points_csv(first_points(run, 3)));
}

// With results, points.partial.csv becomes points.csv: renamed when it holds every row, written
// whole from the run's copy when an append was missed; no partial file is left either way.
TEST(RunFolderTest, ResultsTurnThePartialFileIntoPointsCsv) {
    const FinishedRun run;
    for (const std::size_t appended : {std::size_t{3}, std::size_t{1}}) {
        SCOPED_TRACE(appended);
        const qtest::TempDir dir;
        const fs::path folder = dir / "run";
        {
            auto taken = RunFolder::prepare(folder.string(), false);
            ASSERT_TRUE(taken.has_value());
            ASSERT_TRUE(taken->claim().has_value());
            ASSERT_TRUE(taken->append_points(first_points(run, appended)).has_value());
            taken->keep();
            ASSERT_TRUE(
                taken->write_run(run.info, first_points(run, 3), run.results, run.tolerances)
                    .has_value());
        }
        EXPECT_EQ(names_in(folder), RUN_FILES);
        EXPECT_EQ(qtest::read_file(folder / "points.csv"), points_csv(first_points(run, 3)));
    }
}

// --force into an old run's folder: its files are replaced only once the new run has results.
// A run that ends without results leaves every old file as it was, keeping its own points in
// points.partial.csv when it measured any; a file the run did not write is never removed.
TEST(RunFolderTest, AnOldRunsFilesAreReplacedOnlyByResults) {
    struct Case {
        const char* what;
        std::size_t points;  // measured before the end
        bool results;
    };
    const Case cases[] = {
        {"stopped before its first point", 0, false},
        {"stopped after a point", 1, false},
        {"with results", 3, true},
    };
    const FinishedRun run;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qtest::TempDir dir;
        const fs::path folder = dir / "old";
        fs::create_directories(folder);
        std::vector<std::string> old_files = RUN_FILES;
        old_files.emplace_back("notes.txt");
        old_files.emplace_back("residuals-AI07.svg");  // a channel the new run does not measure
        for (const std::string& name : old_files) {
            qtest::write_file(folder / name, "older");
        }
        {
            auto taken = RunFolder::prepare(folder.string(), true);
            ASSERT_TRUE(taken.has_value());
            ASSERT_TRUE(taken->claim().has_value());
            ASSERT_TRUE(taken->append_points(first_points(run, c.points)).has_value());
            if (c.results) {
                taken->keep();
                ASSERT_TRUE(
                    taken->write_run(run.info, first_points(run, 3), run.results, run.tolerances)
                        .has_value());
            }
        }
        std::vector<std::string> expected = old_files;
        if (c.points > 0 && !c.results) {
            expected.emplace_back("points.partial.csv");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(folder), expected);
        for (const std::string& name : old_files) {
            const bool replaced =
                c.results && std::ranges::find(RUN_FILES, name) != RUN_FILES.end();
            EXPECT_EQ(qtest::read_file(folder / name) == "older", !replaced) << name;
        }
        if (c.points > 0 && !c.results) {
            EXPECT_EQ(qtest::read_file(folder / "points.partial.csv"),
                      points_csv(first_points(run, c.points)));
        }
    }
}

// The points of a run that did not end are not overwritten by the next: claim() refuses them.
TEST(RunFolderTest, APartialFileAlreadyThereIsRefusedAndStays) {
    const qtest::TempDir dir;
    const fs::path folder = dir / "run";
    fs::create_directories(folder);
    qtest::write_file(folder / "points.partial.csv", "earlier points");
    {
        auto taken = RunFolder::prepare(folder.string(), true);
        ASSERT_TRUE(taken.has_value());
        const auto claimed = taken->claim();
        ASSERT_FALSE(claimed.has_value());
        EXPECT_THAT(claimed.error().text(),
                    HasSubstr((folder / "points.partial.csv").string() +
                              " holds the points of a run that did not end"));
    }
    EXPECT_EQ(qtest::read_file(folder / "points.partial.csv"), "earlier points");
}

// A file of the run that cannot be opened names its path, whatever the reason.
TEST(RunFolderTest, AFileThatCannotBeOpenedIsNamed) {
    const qtest::TempDir dir;
    auto taken = RunFolder::prepare((dir / "run").string(), false);
    ASSERT_TRUE(taken.has_value());
    fs::remove(dir / "run");  // gone from under the run
    const auto claimed = taken->claim();
    ASSERT_FALSE(claimed.has_value());
    EXPECT_THAT(claimed.error().text(),
                ::testing::StartsWith("cannot open " + taken->partial_path() + ": "));
    EXPECT_THAT(claimed.error().text(), HasSubstr("(os error "));  // 2 here, 3 on Windows
}

TEST(RunFolderTest, NamesItsFiles) {
    EXPECT_EQ(RunFolder::residual_plot_name(0), "residuals-AI00.svg");
    EXPECT_EQ(RunFolder::residual_plot_name(123), "residuals-AI123.svg");
    const qtest::TempDir dir;
    const auto taken = RunFolder::prepare((dir / "r").string(), false);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->report_path(), (dir / "r" / "report.html").string());
    EXPECT_EQ(taken->certificate_path(), (dir / "r" / "certificate.pdf").string());
}

}  // namespace
}  // namespace kmvcal
