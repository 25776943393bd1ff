// The records on both SQL engines, one table of cases: SQLite in a file of the test's own, and
// PostgreSQL in a database of the test's own on the server KMVCAL_TEST_POSTGRESQL names.
#include "tools/kmvcal/records/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tools/kmvcal/files/identity_files.h"
#include "tools/kmvcal/records/testing_stores.h"

namespace kmvcal::records_test {
namespace {

/// Every member of a run, each double by its bits (hexadecimal, -0 apart from 0), so that two
/// runs compare equal only when the records kept every member exactly.
std::string shown_run(const StoredRun& run) {
    const auto text = [](const std::optional<std::string>& v) {
        return v ? fmt::format("'{}'", *v) : std::string("-");
    };
    const auto real = [](const std::optional<double>& v) {
        return v ? fmt::format("{:a}", *v) : std::string("-");
    };
    const auto number = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
    std::string out = fmt::format(
        "id={} started={} finished={} source={} folder={} pass={} verdict={} rule={} model={} "
        "firmware={} serial={} certificate={} sequence={} operator={} reference={} "
        "reference_certificate={} due={} as_found={} recalculated_from={} refit_of={} "
        "version={} bench={} document={}\n",
        run.run_id, run.started, run.finished, run.source, run.folder, run.pass, run.verdict,
        text(run.decision_rule), text(run.device_model), number(run.firmware),
        text(run.device_serial), text(run.certificate), number(run.sequence),
        text(run.operator_name), text(run.reference_serial), text(run.reference_certificate),
        text(run.reference_due_on), text(run.as_found_certificate), text(run.recalculated_from),
        text(run.refit_of), text(run.program_version), text(run.bench), text(run.document));
    for (const StoredChannel& c : run.channels) {
        out += fmt::format(
            "channel {} pass={} verdict={} {} {} {} {} {} {} {} {} {} {} {} {} {} {}\n", c.channel,
            c.pass, c.verdict, real(c.gain), real(c.gain_se), real(c.offset), real(c.offset_se),
            real(c.gain_error_ppm), real(c.nonlinearity), real(c.noise), real(c.scatter),
            real(c.gain_error_u_ppm), real(c.offset_u), real(c.nonlinearity_u),
            real(c.hysteresis_counts), real(c.hysteresis_u), real(c.hysteresis_set_point));
    }
    for (const ChannelPoint& p : run.points) {
        out += fmt::format(
            "point {} set={} channel={} count={} {:a} {:a} {:a} {:a} {:a} {:a} settled={} {} "
            "{:a} {} {} drifting={} {}\n",
            p.point, p.set_point, p.channel, p.count, p.mean, p.sd, p.sem, p.min, p.max, p.settle_s,
            p.settled, real(p.reference_volts), p.n_eff, real(p.u), real(p.tau_s), p.drifting,
            real(p.reference_resolution_volts));
    }
    return out;
}

/// A run with every member given, its numbers the hard ones to keep: 0.1, 1e-300, the largest
/// and the smallest doubles, -0.
StoredRun full_run() {
    StoredRun run;
    run.run_id = "0123456789abcdef0123456789abcdef";
    run.started = "2026-12-23T21:55:04.123Z";
    run.finished = "2026-12-23T22:01:17.004Z";
    run.source = "sweep";
    run.folder = "/srv/kmv/runs/2026-12-23T215504Z";
    run.pass = false;
    run.verdict = "conditional_fail";
    run.decision_rule = "guarded";
    run.device_model = "KMV-8 \"Mk II\"";
    run.firmware = 65535;
    run.device_serial = "SN-0042";
    run.certificate = "KMV-SN-0042-0007";
    run.sequence = 7;
    run.operator_name = "Zoë O'Brien";
    run.reference_serial = "3456789";
    run.reference_certificate = "C-2026-17";
    run.reference_due_on = "2027-01-14";
    run.as_found_certificate = "KMV-SN-0042-0006";
    run.recalculated_from = "/srv/kmv/runs/2026-12-20T100000Z";
    run.refit_of = "fedcba9876543210fedcba9876543210";
    run.program_version = "kmvcal 3.1.0";
    run.bench = "bench-7.lab";
    run.document = "{\n  \"run_id\": \"0123456789abcdef0123456789abcdef\",\n  \"pass\": false\n}\n";
    StoredChannel every;
    every.channel = 0;
    every.pass = true;
    every.verdict = "pass";
    every.gain = 0.1;
    every.gain_se = 1e-300;
    every.offset = -0.0;
    every.offset_se = std::numeric_limits<double>::denorm_min();
    every.gain_error_ppm = -12.345678901234567;
    every.nonlinearity = std::numeric_limits<double>::max();
    every.noise = 0.30000000000000004;
    every.scatter = 1.0000000000000002;
    every.gain_error_u_ppm = 3.3;
    every.offset_u = 1.7;
    every.nonlinearity_u = 2.2250738585072014e-308;
    every.hysteresis_counts = -4.5;
    every.hysteresis_u = 0.7;
    every.hysteresis_set_point = -32768.0;
    StoredChannel unfitted;  // a channel that could not be fitted: no numbers
    unfitted.channel = 3;
    unfitted.verdict = "fail";
    run.channels = {every, unfitted};
    for (std::size_t i = 0; i < 4; ++i) {
        ChannelPoint p;
        p.point = i / 2;
        p.set_point = i == 0 ? std::int16_t{-32768} : std::int16_t{32767};
        p.channel = i % 2 == 0 ? 0 : 3;
        p.count = i == 0 ? std::uint64_t{1} << 62 : 250;
        p.mean = 0.1 * static_cast<double>(i + 1);
        p.sd = 1e-300;
        p.sem = 1e-300 / 3.0;
        p.min = -32768.0;
        p.max = 32767.0;
        p.settle_s = 0.125;
        p.settled = i != 1;
        p.drifting = i == 1;
        p.n_eff = 83.33333333333333;
        if (i != 2) {
            p.reference_volts = -9.87654321;
            p.u = 0.1;
            p.tau_s = 0.015;
            p.reference_resolution_volts = 1e-5;
        }
        run.points.push_back(p);
    }
    return run;
}

/// A sweep of `serial` started at `started`, in its own folder, with channels `channels`.
StoredRun run_of(std::string serial, const std::string& started,
                 const std::vector<std::size_t>& channels, std::string source = "sweep") {
    StoredRun run;
    run.run_id = fmt::format(
        "{:0>32}", std::hash<std::string>{}(serial + started + source) % 1'000'000'000'000ULL);
    run.started = started;
    run.finished = started.substr(0, 11) + "23:59:59.999Z";
    run.source = std::move(source);
    run.folder = "/runs/" + serial + "/" + started;
    run.pass = true;
    run.verdict = "pass";
    run.device_serial = std::move(serial);
    for (const std::size_t channel : channels) {
        StoredChannel c;
        c.channel = channel;
        c.pass = true;
        c.verdict = "pass";
        c.gain = 1.0 + static_cast<double>(channel) * 1e-6;
        run.channels.push_back(c);
        ChannelPoint p;
        p.channel = channel;
        p.count = 10;
        p.mean = static_cast<double>(channel);
        p.n_eff = 10.0;
        run.points.push_back(p);
    }
    return run;
}

/// A reference file's text, of a calibration on `calibrated_on` due on `due_on`.
std::string reference_text(const std::string& serial, const std::string& certificate,
                           const std::string& calibrated_on, const std::string& due_on,
                           double volts = 0.0001) {
    return fmt::format(
        R"({{"make": "Fluxon", "model": "FX-46", "serial": "{}", "certificate": "{}",
  "calibrated_on": "{}", "due_on": "{}",
  "accuracy": {{"form": "datasheet", "ranges": [
    {{"range_volts": 10, "percent_of_reading": 0.0024, "percent_of_range": 0.0005}},
    {{"range_volts": 100, "percent_of_reading": 0.0038, "volts": {}, "resolution_volts": 1e-5}}]}}}})",
        serial, certificate, calibrated_on, due_on, volts);
}

class RecordsTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        std::string skip;
        std::string error;
        records_ = testing::TestRecords::make(GetParam(), skip, error);
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
        ASSERT_TRUE(records_) << error;
    }

    static bool postgresql() { return std::string_view(GetParam()) == "PostgreSQL"; }

    /// Makes the database itself refuse a point numbered 999, as a full disk or a lost server
    /// would refuse a write: a trigger on the points.
    void refuse_point_999() {
        auto raw = records_->connect();
        ASSERT_TRUE(raw) << raw.error().text();
        const auto refused = (*raw)->execute(
            postgresql() ? "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                           "IF NEW.point = 999 THEN RAISE EXCEPTION 'point 999 refused'; END IF; "
                           "RETURN NEW; END $$; "
                           "CREATE TRIGGER refuse BEFORE INSERT ON points FOR EACH ROW "
                           "EXECUTE FUNCTION refuse()"
                         : "CREATE TRIGGER refuse BEFORE INSERT ON points WHEN NEW.point = 999 "
                           "BEGIN SELECT RAISE(ABORT, 'point 999 refused'); END");
        ASSERT_TRUE(refused) << refused.error().text();
    }
    const RecordsPlace& place() const { return records_->place(); }

    /// The records opened as `mode` has it, up to `version`; fails the test when they do not
    /// open.
    std::unique_ptr<RecordsStore> open(OpenMode mode = OpenMode::init,
                                       int version = SCHEMA_VERSION) {
        auto store = open_records(place(), mode, version);
        EXPECT_TRUE(store) << store.error().text();
        return store ? std::move(*store) : nullptr;
    }

    std::string open_error(OpenMode mode, int version = SCHEMA_VERSION) {
        auto store = open_records(place(), mode, version);
        return store ? std::string("(opened)") : store.error().text();
    }

    static std::vector<StoredRun> runs(RecordsStore& store, const RunQuery& query = {}) {
        auto found = store.runs(query);
        EXPECT_TRUE(found) << found.error().text();
        return found ? std::move(*found) : std::vector<StoredRun>{};
    }

    std::unique_ptr<testing::TestRecords> records_;
};

TEST_P(RecordsTest, RunReadsBackWholeAndExact) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->engine(), GetParam());
    const StoredRun written = full_run();
    StoredRun sparse;  // an older run: no id, no identities, no channels
    sparse.started = "2020-01-01T00:00:00.000Z";
    sparse.finished = "2020-01-01T00:10:00.000Z";
    sparse.source = "fit";
    sparse.folder = "/old";
    sparse.verdict = "fail";
    ASSERT_EQ(store->add_run(written), true);
    ASSERT_EQ(store->add_run(sparse), true);

    const auto whole = runs(*store, {.with_points = true, .with_document = true});
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(shown_run(whole[0]), shown_run(sparse));
    EXPECT_EQ(shown_run(whole[1]), shown_run(written));
    // A spot check of the rendering itself: the bits of 0.1 and the sign of -0 are in it.
    EXPECT_NE(shown_run(whole[1]).find("0x1.999999999999ap-4"), std::string::npos);
    EXPECT_NE(shown_run(whole[1]).find("-0x0p+0"), std::string::npos);

    // Without asking, neither points nor document; the rest as it was.
    const auto bare = runs(*store);
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_TRUE(bare[1].points.empty());
    EXPECT_EQ(bare[1].document, std::nullopt);
    StoredRun expected = written;
    expected.points.clear();
    expected.document.reset();
    EXPECT_EQ(shown_run(bare[1]), shown_run(expected));
}

TEST_P(RecordsTest, QueriesByDeviceChannelAndStart) {
    auto store = open();
    ASSERT_TRUE(store);
    // Stored out of order; two runs start at the same moment (two benches), kept in the order
    // stored.
    const std::vector<StoredRun> all = {
        run_of("A", "2026-12-02T08:00:00.000Z", {0, 1}),
        run_of("B", "2026-11-30T23:59:59.999Z", {1, 2}),
        run_of("A", "2026-12-01T00:00:00.000Z", {2}),
        run_of("B", "2026-12-01T00:00:00.000Z", {0}),
    };
    for (const auto& run : all) {
        ASSERT_EQ(store->add_run(run), true);
    }
    struct Case {
        const char* what;
        RunQuery query;
        std::vector<std::string> folders;   // the runs found, in order
        std::vector<std::size_t> channels;  // their channels, run after run
    };
    const std::string a1 = "/runs/A/2026-12-01T00:00:00.000Z";
    const std::string a2 = "/runs/A/2026-12-02T08:00:00.000Z";
    const std::string b0 = "/runs/B/2026-11-30T23:59:59.999Z";
    const std::string b1 = "/runs/B/2026-12-01T00:00:00.000Z";
    const std::vector<Case> cases = {
        {"all", {}, {b0, a1, b1, a2}, {1, 2, 2, 0, 0, 1}},
        {"device", {.device_serial = "A"}, {a1, a2}, {2, 0, 1}},
        {"unknown device", {.device_serial = "Z"}, {}, {}},
        {"channel, narrowed", {.channel = 1}, {b0, a2}, {1, 1}},
        {"channel no run has", {.channel = 9}, {}, {}},
        // A bound in the stamps' own form, and one without the fraction of a second: both take
        // the runs of that very moment.
        {"since a stamp", {.since = "2026-12-01T00:00:00.000Z"}, {a1, b1, a2}, {2, 0, 0, 1}},
        {"since to the second", {.since = "2026-12-01T00:00:00Z"}, {a1, b1, a2}, {2, 0, 0, 1}},
        {"since a day", {.since = "2026-12-02"}, {a2}, {0, 1}},
        {"all three", {.device_serial = "B", .channel = 0, .since = "2026-12"}, {b1}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunQuery query = c.query;
        query.with_points = true;
        const auto found = runs(*store, query);
        std::vector<std::string> folders;
        std::vector<std::size_t> channels;
        std::vector<std::size_t> point_channels;
        for (const auto& run : found) {
            folders.push_back(run.folder);
            for (const auto& channel : run.channels) {
                channels.push_back(channel.channel);
            }
            for (const auto& point : run.points) {
                point_channels.push_back(point.channel);
            }
        }
        EXPECT_EQ(folders, c.folders);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(point_channels, c.channels);  // the points narrowed as the channels are
    }
}

TEST_P(RecordsTest, TheSameRunTwiceAddsNothing) {
    auto store = open();
    ASSERT_TRUE(store);
    StoredRun run = run_of("A", "2026-12-01T10:00:00.000Z", {0});
    run.sequence = 4;
    ASSERT_EQ(store->add_run(run), true);

    // The same id in another folder (a copied run), with a higher sequence: not added, and the
    // device's sequence is not raised by it.
    StoredRun copied = run;
    copied.folder = "/elsewhere";
    copied.sequence = 40;
    EXPECT_EQ(store->add_run(copied), false);

    // Runs of a kmvcal before run ids: found by folder and start.
    StoredRun old = run_of("A", "2025-01-01T10:00:00.000Z", {0, 1});
    old.run_id.clear();
    ASSERT_EQ(store->add_run(old), true);
    EXPECT_EQ(store->add_run(old), false);
    StoredRun later = old;  // the same folder, measured again
    later.started = "2025-01-02T10:00:00.000Z";
    EXPECT_EQ(store->add_run(later), true);
    // An id given to a run stored without one is a new run only if its folder and start differ.
    StoredRun named = old;
    named.run_id = "11111111111111111111111111111111";
    EXPECT_EQ(store->add_run(named), false);

    const auto found = runs(*store, {.with_points = true});
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].channels.size(), 2u);  // the duplicate's channels were not added
    EXPECT_EQ(found[0].points.size(), 2u);
    EXPECT_EQ(found[2].folder, run.folder);
    auto devices = store->devices();
    ASSERT_TRUE(devices) << devices.error().text();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().last_sequence, 4u);
    EXPECT_EQ(store->reserve_sequence("A"), 5u);
}

// A run whose last row fails to store leaves nothing behind: not the run, not its first points,
// not its device.
TEST_P(RecordsTest, ARunIsStoredWholeOrNotAtAll) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_NO_FATAL_FAILURE(refuse_point_999());
    StoredRun run = run_of("NEW", "2026-12-01T10:00:00.000Z", {0});
    run.sequence = 5;
    run.points.resize(1200, run.points.front());  // the last of three INSERTs fails
    run.points.back().point = 999;
    const auto failed = store->add_run(run);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("cannot store the run in the records at " +
                                                  store->where() + ": "))
        << failed.error().text();
    EXPECT_NE(failed.error().text().find("point 999 refused"), std::string::npos)
        << failed.error().text();
    EXPECT_TRUE(runs(*store).empty());
    auto devices = store->devices();
    ASSERT_TRUE(devices) << devices.error().text();
    EXPECT_TRUE(devices->empty());

    // The store goes on: the run without the refused point is new, and whole.
    run.points.pop_back();
    EXPECT_EQ(store->add_run(run), true);
    const auto found = runs(*store, {.with_points = true});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].points.size(), 1199u);
    EXPECT_EQ(store->reserve_sequence("NEW"), 6u);
}

// Runs stored together (an import's batch) are counted, the ones there already passed over, and
// a batch with a run the database refuses stores none of its runs.
TEST_P(RecordsTest, ABatchOfRunsIsStoredTogether) {
    auto store = open();
    ASSERT_TRUE(store);
    const StoredRun first = run_of("A", "2026-12-01T10:00:00.000Z", {0});
    ASSERT_EQ(store->add_run(first), true);
    const std::vector<StoredRun> batch = {first, run_of("A", "2026-12-02T10:00:00.000Z", {0, 1}),
                                          run_of("B", "2026-12-03T10:00:00.000Z", {2})};
    EXPECT_EQ(store->add_runs(batch), 2u);
    EXPECT_EQ(store->add_runs(batch), 0u);
    ASSERT_EQ(runs(*store).size(), 3u);
    ASSERT_NO_FATAL_FAILURE(refuse_point_999());
    StoredRun spoilt = run_of("C", "2026-12-05T10:00:00.000Z", {0});
    spoilt.points.back().point = 999;
    const std::vector<StoredRun> with_a_refused_run = {run_of("C", "2026-12-04T10:00:00.000Z", {0}),
                                                       spoilt};
    EXPECT_FALSE(store->add_runs(with_a_refused_run));
    EXPECT_EQ(runs(*store).size(), 3u) << "the batch's good run went back with it";
}

TEST_P(RecordsTest, SequencesCountPerDeviceAndFollowStoredRuns) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->reserve_sequence("A"), 1u);
    EXPECT_EQ(store->reserve_sequence("A"), 2u);
    EXPECT_EQ(store->reserve_sequence("B"), 1u);
    // A run imported with its own sequence raises the device's; a lower one does not lower it.
    StoredRun imported = run_of("A", "2026-01-01T00:00:00.000Z", {0});
    imported.sequence = 7;
    ASSERT_EQ(store->add_run(imported), true);
    EXPECT_EQ(store->reserve_sequence("A"), 8u);
    StoredRun lower = run_of("A", "2026-01-02T00:00:00.000Z", {0});
    lower.sequence = 3;
    ASSERT_EQ(store->add_run(lower), true);
    EXPECT_EQ(store->reserve_sequence("A"), 9u);
    // A device first known by a numbered run.
    StoredRun first = run_of("C", "2026-01-03T00:00:00.000Z", {0});
    first.sequence = 12;
    ASSERT_EQ(store->add_run(first), true);
    EXPECT_EQ(store->reserve_sequence("C"), 13u);
}

TEST_P(RecordsTest, DevicesIntervalsAndLastCalibration) {
    auto store = open();
    ASSERT_TRUE(store);
    StoredRun first = run_of("B", "2026-03-01T08:00:00.000Z", {0});
    first.device_model = "KMV-4";
    StoredRun second = run_of("B", "2026-06-01T08:00:00.000Z", {0});
    second.device_model = "KMV-8";  // a later run names the model anew
    StoredRun refit = run_of("B", "2026-09-01T08:00:00.000Z", {0}, "fit");
    refit.device_model.reset();  // a refit without the table keeps the model known
    StoredRun only_refit = run_of("A", "2026-05-01T08:00:00.000Z", {0}, "fit");
    for (const auto* run : {&first, &second, &refit, &only_refit}) {
        ASSERT_EQ(store->add_run(*run), true);
    }
    ASSERT_TRUE(store->set_interval("C", 6));
    ASSERT_TRUE(store->set_interval("B", 24));
    ASSERT_TRUE(store->set_interval("B", 120));
    ASSERT_TRUE(store->set_interval("A", 1));
    for (const int wrong : {0, -12, 121}) {
        const auto refused = store->set_interval("B", wrong);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().text().find(fmt::format("not {}", wrong)), std::string::npos)
            << refused.error().text();
    }
    EXPECT_EQ(store->reserve_sequence("D"), 1u);

    auto devices = store->devices();
    ASSERT_TRUE(devices) << devices.error().text();
    struct Row {
        std::string serial;
        std::optional<std::string> model;
        int interval;
        std::optional<std::string> last;
        std::uint32_t sequence;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows;
    for (const auto& d : *devices) {
        rows.push_back({d.serial, d.model, d.interval_months, d.last_calibrated, d.last_sequence});
    }
    const std::vector<Row> expected = {
        {"A", std::nullopt, 1, std::nullopt, 0},  // a refit is not a calibration
        {"B", "KMV-8", 120, "2026-06-01T23:59:59.999Z", 0},
        {"C", std::nullopt, 6, std::nullopt, 0},
        {"D", std::nullopt, DEFAULT_INTERVAL_MONTHS, std::nullopt, 1},
    };
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].serial);
        EXPECT_EQ(rows[i], expected[i]);
    }
}

TEST_P(RecordsTest, ReferenceRegister) {
    auto store = open();
    ASSERT_TRUE(store);
    const auto add = [&](const std::string& text, const std::string& file) {
        auto reference = parse_reference_file(text, file);
        EXPECT_TRUE(reference) << reference.error().text();
        auto added = store->add_reference(*reference, text);
        EXPECT_TRUE(added) << added.error().text();
        return added.value_or(false);
    };
    auto none = store->reference("3456789");
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, std::nullopt);

    const std::string first = reference_text("3456789", "C-2025-03", "2025-01-10", "2026-01-09");
    EXPECT_TRUE(add(first, "/etc/kmv/dmm-2025.json"));
    EXPECT_FALSE(add(first, "/etc/kmv/dmm-2025.json"));  // unchanged
    // Its next calibration, and a corrected file of it (another bound of the 100 V range).
    EXPECT_TRUE(add(reference_text("3456789", "C-2026-17", "2026-01-15", "2027-01-14", 0.0003),
                    "/etc/kmv/dmm.json"));
    const std::string corrected =
        reference_text("3456789", "C-2026-17", "2026-01-15", "2027-01-14", 0.0002);
    EXPECT_TRUE(add(corrected, "/etc/kmv/dmm.json"));
    // Another instrument, due earlier.
    EXPECT_TRUE(add(reference_text("77", "X-1", "2026-02-01", "2026-08-01"), "/etc/kmv/77.json"));

    auto latest = store->reference("3456789");
    ASSERT_TRUE(latest) << latest.error().text();
    ASSERT_TRUE(latest->has_value());
    const ReferenceInstrument& dmm = (*latest)->instrument;
    EXPECT_EQ(dmm.file, "/etc/kmv/dmm.json");
    EXPECT_EQ(dmm.certificate, "C-2026-17");
    EXPECT_EQ(dmm.make, "Fluxon");
    EXPECT_EQ(dmm.calibrated_on, "2026-01-15");
    EXPECT_EQ(dmm.due_on, "2027-01-14");
    ASSERT_EQ(dmm.accuracy.ranges.size(), 2u);  // the accuracy whole, as corrected
    EXPECT_EQ(dmm.accuracy.ranges[0].percent_of_range, 0.0005);
    EXPECT_EQ(dmm.accuracy.ranges[1].volts, 0.0002);
    EXPECT_EQ(dmm.accuracy.ranges[1].resolution_volts, 1e-5);
    EXPECT_EQ((*latest)->added.size(), std::string("2026-12-23T21:55:04.123Z").size());

    auto listed = store->references();
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> order;
    for (const auto& r : *listed) {
        order.push_back(r.instrument.serial + " " + r.instrument.certificate);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"77 X-1", "3456789 C-2026-17"}));
}

// A store of version 1 with a run is refused until init migrates it; the run is kept, and what
// version 2 added works after. Init again changes nothing.
TEST_P(RecordsTest, InitMigratesAnOlderSchema) {
    StoredRun old = run_of("A", "2025-05-05T05:05:05.005Z", {0, 1});
    old.sequence = 3;
    {
        auto v1 = open(OpenMode::init, 1);
        ASSERT_TRUE(v1);
        ASSERT_EQ(v1->add_run(old), true);
        const auto refused = v1->references();
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().text().find("kmvcal records init"), std::string::npos);
    }
    const std::string error = open_error(OpenMode::use);
    EXPECT_NE(error.find("schema version 1"), std::string::npos) << error;
    EXPECT_NE(error.find("kmvcal records init"), std::string::npos) << error;

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto store = open(OpenMode::init);
        ASSERT_TRUE(store);
        const auto found = runs(*store, {.with_points = true, .with_document = true});
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(shown_run(found[0]), shown_run(old));
    }
    auto store = open(OpenMode::use);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->add_run(full_run()), true);
    const auto found = runs(*store, {.with_document = true});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].document, full_run().document);
    EXPECT_EQ(found[1].refit_of, full_run().refit_of);
    const std::string text = reference_text("9", "K", "2026-01-01", "2027-01-01");
    auto reference = parse_reference_file(text, "/r.json");
    ASSERT_TRUE(reference);
    EXPECT_EQ(store->add_reference(*reference, text), true);
    EXPECT_EQ(store->reserve_sequence("A"), 4u);
}

TEST_P(RecordsTest, SchemaOfANewerKmvcalIsRefused) {
    ASSERT_TRUE(open(OpenMode::init));
    {
        auto raw = records_->connect();
        ASSERT_TRUE(raw) << raw.error().text();
        ASSERT_TRUE((*raw)->execute("UPDATE schema_version SET version = 99"));
    }
    for (const OpenMode mode : {OpenMode::use, OpenMode::init}) {
        const std::string error = open_error(mode);
        EXPECT_NE(error.find("schema version 99, made by a newer kmvcal"), std::string::npos)
            << error;
        EXPECT_NE(error.find(shown(place())), std::string::npos) << error;
    }
}

// In use, a new SQLite file is made with the schema; a PostgreSQL database is only given one by
// kmvcal records init.
TEST_P(RecordsTest, UseOfRecordsWithoutASchema) {
    if (postgresql()) {
        const std::string error = open_error(OpenMode::use);
        EXPECT_NE(error.find("no schema yet: kmvcal records init makes it"), std::string::npos)
            << error;
        EXPECT_EQ(error.find("PASSWORD"), std::string::npos);
        ASSERT_TRUE(open(OpenMode::init));
    }
    auto store = open(OpenMode::use);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->add_run(full_run()), true);
    EXPECT_EQ(runs(*store).size(), 1u);
}

// Sixteen writers at once, each with its own connection: every one's sequence is its own and
// every run is stored whole.
TEST_P(RecordsTest, ManyWritersAtOnce) {
    ASSERT_TRUE(open(OpenMode::init));
    constexpr std::size_t WRITERS = 16;
    constexpr std::size_t POINTS = 700;  // more than one INSERT's rows
    struct Outcome {
        std::string error{};
        std::uint32_t sequence = 0;
    };
    std::vector<Outcome> outcomes(WRITERS);
    {
        std::vector<std::jthread> writers;
        for (std::size_t w = 0; w < WRITERS; ++w) {
            writers.emplace_back([&, w] {
                Outcome& outcome = outcomes[w];
                auto store = open_records(place(), OpenMode::use);
                if (!store) {
                    outcome.error = store.error().text();
                    return;
                }
                auto sequence = (*store)->reserve_sequence("SN-1");
                if (!sequence) {
                    outcome.error = sequence.error().text();
                    return;
                }
                outcome.sequence = *sequence;
                StoredRun run = run_of("SN-1", fmt::format("2026-12-24T10:00:{:02}.000Z", w), {0});
                run.sequence = *sequence;
                run.points.resize(POINTS, run.points.front());
                for (std::size_t i = 0; i < POINTS; ++i) {
                    run.points[i].point = i;
                    run.points[i].mean = static_cast<double>(w) + static_cast<double>(i) * 1e-3;
                }
                auto added = (*store)->add_run(run);
                if (!added || !*added) {
                    outcome.error = added ? "not added" : added.error().text();
                }
            });
        }
    }
    std::set<std::uint32_t> sequences;
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.error, "");
        sequences.insert(outcome.sequence);
    }
    EXPECT_EQ(sequences.size(), WRITERS);
    EXPECT_EQ(*sequences.begin(), 1u);
    EXPECT_EQ(*sequences.rbegin(), WRITERS);

    auto store = open(OpenMode::use);
    ASSERT_TRUE(store);
    const auto found = runs(*store, {.with_points = true});
    ASSERT_EQ(found.size(), WRITERS);
    for (std::size_t w = 0; w < WRITERS; ++w) {
        SCOPED_TRACE(w);
        ASSERT_EQ(found[w].points.size(), POINTS);
        ASSERT_EQ(found[w].channels.size(), 1u);
        EXPECT_EQ(found[w].points.back().point, POINTS - 1);
        EXPECT_EQ(found[w].points.back().mean,
                  static_cast<double>(w) + static_cast<double>(POINTS - 1) * 1e-3);
        EXPECT_EQ(found[w].sequence, outcomes[w].sequence);
    }
    EXPECT_EQ((*store).reserve_sequence("SN-1"), WRITERS + 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, RecordsTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& engine) { return std::string(engine.param); });

}  // namespace
}  // namespace kmvcal::records_test
