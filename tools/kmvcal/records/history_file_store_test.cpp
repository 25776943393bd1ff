/*
 * Drives open_history_file_store against files in a temporary folder, checking both what the store
 * hands back and what ends up on disk. Runs built by run_of go in through add_run, or are written
 * straight into the file as history_run_line text, and come back through runs, reserve_sequence
 * and devices. The helpers folders_of and lines_of reduce the results to folder names in order and
 * to a count of lines. Each test has its own TempDir, so no state passes from one to the next.
 */
#include "tools/kmvcal/records/history_file_store.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"
#include "tools/kmvcal/records/run_summary.h"

namespace kmvcal::history_file_store_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

/// A run of device `serial` started at `started` with channels 0 and 1.
StoredRun run_of(std::string folder, const std::string& started, std::optional<std::string> serial,
                 std::optional<std::uint32_t> sequence, std::string source = "sweep") {
    // Leaves run_id unset, so unless a test gives one the store has to tell runs apart by folder
    // and start. The finish falls on the day of the start: the first 11 characters, "2026-12-01T",
    // and a fixed time give "2026-12-01T23:59:59.000Z". `started` must therefore be a full stamp.
    StoredRun run;
    run.folder = std::move(folder);
    run.started = started;
    run.finished = started.substr(0, 11) + "23:59:59.000Z";
    run.source = std::move(source);
    run.pass = true;
    run.verdict = "pass";
    run.device_serial = std::move(serial);
    run.sequence = sequence;
    run.device_model = "KMV-8AIO";
    // Channel 0 gets gain 1.0 with an error of 0 ppm, channel 1 gain 1.0001 with 100 ppm, so the
    // two can be told apart and their figures agree.
    for (const std::size_t channel : {0u, 1u}) {
        run.channels.push_back({.channel = channel,
                                .pass = true,
                                .verdict = "pass",
                                .gain = 1.0 + static_cast<double>(channel) * 1e-4,
                                .offset = 0.5,
                                .gain_error_ppm = static_cast<double>(channel) * 100.0,
                                .nonlinearity = 0.25,
                                .noise = 1.0});
    }
    return run;
}

// Keeps the order of the runs, so a comparison with the result checks sorting as well as
// filtering.
std::vector<std::string> folders_of(const std::vector<StoredRun>& runs) {
    std::vector<std::string> out;
    for (const StoredRun& run : runs) {
        out.push_back(run.folder);
    }
    return out;
}

// Counts newline characters, so a last line without one would not be counted.
std::size_t lines_of(const std::filesystem::path& path) {
    const std::string text = qtest::read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Runs are appended one line each and read back oldest start first; a run already there, by
// its id or (without one) by its folder and start, adds nothing.
TEST(HistoryFileStoreTest, AppendsRunsAndRefusesARunTwice) {
    qtest::TempDir dir;
    const std::string path = (dir / "history.jsonl").string();
    auto store = open_history_file_store(path);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ((*store)->engine(), "history file");
    EXPECT_EQ((*store)->where(), path);

    auto none = (*store)->runs({});
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->empty());  // no file yet: no runs, and none made by reading
    EXPECT_FALSE(std::filesystem::exists(path));

    // The later run is added first, so the order read back at the end cannot simply be the order
    // of the lines in the file.
    StoredRun later = run_of("/runs/b", "2026-12-02T08:00:00.000Z", "SN-1", 2);
    later.run_id = "0123456789abcdef0123456789abcdef";
    const StoredRun earlier = run_of("/runs/a", "2026-12-01T08:00:00.000Z", "SN-1", 1);
    for (const StoredRun& run : {later, earlier}) {
        auto added = (*store)->add_run(run);
        ASSERT_TRUE(added) << added.error().text();
        EXPECT_TRUE(*added);
    }
    // Shares nothing but the id with a stored run: folder, start and sequence differ. The next one
    // has no id and a changed result, yet its folder and start make it the same run. The third
    // repeat is the stored run itself.
    StoredRun same_id = run_of("/runs/elsewhere", "2026-12-03T08:00:00.000Z", "SN-1", 3);
    same_id.run_id = later.run_id;
    StoredRun same_folder_and_start = earlier;
    same_folder_and_start.pass = false;
    for (const StoredRun& run : {same_id, same_folder_and_start, later}) {
        auto added = (*store)->add_run(run);
        ASSERT_TRUE(added) << added.error().text();
        EXPECT_FALSE(*added) << run.folder;
    }
    // Two accepted adds and three refused ones must leave two lines: a refusal writes nothing.
    EXPECT_EQ(lines_of(path), 2u);

    // A run another writer appended in between is there too.
    const StoredRun other = run_of("/runs/c", "2026-12-03T08:00:00.000Z", "SN-1", 3);
    // A second store on the same path plays the other writer. The first store never saw this add,
    // so it can refuse the run only by looking at the file again, not from memory of its own adds.
    auto writer = open_history_file_store(path);
    ASSERT_TRUE(writer) << writer.error().text();
    ASSERT_TRUE((*writer)->add_run(other));
    auto again = (*store)->add_run(other);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(*again);
    EXPECT_EQ(lines_of(path), 3u);

    auto runs = (*store)->runs({});
    ASSERT_TRUE(runs) << runs.error().text();
    EXPECT_THAT(folders_of(*runs), ElementsAre("/runs/a", "/runs/b", "/runs/c"));
    EXPECT_EQ((*runs)[1].run_id, later.run_id);
    EXPECT_EQ(history_run_line((*runs)[1]), history_run_line(later));  // whole, as it was added
}

// The queries filter as the SQL store's do: by device, by start (a stamp or a prefix of one),
// and by channel with the channels narrowed to it. Lines that are not runs are passed over.
TEST(HistoryFileStoreTest, QueriesFilterTheRuns) {
    qtest::TempDir dir;
    const auto path = dir / "history.jsonl";
    StoredRun one_channel = run_of("/runs/c", "2026-12-01T00:00:00.000Z", "SN-2", 1);
    one_channel.channels.pop_back();  // channel 0 alone
    // Written directly, so that the file can hold a line cut off inside a JSON string, an empty
    // line and a line of blanks. Run c stands after run b though it started earlier, which makes
    // file order differ from start order.
    qtest::write_file(
        path, history_run_line(run_of("/runs/a", "2026-11-30T23:59:59.999Z", "SN-1", 1)) +
                  "{\"finished\":\"cut short by a crash\n" +
                  history_run_line(run_of("/runs/b", "2026-12-05T10:00:00.000Z", "SN-1", 2)) +
                  "\n   \n" + history_run_line(one_channel) +
                  history_run_line(
                      run_of("/runs/d", "2026-12-06T10:00:00.000Z", std::nullopt, std::nullopt)));
    auto store = open_history_file_store(path.string());
    ASSERT_TRUE(store) << store.error().text();
    struct Case {
        const char* what;
        RunQuery query;
        std::vector<std::string> folders;
    };
    // The expected folders are in order of start. "2026-12-01T00:00:00Z" must let in run c, stored
    // as "2026-12-01T00:00:00.000Z": compared as plain text the stored stamp would sort before it,
    // since '.' comes before 'Z'. One millisecond later, run c is out. In the last case run a
    // falls to the start (November 30), run c to the device and run d to its missing serial, which
    // leaves run b.
    const std::vector<Case> cases = {
        {"all", {}, {"/runs/a", "/runs/c", "/runs/b", "/runs/d"}},
        {"a device", {.device_serial = "SN-1"}, {"/runs/a", "/runs/b"}},
        {"a device not there", {.device_serial = "SN-9"}, {}},
        {"since a second, its own start in",
         {.since = "2026-12-01T00:00:00Z"},
         {"/runs/c", "/runs/b", "/runs/d"}},
        {"since a day", {.since = "2026-12-05"}, {"/runs/b", "/runs/d"}},
        {"since a millisecond after",
         {.since = "2026-12-01T00:00:00.001Z"},
         {"/runs/b", "/runs/d"}},
        {"a channel every run has", {.channel = 0}, {"/runs/a", "/runs/c", "/runs/b", "/runs/d"}},
        {"a channel one run lacks", {.channel = 1}, {"/runs/a", "/runs/b", "/runs/d"}},
        {"a device, a channel and a start",
         {.device_serial = "SN-1", .channel = 1, .since = "2026-12"},
         {"/runs/b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto runs = (*store)->runs(c.query);
        ASSERT_TRUE(runs) << runs.error().text();
        EXPECT_EQ(folders_of(*runs), c.folders);
        // Filtering by channel also trims the runs that pass: run a is stored with channels 0 and
        // 1 but must come back with the one asked for. The size is asserted before the first
        // element is read.
        if (c.query.channel) {
            for (const StoredRun& run : *runs) {
                ASSERT_EQ(run.channels.size(), 1u);
                EXPECT_EQ(run.channels[0].channel, *c.query.channel);
            }
        }
    }
}

// The next sequence of a device is one above the highest its runs in the file carry; the
// devices are those of the runs, with their model, last sweep and last sequence.
TEST(HistoryFileStoreTest, SequencesAndDevicesComeFromTheRuns) {
    qtest::TempDir dir;
    auto store = open_history_file_store((dir / "history.jsonl").string());
    ASSERT_TRUE(store) << store.error().text();
    // There is no file yet, and that counts as no runs, so numbering starts at 1.
    auto first = (*store)->reserve_sequence("SN-1");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, 1u);

    // A refit with the latest start of SN-1 and a sequence below the highest, so it would show up
    // if it were taken for the last calibration or the last number.
    StoredRun refit = run_of("/runs/refit", "2026-12-09T08:00:00.000Z", "SN-1", 4, "fit");
    StoredRun older_model = run_of("/runs/b1", "2026-12-02T08:00:00.000Z", "SN-2", 2);
    older_model.device_model = "KMV-4AIO";
    // The starts and sequences run against each other: SN-1 has 7 on December 1, 3 on December 5
    // and 4 on the refit of December 9. The latest run of SN-2 has no sequence, and the run with
    // sequence 9 has no device.
    for (const StoredRun& run :
         {run_of("/runs/a7", "2026-12-01T08:00:00.000Z", "SN-1", 7),
          run_of("/runs/a3", "2026-12-05T08:00:00.000Z", "SN-1", 3), refit, older_model,
          run_of("/runs/b2", "2026-12-03T08:00:00.000Z", "SN-2", std::nullopt),
          run_of("/runs/x", "2026-12-04T08:00:00.000Z", std::nullopt, 9)}) {
        ASSERT_TRUE((*store)->add_run(run));
    }
    // SN-1 continues from its highest number, 7 + 1 = 8, not from its latest, 3 or 4. SN-2 has 2
    // and a run without a number, which gives 3. SN-3 has no runs and starts at 1; the 9 of the
    // run without a serial counts for none of them.
    for (const auto& [serial, next] :
         {std::pair{"SN-1", 8u}, std::pair{"SN-2", 3u}, std::pair{"SN-3", 1u}}) {
        auto reserved = (*store)->reserve_sequence(serial);
        ASSERT_TRUE(reserved) << reserved.error().text();
        EXPECT_EQ(*reserved, next) << serial;
    }

    auto devices = (*store)->devices();
    ASSERT_TRUE(devices) << devices.error().text();
    // The run without a serial makes no device, which leaves two. The size is asserted first
    // because the records are then taken by index.
    ASSERT_EQ(devices->size(), 2u);
    const DeviceRecord& sn1 = (*devices)[0];
    EXPECT_EQ(sn1.serial, "SN-1");
    EXPECT_EQ(sn1.model, "KMV-8AIO");
    EXPECT_EQ(sn1.interval_months, DEFAULT_INTERVAL_MONTHS);
    EXPECT_EQ(sn1.last_calibrated, "2026-12-05T23:59:59.000Z");  // the refit is no calibration
    // The highest sequence, which belongs to an earlier run than the date above: the sweep of
    // December 5 carries 3.
    EXPECT_EQ(sn1.last_sequence, 7u);
    const DeviceRecord& sn2 = (*devices)[1];
    EXPECT_EQ(sn2.serial, "SN-2");
    EXPECT_EQ(sn2.model, "KMV-8AIO");  // the latest line's
    EXPECT_EQ(sn2.last_calibrated, "2026-12-03T23:59:59.000Z");
    // The latest run of SN-2 carries no sequence, so the 2 of the run before it stands.
    EXPECT_EQ(sn2.last_sequence, 2u);
}

// What the history file cannot keep is refused, naming the file and a records database.
TEST(HistoryFileStoreTest, RefusesIntervalsAndTheReferenceRegister) {
    qtest::TempDir dir;
    const std::string path = (dir / "history.jsonl").string();
    auto store = open_history_file_store(path);
    ASSERT_TRUE(store) << store.error().text();
    RecordsStore& records = **store;
    const ReferenceInstrument reference{.file = "/srv/ref.json",
                                        .make = "Keysight",
                                        .model = "34465A",
                                        .serial = "MY1",
                                        .certificate = "K-1",
                                        .calibrated_on = "2026-01-01",
                                        .due_on = "2027-01-01",
                                        .accuracy = {}};
    // The four calls return different result types, so each is wrapped in a function that yields
    // its error, or nullopt when it went through. That lets one loop check the whole message for
    // them, with the first text of the pair as the part that varies.
    const std::vector<std::pair<const char*, std::function<std::optional<quimbrel::Error>()>>>
        cases = {{"calibration intervals",
                  [&] {
                      auto done = records.set_interval("SN-1", 6);
                      return done ? std::nullopt : std::optional(done.error());
                  }},
                 {"reference register",
                  [&] {
                      auto done = records.add_reference(reference, "{}");
                      return done ? std::nullopt : std::optional(done.error());
                  }},
                 {"reference register",
                  [&] {
                      auto done = records.references();
                      return done ? std::nullopt : std::optional(done.error());
                  }},
                 {"reference register", [&] {
                      auto done = records.reference("MY1");
                      return done ? std::nullopt : std::optional(done.error());
                  }}};
    for (const auto& [what, call] : cases) {
        SCOPED_TRACE(what);
        const auto error = call();
        // An empty optional means the call was accepted; the test has to stop here, before it
        // reads an error that is not there.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text(), "the history file " + path + " keeps no " + what +
                                     ": it needs a records database (SQLite or PostgreSQL, "
                                     "--records)");
    }
    // Refusing must not create the file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A run that cannot be appended (the file's folder is gone) fails naming the file; a file that
// cannot be read fails every read.
// A history file it could not take is refused when it is opened, naming it: a missing folder,
// a folder, a FIFO; a file that goes away afterwards fails the add, naming it.
TEST(HistoryFileStoreTest, FailsNamingTheFile) {
    qtest::TempDir dir;
    std::filesystem::create_directories(dir / "a-folder");
    // The folder "gone" is never made, so the first path has no parent; the second exists but is a
    // folder.
    std::vector<std::string> refused = {(dir / "gone" / "history.jsonl").string(),
                                        (dir / "a-folder").string()};
#ifndef _WIN32
    // Opening a FIFO for reading normally waits until a writer appears, so a store that tried to
    // read it first could hang here instead of returning an error.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    refused.push_back((dir / "fifo").string());
#endif
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        auto store = open_history_file_store(path);
        ASSERT_FALSE(store);
        EXPECT_THAT(store.error().text(), HasSubstr(path));
    }
    // The folder has to exist while the store is opened, or the refusal tested above would come
    // first. Removing it afterwards moves the failure to add_run, which must report it as an error
    // and still name the path.
    std::filesystem::create_directories(dir / "later");
    const std::string later = (dir / "later" / "history.jsonl").string();
    auto store = open_history_file_store(later);
    ASSERT_TRUE(store) << store.error().text();
    std::filesystem::remove_all(dir / "later");
    auto added = (*store)->add_run(run_of("/runs/a", "2026-12-01T08:00:00.000Z", "SN-1", 1));
    ASSERT_FALSE(added);
    EXPECT_THAT(added.error().text(), HasSubstr(later));
}

}  // namespace
}  // namespace kmvcal::history_file_store_test
