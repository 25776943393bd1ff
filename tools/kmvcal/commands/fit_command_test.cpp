// kmvcal fit on files of its own: the refit's files, its verdict, and a refit that ends without
// results leaving nothing behind.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_files.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/files/run_files.h"

namespace kmvcal {
namespace {

#ifndef _WIN32
// The refits print no PDF: a browser's start for each would cost seconds (the print test and an
// end-to-end test print one).
[[maybe_unused]] const bool NO_PDF = [] {
    return ::setenv("KMVCAL_PDF_RENDERER", "none", 1) == 0;
}();
#endif

// A bench meter specified to +-(0.0035 % of reading + 0.0005 % of range) on its 10 V range.
constexpr const char* METER = R"({"make": "Fluxon", "model": "FX-46", "serial": "MM-1",
    "certificate": "C-2026-0412", "calibrated_on": "2026-03-01", "due_on": "2099-12-31",
    "accuracy": {"form": "datasheet", "ranges": [{"range_volts": 10,
    "percent_of_reading": 0.0035, "percent_of_range": 0.0005}]}})";

namespace fs = std::filesystem;
using support::ExitStatus;
using ::testing::HasSubstr;

// points.csv of two channels: gain 1.001 and offset 2, at `set_points`.
std::string points_file(std::vector<std::int16_t> set_points) {
    std::vector<ChannelPoint> points;
    for (std::size_t channel = 0; channel < 2; ++channel) {
        for (std::size_t k = 0; k < set_points.size(); ++k) {
            points.push_back({.point = k,
                              .set_point = set_points[k],
                              .channel = channel,
                              .count = 100,
                              .mean = set_points[k] * 1.001 + 2.0 + (k % 2 == 0 ? 0.0 : 0.05),
                              .sd = 1.5,
                              .sem = 0.15});
        }
    }
    return points_csv(points);
}

/// The records of a test in its folder: a SQLite file, or the history file of a build without
/// the records databases.
RecordsChoice records_in(const qtest::TempDir& dir) {
    if (!has_records_databases()) {
        return {.place = {.engine = RecordsPlace::Engine::history_file,
                          .target = (dir / "kmvcal-history.jsonl").string()}};
    }
    return {.place = {.engine = RecordsPlace::Engine::sqlite,
                      .target = (dir / "kmvcal.sqlite").string()}};
}

TEST(FitCommandTest, RefitsIntoAFolderOfItsOwn) {
    struct Case {
        const char* what;
        double max_gain_error_ppm;
        ExitStatus status;
    };
    const Case cases[] = {
        {"within the tolerances", 20'000.0, ExitStatus::success},
        {"a gain error too large", 500.0, ExitStatus::calibration_failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qtest::TempDir dir;
        qtest::write_file(dir / "points.csv", points_file({-8191, 0, 8191}));
        FitRequest request{.points_file = (dir / "points.csv").string(),
                           .out = {(dir / "refit").string(), false},
                           .records = records_in(dir)};
        request.tolerances.max_gain_error_ppm = c.max_gain_error_ppm;
        const auto status = fit_command(request);
        ASSERT_TRUE(status.has_value()) << status.error().text();
        EXPECT_EQ(*status, c.status);
        for (const char* name : {"points.csv", "result.json", "residuals-AI00.svg",
                                 "residuals-AI01.svg", "overview.svg", "report.html"}) {
            EXPECT_TRUE(fs::is_regular_file(dir / "refit" / name)) << name;
        }
        const auto result = nlohmann::json::parse(qtest::read_file(dir / "refit" / "result.json"));
        EXPECT_EQ(result["source"], "fit");
        EXPECT_EQ(result["points_file"], request.points_file);
        EXPECT_EQ(result["settings"]["out"], request.out.path);
    }
}

// A channel that cannot be fitted fails alone: the refit writes every file, the failing channel
// with its reason in the summary, result.json and the report, and the other channel's results.
TEST(FitCommandTest, AChannelThatCannotBeFittedFailsAloneWithItsReason) {
    const qtest::TempDir dir;
    auto points = parse_points_csv(points_file({-8191, 0, 8191})).value();
    for (ChannelPoint& p : points) {
        if (p.channel == 1) {
            p.reference_volts = 2.5;  // the same reading at every point
        }
    }
    qtest::write_file(dir / "points.csv", points_csv(points));
    FitRequest request{.points_file = (dir / "points.csv").string(),
                       .out = {(dir / "refit").string(), false},
                       .records = records_in(dir)};
    // Readings without the instrument they were read with: refused, nothing written.
    EXPECT_EQ(fit_command(request), ExitStatus::usage);
    EXPECT_FALSE(fs::exists(dir / "refit"));
    qtest::write_file(dir / "meter.json", METER);
    request.certificate.reference_file = (dir / "meter.json").string();
    const auto status = fit_command(request);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(*status, ExitStatus::calibration_failed);
    const std::string reason =
        "channel 1: the input fit failed: cannot fit a line: every observation has the same x";
    const auto result = nlohmann::json::parse(qtest::read_file(dir / "refit" / "result.json"));
    ASSERT_EQ(result["channels"].size(), 2u);
    EXPECT_TRUE(result["channels"][0]["pass"].get<bool>());
    EXPECT_FALSE(result["channels"][0].contains("failure"));
    EXPECT_FALSE(result["channels"][1]["pass"].get<bool>());
    EXPECT_THAT(result["channels"][1]["failure"].get<std::string>(), ::testing::StartsWith(reason));
    EXPECT_THAT(qtest::read_file(dir / "refit" / "report.html"), HasSubstr(reason));
    EXPECT_EQ(parse_points_csv(qtest::read_file(dir / "refit" / "points.csv")).value().size(),
              points.size())
        << "every point and reading kept";
}

// A refit of a run's points.csv certifies that measurement again: its times, its device and its
// reference instrument from the run's result.json, a certificate number of its own naming the
// original, and what the command line gives over what the run had.
TEST(FitCommandTest, ARefitKeepsItsMeasurementsTimesAndNamesIt) {
    const qtest::TempDir dir;
    qtest::write_file(dir / "points.csv", points_file({-8191, 0, 8191}));
    FitRequest first{.points_file = (dir / "points.csv").string(),
                     .out = {(dir / "run").string(), false},
                     .records = records_in(dir)};
    first.certificate.device_serial = "4711";
    first.certificate.certificate = "C-7";
    first.certificate.operator_name = "Ada";
    ASSERT_EQ(fit_command(first), ExitStatus::success);
    const auto run = nlohmann::json::parse(qtest::read_file(dir / "run" / "result.json"));

    FitRequest again{.points_file = (dir / "run" / "points.csv").string(),
                     .out = {(dir / "again").string(), false},
                     .records = records_in(dir)};
    again.certificate.operator_name = "Bob";
    ASSERT_EQ(fit_command(again), ExitStatus::success);
    const auto refit = nlohmann::json::parse(qtest::read_file(dir / "again" / "result.json"));
    EXPECT_EQ(refit["started"], run["started"]);
    EXPECT_EQ(refit["finished"], run["finished"]);
    EXPECT_EQ(refit["identity"]["certificate"], "C-7-R");
    EXPECT_EQ(refit["identity"]["device_serial"], "4711");
    EXPECT_EQ(refit["identity"]["operator"], "Bob");
    EXPECT_EQ(refit["identity"]["recalculated_from"]["certificate"], "C-7");
    EXPECT_EQ(refit["identity"]["recalculated_from"]["folder"], fs::absolute(dir / "run").string());
    EXPECT_THAT(qtest::read_file(dir / "again" / "report.html"), HasSubstr("C-7"));
    // Both are in the records, the second a refit of the first.
    auto store = open_records(records_in(dir).place, OpenMode::use);
    ASSERT_TRUE(store) << store.error().text();
    auto runs = (*store)->runs({});
    ASSERT_TRUE(runs) << runs.error().text();
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[1].refit_of, run["run_id"].get<std::string>());
    EXPECT_EQ((*runs)[1].folder, fs::absolute(dir / "again").string());
}

// A refit that ends without results, whatever the reason, leaves no folder behind; one it did
// not make keeps what it held.
TEST(FitCommandTest, ARefitWithoutResultsLeavesNothingBehind) {
    struct Case {
        const char* what;
        std::optional<std::string> points;  // none: no such file
        bool folder_exists;
        std::string error;
        std::uintmax_t grown_to = 0;  // the file made this long (sparse), when not 0
    };
    const Case cases[] = {
        {"no such file", std::nullopt, false, "cannot read "},
        {"not a points file", "point,set_point\n0,1\n", false,
         "line 1: the header has no column \"channel\""},
        {"one set point a channel", points_file({100}), false, "no channel can be fitted"},
        {"into a folder of the operator's", points_file({100}), true, "no channel can be fitted"},
        {"only a header", points_csv({}), false,
         "points.csv: line 1: the header has no rows of points after it: nothing to fit"},
        {"larger than a points.csv of the most rows", points_file({-100, 100}), false,
         fmt::format("points.csv: {} bytes, more than the 64 MiB of a points.csv of 100000 rows, "
                     "the most kmvcal fit reads",
                     MAX_POINTS_FILE_BYTES + 1),
         MAX_POINTS_FILE_BYTES + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qtest::TempDir dir;
        if (c.points) {
            qtest::write_file(dir / "points.csv", *c.points);
        }
        if (c.grown_to != 0) {
            fs::resize_file(dir / "points.csv", c.grown_to);
        }
        if (c.folder_exists) {
            fs::create_directories(dir / "refit");
            qtest::write_file(dir / "refit" / "notes.txt", "mine");
        }
        const auto status = fit_command({.points_file = (dir / "points.csv").string(),
                                         .out = {(dir / "refit").string(), c.folder_exists},
                                         .records = records_in(dir)});
        ASSERT_FALSE(status.has_value());
        EXPECT_THAT(status.error().text(), HasSubstr(c.error));
        if (c.error == "no channel can be fitted") {
            // Each channel's reason goes with the error.
            EXPECT_THAT(status.error().causes(),
                        ::testing::ElementsAre(
                            "channel 0 has 1 distinct set point: a fit takes at least two",
                            "channel 1 has 1 distinct set point: a fit takes at least two"));
        }
        if (c.folder_exists) {
            EXPECT_EQ(qtest::read_file(dir / "refit" / "notes.txt"), "mine");
            EXPECT_EQ(std::distance(fs::directory_iterator(dir / "refit"), {}), 1);
        } else {
            EXPECT_FALSE(fs::exists(dir / "refit"));
        }
    }
}

}  // namespace
}  // namespace kmvcal
