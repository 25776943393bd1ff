#include "tools/kmvcal/records/import.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"
#include "tools/kmvcal/files/certificate_fixture.h"
#include "tools/kmvcal/files/run_files.h"
#include "tools/kmvcal/records/history_file_store.h"
#include "tools/kmvcal/records/run_summary.h"

namespace kmvcal::import_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

/// The records in memory: the runs as they were added, a run refused twice as the stores do.
class MemoryStore final : public RecordsStore {
  public:
    std::string_view engine() const noexcept override { return "memory"; }
    std::string where() const override { return "memory"; }

    quimbrel::Result<bool> add_run(const StoredRun& run) override {
        const bool there = std::ranges::any_of(stored, [&](const StoredRun& r) {
            return (!run.run_id.empty() && r.run_id == run.run_id) ||
                   (r.folder == run.folder && r.started == run.started);
        });
        if (!there) {
            stored.push_back(run);
        }
        return !there;
    }
    quimbrel::Result<std::vector<StoredRun>> runs(const RunQuery& /*query*/) override {
        return stored;
    }
    quimbrel::Result<std::uint32_t> reserve_sequence(std::string_view /*serial*/) override {
        return 1u;
    }
    quimbrel::Result<std::vector<DeviceRecord>> devices() override {
        return std::vector<DeviceRecord>();
    }
    quimbrel::Result<> set_interval(std::string_view /*serial*/, int /*months*/) override {
        return {};
    }
    quimbrel::Result<bool> add_reference(const ReferenceInstrument& /*reference*/,
                                         std::string_view /*text*/) override {
        return false;
    }
    quimbrel::Result<std::vector<RegisteredReference>> references() override {
        return std::vector<RegisteredReference>();
    }
    quimbrel::Result<std::optional<RegisteredReference>> reference(
        std::string_view /*serial*/) override {
        return std::optional<RegisteredReference>();
    }

    std::vector<StoredRun> stored;
};

/// The fixture's run with its own id and start.
certificate_fixture::Run fixture_run(const std::string& run_id, const std::string& started) {
    certificate_fixture::Run run = certificate_fixture::sample();
    run.info.run_id = run_id;
    run.info.started = started;
    return run;
}

/// Writes the run's folder `folder`: its result.json and, when `points`, its points.csv.
void write_run_folder(const fs::path& folder, const certificate_fixture::Run& run,
                      bool points = true) {
    fs::create_directories(folder);
    qtest::write_file(folder / "result.json",
                      result_json(run.info, run.points, run.results, run.tolerances));
    if (points) {
        qtest::write_file(folder / "points.csv", points_csv(run.points));
    }
}

std::string line_of(const certificate_fixture::Run& run, const fs::path& folder) {
    return history_line(run.info, folder.string(), run.results, run.tolerances.decision_rule);
}

/// The import's messages, collected.
struct Said {
    std::vector<std::string> lines;
    std::function<void(std::string_view)> say() {
        return [this](std::string_view text) { lines.emplace_back(text); };
    }
};

const std::string ID_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string ID_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A history file's lines become runs: from the folder when its result.json is of the line's
// run (its id, document and points with it), else from the line alone (a folder that is gone,
// one that holds another run now). A line that is not a run is skipped and said with its
// number; the second import adds nothing.
TEST(ImportRecordsTest, ImportsAHistoryFileWithTheFoldersStillThere) {
    qtest::TempDir dir;
    const certificate_fixture::Run kept = fixture_run(ID_A, "2026-12-01T08:00:00.000Z");
    write_run_folder(dir / "kept", kept);
    const certificate_fixture::Run replaced = fixture_run(ID_B, "2026-12-02T08:00:00.000Z");
    write_run_folder(dir / "replaced", fixture_run("", "2026-12-09T08:00:00.000Z"));
    const certificate_fixture::Run gone = fixture_run("", "2026-12-03T08:00:00.000Z");
    const std::string history = (dir / "history.jsonl").string();
    qtest::write_file(history, line_of(kept, dir / "kept") + line_of(replaced, dir / "replaced") +
                                   "\n{\"finished\":\"2026-12-0\n" + line_of(gone, dir / "gone"));

    MemoryStore store;
    Said said;
    auto count = import_records(store, history, said.say());
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(count->added, 3u);
    EXPECT_EQ(count->already, 0u);
    EXPECT_EQ(count->skipped, 1u);
    ASSERT_THAT(said.lines, SizeIs(1));
    EXPECT_THAT(said.lines[0], HasSubstr(history + " line 4: skipped, not a run: not JSON"));

    ASSERT_THAT(store.stored, SizeIs(3));
    const StoredRun& from_folder = store.stored[0];
    EXPECT_EQ(from_folder.run_id, ID_A);
    EXPECT_EQ(from_folder.folder, (dir / "kept").string());
    EXPECT_EQ(from_folder.points.size(), kept.points.size());
    EXPECT_EQ(from_folder.document,
              result_json(kept.info, kept.points, kept.results, kept.tolerances));
    for (const StoredRun* alone : {&store.stored[1], &store.stored[2]}) {
        EXPECT_EQ(alone->run_id, "");  // the lines of kmvcal before run ids say none
        EXPECT_TRUE(alone->points.empty());
        EXPECT_EQ(alone->document, std::nullopt);
        ASSERT_THAT(alone->channels, SizeIs(3));
        EXPECT_NEAR(*alone->channels[0].gain_error_u_ppm, 9.48, 1e-12);
    }
    EXPECT_EQ(store.stored[1].started, "2026-12-02T08:00:00.000Z");
    EXPECT_EQ(store.stored[2].folder, (dir / "gone").string());

    said.lines.clear();
    auto again = import_records(store, history, said.say());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->added, 0u);
    EXPECT_EQ(again->already, 3u);
    EXPECT_EQ(again->skipped, 1u);
    EXPECT_THAT(store.stored, SizeIs(3));
}

// A run folder is one run; a folder of folders each run folder in it in the order of their
// names, a folder without a result.json passed over, one whose files do not read skipped and
// said. Relative paths are stored absolute.
TEST(ImportRecordsTest, ImportsRunFoldersAndFoldersOfThem) {
    qtest::TempDir dir;
    const fs::path runs = dir / "runs";
    write_run_folder(runs / "2026-12-02", fixture_run(ID_B, "2026-12-02T08:00:00.000Z"));
    write_run_folder(runs / "2026-12-01", fixture_run(ID_A, "2026-12-01T08:00:00.000Z"), false);
    write_run_folder(runs / "2026-12-03-bad-points", fixture_run("", "2026-12-03T08:00:00.000Z"));
    qtest::write_file(runs / "2026-12-03-bad-points" / "points.csv", "point,set_point\n1,2\n");
    fs::create_directories(runs / "2026-12-04-bad-result");
    qtest::write_file(runs / "2026-12-04-bad-result" / "result.json", "{\"started\":");
    fs::create_directories(runs / "log");
    qtest::write_file(runs / "log" / "notes.txt", "not a run\n");

    MemoryStore store;
    Said said;
    auto count = import_records(store, runs.string(), said.say());
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(count->added, 2u);
    EXPECT_EQ(count->skipped, 2u);
    ASSERT_THAT(said.lines, SizeIs(2));
    EXPECT_THAT(said.lines[0], HasSubstr((runs / "2026-12-03-bad-points").string() +
                                         ": skipped: the points file "));
    EXPECT_THAT(said.lines[0], HasSubstr("line 1: the header has no column \"channel\""));
    EXPECT_THAT(said.lines[1], HasSubstr((runs / "2026-12-04-bad-result").string() +
                                         ": skipped: the result file "));
    ASSERT_THAT(store.stored, SizeIs(2));
    EXPECT_EQ(store.stored[0].run_id, ID_A);
    EXPECT_THAT(store.stored[0].points, IsEmpty());  // no points.csv in its folder
    EXPECT_EQ(store.stored[1].run_id, ID_B);
    EXPECT_THAT(store.stored[1].points, SizeIs(15));

    // One run's folder, named relative to the current folder.
    const fs::path here = fs::current_path();
    fs::current_path(runs);
    auto one = run_of_folder("./2026-12-02/");
    fs::current_path(here);
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(one->folder, (runs / "2026-12-02").string());
    EXPECT_EQ(one->run_id, ID_B);
    EXPECT_EQ(one->points.size(), 15u);

    auto single = import_records(store, (runs / "2026-12-02").string(), said.say());
    ASSERT_TRUE(single) << single.error().text();
    EXPECT_EQ(single->added, 0u);
    EXPECT_EQ(single->already, 1u);
}

// Into the history file's store: the second import adds nothing to the file, and the lines
// it wrote read back as the runs imported.
TEST(ImportRecordsTest, ImportsIntoAHistoryFileOnce) {
    qtest::TempDir dir;
    const std::string old = (dir / "old.jsonl").string();
    qtest::write_file(old,
                      R"({"finished":"2025-01-02T03:04:05Z","source":"sweep","folder":"/gone/a",)"
                      R"("pass":true,"channels":[{"channel":0,"gain":1.0,"offset":0.5,)"
                      R"("gain_error_ppm":0.0,"nonlinearity":0.1,"noise":0.2,"pass":true}]})"
                      "\n" +
                          line_of(fixture_run("", "2026-12-01T08:00:00.000Z"), "/gone/b"));
    auto store = open_history_file_store((dir / "records.jsonl").string());
    ASSERT_TRUE(store) << store.error().text();
    Said said;
    for (const std::size_t added : {2u, 0u}) {
        auto count = import_records(**store, old, said.say());
        ASSERT_TRUE(count) << count.error().text();
        EXPECT_EQ(count->added, added);
        EXPECT_EQ(count->already, 2u - added);
    }
    EXPECT_THAT(said.lines, IsEmpty());
    auto runs = (*store)->runs({});
    ASSERT_TRUE(runs) << runs.error().text();
    ASSERT_THAT(*runs, SizeIs(2));
    EXPECT_EQ((*runs)[0].folder, fs::absolute("/gone/a").lexically_normal().string());
    EXPECT_EQ((*runs)[0].verdict, "pass");
    EXPECT_EQ((*runs)[1].device_serial, "SN-000417");
    EXPECT_EQ((*runs)[1].verdict, "fail");
}

// A path that is not there, or neither a file nor a folder, is an error naming it; a folder
// with no run's folder in it says so.
TEST(ImportRecordsTest, RefusesWhatItCannotImport) {
    qtest::TempDir dir;
    MemoryStore store;
    Said said;
    const std::string missing = (dir / "missing").string();
    auto gone = import_records(store, missing, said.say());
    ASSERT_FALSE(gone);
    EXPECT_THAT(gone.error().text(), HasSubstr(missing));
#ifndef _WIN32
    EXPECT_FALSE(import_records(store, "/dev/null", said.say()));
#endif
    fs::create_directories(dir / "empty");
    auto empty = import_records(store, (dir / "empty").string(), said.say());
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->added + empty->already + empty->skipped, 0u);
    EXPECT_THAT(said.lines, ElementsAre(HasSubstr("no run's folder in it")));
    EXPECT_TRUE(import_records(store, (dir / "empty").string(), {}));  // nobody told
}

}  // namespace
}  // namespace kmvcal::import_test
