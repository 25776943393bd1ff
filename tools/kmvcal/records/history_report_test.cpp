/*
 * Pins what the history, export, reference and device reports print, from records built in memory.
 * Small builders make channels and put them into runs, and lab_runs and full_run combine these
 * into the histories that the table, JSON and CSV tests share, picking single runs by their index.
 * JSON is mostly checked by parsing it back, tables and CSV mostly as whole strings, so a change
 * of a column's width, order or wording shows up here. Reports whose states depend on the day get
 * it as a fixed argument, and the device tests that turn time stamps into dates fix the time zone
 * as well.
 */
#include "tools/kmvcal/records/history_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "testing/time_zone.h"

namespace kmvcal::history_report_test {
namespace {

using nlohmann::json;

/// A fitted channel of a stored run: its gain error and offset with their U when given.
StoredChannel fitted(std::size_t index, double gain_error_ppm, std::optional<double> gain_u,
                     double offset, std::optional<double> offset_u, double nonlinearity,
                     double noise, std::string verdict) {
    // Members not set here keep the defaults of StoredChannel, so gain_se, offset_se, scatter and
    // the hysteresis members stay without a value and come out as null in JSON and as empty fields
    // in CSV.
    StoredChannel c;
    c.channel = index;
    c.verdict = std::move(verdict);
    // Derived from the verdict, so the two cannot disagree: "pass" and "conditional_pass" give
    // true, everything else gives false. An empty verdict gives false too, so a caller who wants a
    // passing channel without a verdict has to set pass afterwards.
    c.pass = c.verdict == "pass" || c.verdict == "conditional_pass";
    // 120 ppm gives about 1.00012, but the sum is rounded and may differ in its last bits from the
    // literal 1.00012. A test that compares the printed gain therefore sets the gain itself.
    c.gain = 1.0 + gain_error_ppm * 1e-6;
    c.offset = offset;
    c.gain_error_ppm = gain_error_ppm;
    c.gain_error_u_ppm = gain_u;
    c.offset_u = offset_u;
    c.nonlinearity = nonlinearity;
    c.noise = noise;
    return c;
}

// Builds a run that finishes when it starts and whose pass follows from its verdict by the rule
// fitted uses for a channel. Members without a parameter here, such as run_id, operator_name,
// points and document, keep their defaults, and tests that need them set them on the result.
StoredRun run_of(std::string started, std::string source, std::optional<std::string> serial,
                 std::optional<std::string> certificate, std::string folder,
                 std::vector<StoredChannel> channels, std::string verdict) {
    StoredRun run;
    run.started = std::move(started);
    // Copied from the member, not from the parameter, which the line before has moved from.
    run.finished = run.started;
    run.source = std::move(source);
    run.device_serial = std::move(serial);
    // The model goes with the serial: a run without a serial has no model either, which is how the
    // runs from before device serials come to show null for both in JSON and empty fields in CSV.
    if (run.device_serial) {
        run.device_model = "KMV-8";
    }
    run.certificate = std::move(certificate);
    run.folder = std::move(folder);
    run.channels = std::move(channels);
    run.verdict = std::move(verdict);
    run.pass = run.verdict == "pass" || run.verdict == "conditional_pass";
    return run;
}

// The serials of the two devices in the fixture. Their runs are interleaved in lab_runs, so a
// drift that compared neighbouring runs without regard to the device would give other numbers.
const std::string A = "KMV-1001";
const std::string B = "KMV-2002";

/// Two devices calibrated over two months, two runs of a kmvcal before device serials and U
/// (one with its channel's verdict not kept), a refit of one of A's sweeps that must not count
/// as a calibration, and a channel of B that could not be fitted.
std::vector<StoredRun> lab_runs() {
    // Runs stand in the order of their start, oldest first, and the expected table lists them in
    // the same order. Tests take runs by index (0 for one without a serial, 1 for A's first sweep,
    // 2 for B's first, 4 for the refit), so a run put in between moves these indices and changes
    // what those tests check.
    std::vector<StoredRun> runs;
    runs.push_back(run_of("2026-10-01T08:00:00.000Z", "sweep", {}, {}, "/lab/runs/1",
                          {fitted(0, 120.0, {}, 1.5, {}, 0.4, 0.7, "")}, "pass"));
    // The empty verdict made fitted set pass to false. With true, the channel stands for one that
    // passed but whose verdict was not kept: the table still expects PASS in its row, while JSON
    // expects null and CSV an empty field for the channel's verdict.
    runs.back().channels[0].pass = true;
    runs.push_back(run_of("2026-11-02T09:15:30.250Z", "sweep", A, "KMV8-1001-0001", "/lab/runs/2",
                          {fitted(0, 100.0, 12.5, 2.25, 0.5, 0.5, 0.75, "pass"),
                           fitted(1, -250.0, 12.5, -1.0, 0.5, 1.25, 0.5, "conditional_pass")},
                          "conditional_pass"));
    runs.push_back(run_of("2026-11-20T10:00:00.000Z", "sweep", B, "KMV8-2002-0001", "/lab/runs/3",
                          {fitted(0, 5000.0, 20.0, 10.0, 1.0, 2.0, 1.0, "conditional_fail")},
                          "conditional_fail"));
    runs.push_back(run_of("2026-12-01T09:00:00.000Z", "sweep", A, "KMV8-1001-0002", "/lab/runs/4",
                          {fitted(0, 137.5, 12.5, 1.75, 0.5, 0.5, 0.75, "pass"),
                           fitted(1, -100.0, 12.5, -0.5, 0.5, 1.0, 0.5, "pass")},
                          "pass"));
    // The source "fit" is printed as "refit" in the table. The 900 ppm and 9.0 counts lie far from
    // A's sweeps at 100 to 145 ppm, so a refit that slipped into the drift would change the
    // expected numbers plainly.
    runs.push_back(run_of("2026-12-02T14:00:00.000Z", "fit", A, "KMV8-1001-0003", "/lab/runs/5",
                          {fitted(0, 900.0, 12.5, 9.0, 0.5, 0.5, 0.75, "fail")}, "fail"));
    // A second sweep without a serial. Together with the first run it gives the device "-" two
    // sweeps, the least that a drift needs.
    runs.push_back(run_of("2026-12-10T08:00:00.000Z", "sweep", {}, {}, "/lab/runs/6",
                          {fitted(0, 150.0, {}, 1.25, {}, 0.4, 0.7, "fail")}, "fail"));
    // Just the channel number and the verdict are set. The table shows "-" for each of its numbers
    // but still prints its verdict, and as no sweep gives this channel a gain error, no drift rows
    // for B's channel 1 are expected.
    StoredChannel unfitted;
    unfitted.channel = 1;
    unfitted.verdict = "fail";
    runs.push_back(run_of("2026-12-15T10:00:00.000Z", "sweep", B, "KMV8-2002-0002", "/lab/runs/7",
                          {fitted(0, 5300.0, 20.0, 10.5, 1.0, 2.0, 1.0, "pass"), unfitted},
                          "fail"));
    runs.push_back(run_of("2026-12-20T09:00:00.000Z", "sweep", A, "KMV8-1001-0004", "/lab/runs/8",
                          {fitted(0, 145.0, 12.5, 1.5, 0.5, 0.5, 0.75, "pass")}, "pass"));
    return runs;
}

// The runs of two devices and of a kmvcal before device serials: the drift follows each
// device's channels on their own (B's large gain error never enters A's drift), the runs
// without a serial as one device "-", and leaves out the refit of A's second sweep (with it,
// A's channel 0 would end at +800 ppm) and B's channel 1 that no sweep fitted.
//   "-"  ch 0: 120.0 -> 150.0 ppm = +30.0, 1.50 -> 1.25 counts = -0.25
//   A    ch 0: 100.0, 137.5, 145.0: first to last +45.0 and -0.75, previous to last +7.5, -0.25
//   A    ch 1: -250.0 -> -100.0 = +150.0, -1.00 -> -0.50 = +0.50
//   B    ch 0: 5000.0 -> 5300.0 = +300.0, 10.00 -> 10.50 = +0.50
TEST(HistoryTextTest, RunsAndEachDevicesDrift) {
    const std::vector<StoredRun> runs = lab_runs();
    // The widths count characters, not bytes: "100.0 ± 12.5" is 12 characters but 13 bytes in
    // UTF-8, and gets two spaces of padding to fill the 14 of "gain error ppm". Numbers are
    // aligned to the right, so a value without its U ends where the others' U ends. Starts lose
    // their fraction of a second. In the drift, "since" is the start of the earlier run compared,
    // and "sweeps" counts those from there to the last: 3 for A's channel 0 from first to last, 2
    // from the previous one.
    EXPECT_EQ(history_text(runs, "no runs"),
              "started               source  device    certificate     channel  gain error ppm  "
              "offset counts  nonlinearity  noise  verdict           folder\n"
              "2026-10-01T08:00:00Z  sweep   -         -                     0           120.0     "
              "      1.50          0.40   0.70  PASS              /lab/runs/1\n"
              "2026-11-02T09:15:30Z  sweep   KMV-1001  KMV8-1001-0001        0    100.0 ± 12.5    "
              "2.25 ± 0.50          0.50   0.75  PASS              /lab/runs/2\n"
              "2026-11-02T09:15:30Z  sweep   KMV-1001  KMV8-1001-0001        1   -250.0 ± 12.5   "
              "-1.00 ± 0.50          1.25   0.50  CONDITIONAL PASS  /lab/runs/2\n"
              "2026-11-20T10:00:00Z  sweep   KMV-2002  KMV8-2002-0001        0   5000.0 ± 20.0   "
              "10.00 ± 1.00          2.00   1.00  CONDITIONAL FAIL  /lab/runs/3\n"
              "2026-12-01T09:00:00Z  sweep   KMV-1001  KMV8-1001-0002        0    137.5 ± 12.5    "
              "1.75 ± 0.50          0.50   0.75  PASS              /lab/runs/4\n"
              "2026-12-01T09:00:00Z  sweep   KMV-1001  KMV8-1001-0002        1   -100.0 ± 12.5   "
              "-0.50 ± 0.50          1.00   0.50  PASS              /lab/runs/4\n"
              "2026-12-02T14:00:00Z  refit   KMV-1001  KMV8-1001-0003        0    900.0 ± 12.5    "
              "9.00 ± 0.50          0.50   0.75  FAIL              /lab/runs/5\n"
              "2026-12-10T08:00:00Z  sweep   -         -                     0           150.0     "
              "      1.25          0.40   0.70  FAIL              /lab/runs/6\n"
              "2026-12-15T10:00:00Z  sweep   KMV-2002  KMV8-2002-0002        0   5300.0 ± 20.0   "
              "10.50 ± 1.00          2.00   1.00  PASS              /lab/runs/7\n"
              "2026-12-15T10:00:00Z  sweep   KMV-2002  KMV8-2002-0002        1               -     "
              "         -             -      -  FAIL              /lab/runs/7\n"
              "2026-12-20T09:00:00Z  sweep   KMV-1001  KMV8-1001-0004        0    145.0 ± 12.5    "
              "1.50 ± 0.50          0.50   0.75  PASS              /lab/runs/8\n"
              "\n"
              "drift of each device's channels to their last sweep (refits left out)\n"
              "device    channel  drift             sweeps  gain error ppm  offset counts  since\n"
              "-               0  first to last          2           +30.0          -0.25  "
              "2026-10-01T08:00:00Z\n"
              "-               0  previous to last       2           +30.0          -0.25  "
              "2026-10-01T08:00:00Z\n"
              "KMV-1001        0  first to last          3           +45.0          -0.75  "
              "2026-11-02T09:15:30Z\n"
              "KMV-1001        0  previous to last       2            +7.5          -0.25  "
              "2026-12-01T09:00:00Z\n"
              "KMV-1001        1  first to last          2          +150.0          +0.50  "
              "2026-11-02T09:15:30Z\n"
              "KMV-1001        1  previous to last       2          +150.0          +0.50  "
              "2026-11-02T09:15:30Z\n"
              "KMV-2002        0  first to last          2          +300.0          +0.50  "
              "2026-11-20T10:00:00Z\n"
              "KMV-2002        0  previous to last       2          +300.0          +0.50  "
              "2026-11-20T10:00:00Z\n");
}

// Histories too short for a drift. A channel with a single sweep has nothing to be compared with,
// and when that holds for every channel the blank line, the title and the header of the drift
// table are left out as well.
TEST(HistoryTextTest, ShortHistories) {
    struct Case {
        std::string name;
        std::vector<StoredRun> runs;
        std::string text;
    };
    const std::vector<StoredRun> all = lab_runs();
    // A's first sweep with both channels and A's later refit of channel 0. Were the refit counted,
    // channel 0 would have two runs and the drift table would appear.
    std::vector<StoredRun> refit_after_one_sweep = {all[1], all[4]};
    // Without channels the run still gets a row, with "-" for the channel and its numbers, and the
    // FAIL in it is the run's own verdict. Its start has no fraction to cut off and must come out
    // unchanged.
    std::vector<StoredRun> without_channels = {
        run_of("2026-12-01T09:00:00Z", "sweep", A, {}, "/lab/runs/x", {}, "fail")};
    // The certificate column is as wide as its longest cell or its header: 14 characters for
    // "KMV8-1001-0001", but 11 for the word "certificate" when the one run has none. The same goes
    // for the verdict column, so the two tables are laid out differently.
    const std::vector<Case> cases = {
        {"none: the note alone, ending its line", {}, "no runs in the records\n"},
        {"one sweep and its refit: no drift", refit_after_one_sweep,
         "started               source  device    certificate     channel  gain error ppm  "
         "offset counts  nonlinearity  noise  verdict           folder\n"
         "2026-11-02T09:15:30Z  sweep   KMV-1001  KMV8-1001-0001        0    100.0 \u00B1 12.5    "
         "2.25 \u00B1 0.50          0.50   0.75  PASS              /lab/runs/2\n"
         "2026-11-02T09:15:30Z  sweep   KMV-1001  KMV8-1001-0001        1   -250.0 \u00B1 12.5   "
         "-1.00 \u00B1 0.50          1.25   0.50  CONDITIONAL PASS  /lab/runs/2\n"
         "2026-12-02T14:00:00Z  refit   KMV-1001  KMV8-1001-0003        0    900.0 \u00B1 12.5    "
         "9.00 \u00B1 0.50          0.50   0.75  FAIL              /lab/runs/5\n"},
        {"a run without channels, its start without a fraction", without_channels,
         "started               source  device    certificate  channel  gain error ppm  "
         "offset counts  nonlinearity  noise  verdict  folder\n"
         "2026-12-01T09:00:00Z  sweep   KMV-1001  -                  -               -  "
         "            -             -      -  FAIL     /lab/runs/x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(history_text(c.runs, "no runs in the records"), c.text);
    }
    // A note that already ends its line gets no second line end; the first case above passes one
    // without and expects it added.
    EXPECT_EQ(history_text({}, "no runs\n"), "no runs\n");
}

// Records written by another program, or a folder named to attack the terminal, may carry
// escape sequences in every text: the table shows them escaped in the runs and in the drift,
// and holds no control character but its line ends.
TEST(HistoryTextTest, TextsOfTheRecordsAreShownEscaped) {
    // Both runs carry this serial, so they count as one device and the drift table has rows in
    // which the escaping can be checked too.
    const std::string serial = "\x1b[31mKMV";
    // The certificate's literal is split because a hex escape takes in all hex digits that follow:
    // written in one piece, \x9B1 would be read as one escape. The bytes C2 9B are the UTF-8 form
    // of U+009B, a control character above the ASCII range. The second folder has a lone byte FF,
    // which is not UTF-8, and is expected as 0xFF rather than as a code point.
    std::vector<StoredRun> runs = {
        run_of("\x1b]0;PWNED\x07", "\x1b[0m", serial,
               "C\xC2\x9B"
               "1m",
               "runs/\x1b[2Jx", {fitted(0, 1.0, {}, 0.5, {}, 0.1, 0.2, "pass")}, "pass"),
        run_of("2026-12-02T09:00:00.000Z", "sweep", serial, "C2", "b\xff\r",
               {fitted(0, 2.0, {}, 0.5, {}, 0.1, 0.2, "pass")}, "pass"),
    };
    runs[0].source = "sweep";  // so that both count in the drift
    const std::string shown = history_text(runs, "");
    // The last text is the end of a drift row: the offset goes from 0.5 to 0.5 counts, so +0.00,
    // followed by the start of the first run. It shows that the "since" column is escaped like the
    // table of runs.
    for (const char* expected :
         {"U+001B]0;PWNEDU+0007", "U+001B[31mKMV", "CU+009B1m", "runs/U+001B[2Jx", "b0xFFU+000D",
          "+0.00  U+001B]0;PWNEDU+0007\n"}) {
        EXPECT_NE(shown.find(expected), std::string::npos) << expected << "\n" << shown;
    }
    for (const char c : shown) {
        // The cast matters where char is signed: a byte from 0x80 up would be negative there and
        // fail the comparison, although the bytes of a printable UTF-8 character are allowed.
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
    }
    // The loop above lets every byte from 0x80 up pass, so the raw form of U+009B and the lone
    // byte FF have to be looked for on their own.
    EXPECT_EQ(shown.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(shown.find('\xff'), std::string::npos);
    // A source that is neither "sweep" nor "fit" is shown as it stands, but escaped. The two
    // spaces on each side make sure that the text found is the whole cell.
    runs[1].source = "\x1b[0m";
    EXPECT_NE(history_text(runs, "").find("  U+001B[0m  "), std::string::npos);
}

/// The fixture's second run with every member of the records set.
StoredRun full_run() {
    // A copy, so the members set below do not reach the other tests; every call of lab_runs builds
    // the list anew.
    StoredRun run = lab_runs()[1];
    run.run_id = "0123456789abcdef0123456789abcdef";
    run.finished = "2026-11-02T09:40:00.000Z";
    run.decision_rule = "guarded";
    run.firmware = 258;
    run.sequence = 1;
    run.operator_name = "J. Weber";
    run.reference_serial = "3456789";
    run.reference_certificate = "C-2026-17";
    run.reference_due_on = "2027-01-14";
    run.as_found_certificate = "KMV8-1001-0000";
    run.recalculated_from = "/lab/runs/0";
    run.refit_of = "fedcba9876543210fedcba9876543210";
    run.program_version = "1.4.0";
    run.bench = "bench-3";
    // Channel 0 gets a value for each optional number, while channel 1 keeps its standard errors,
    // scatter, nonlinearity_u and hysteresis unset. One run thus shows both the numbers and the
    // nulls or empty fields in their place.
    StoredChannel& c = run.channels[0];
    // Replaces the gain that fitted worked out by the literal that the JSON and CSV tests expect,
    // so that no rounding of 1.0 + 100.0 * 1e-6 can show in the output. Channel 1's gain is
    // replaced below for the same reason.
    c.gain = 1.0001;
    c.gain_se = 2.5e-6;
    c.offset_se = 0.25;
    c.nonlinearity_u = 0.25;
    c.scatter = 1.5;
    c.hysteresis_counts = 0.125;
    c.hysteresis_u = 0.0625;
    c.hysteresis_set_point = -16384.0;
    run.channels[1].gain = 0.99975;
    return run;
}

// Every member of a run in its order, with its value; what a run does not have is null, not
// left out, so that a reader finds every member in every run.
TEST(HistoryJsonTest, EveryMemberOfARun) {
    // The two extremes: a run with all its members and one that has little more than its times,
    // folder and verdict.
    const std::vector<StoredRun> runs = {full_run(), lab_runs()[0]};
    const std::string text = history_json(runs);
    ASSERT_TRUE(text.ends_with("}\n"));
    EXPECT_NE(text.find("\n  \"runs\": [\n"), std::string::npos) << "indented by two";
    const json parsed = json::parse(text);
    ASSERT_EQ(parsed.size(), 1u);
    ASSERT_EQ(parsed.at("runs").size(), 2u);
    const json& full = parsed["runs"][0];
    // nlohmann::json keeps an object's members sorted by key, so the order they were written in is
    // lost in parsed. The same text is parsed a second time as ordered_json, which keeps it.
    const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : in_order["runs"][0].items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "started", "finished", "source", "folder",
                                              "pass", "verdict", "decision_rule", "device",
                                              "certificate", "sequence", "operator", "reference",
                                              "as_found", "recalculated_from", "refit_of",
                                              "program_version", "bench", "channels"}));
    // Comparing json objects ignores the order of their members, which the list of keys above
    // covers. An extra or a missing member does make them unequal, so a new member of a run has to
    // be added in both places.
    EXPECT_EQ(full, json::parse(R"({
      "run_id": "0123456789abcdef0123456789abcdef",
      "started": "2026-11-02T09:15:30.250Z", "finished": "2026-11-02T09:40:00.000Z",
      "source": "sweep", "folder": "/lab/runs/2", "pass": true, "verdict": "conditional_pass",
      "decision_rule": "guarded",
      "device": {"model": "KMV-8", "firmware": 258, "serial": "KMV-1001"},
      "certificate": "KMV8-1001-0001", "sequence": 1, "operator": "J. Weber",
      "reference": {"serial": "3456789", "certificate": "C-2026-17", "due_on": "2027-01-14"},
      "as_found": "KMV8-1001-0000", "recalculated_from": "/lab/runs/0",
      "refit_of": "fedcba9876543210fedcba9876543210", "program_version": "1.4.0",
      "bench": "bench-3",
      "channels": [
        {"channel": 0, "pass": true, "verdict": "pass", "gain": 1.0001, "gain_se": 2.5e-6,
         "offset": 2.25, "offset_se": 0.25, "gain_error_ppm": 100.0, "nonlinearity": 0.5,
         "noise": 0.75, "scatter": 1.5, "gain_error_u_ppm": 12.5, "offset_u": 0.5,
         "nonlinearity_u": 0.25, "hysteresis_counts": 0.125, "hysteresis_u": 0.0625,
         "hysteresis_set_point": -16384.0},
        {"channel": 1, "pass": true, "verdict": "conditional_pass", "gain": 0.99975,
         "gain_se": null, "offset": -1.0, "offset_se": null, "gain_error_ppm": -250.0,
         "nonlinearity": 1.25, "noise": 0.5, "scatter": null, "gain_error_u_ppm": 12.5,
         "offset_u": 0.5, "nonlinearity_u": null, "hysteresis_counts": null,
         "hysteresis_u": null, "hysteresis_set_point": null}
      ]})"));
    const json& old = parsed["runs"][1];
    EXPECT_EQ(old["run_id"], nullptr);
    // The device stays an object with three nulls, whereas a missing reference is null as a whole
    // (in the loop below). A reader can thus take device.serial from each run but has to test the
    // reference first.
    EXPECT_EQ(old["device"], json::parse(R"({"model": null, "firmware": null, "serial": null})"));
    for (const char* member :
         {"decision_rule", "certificate", "sequence", "operator", "reference", "as_found",
          "recalculated_from", "refit_of", "program_version", "bench"}) {
        // at() throws when the member is missing, so this tells a null from a member left out,
        // which the constant operator[] does not check.
        EXPECT_EQ(old.at(member), nullptr) << member;
    }
    EXPECT_EQ(old["channels"][0]["verdict"], nullptr) << "a channel's verdict not kept";
    EXPECT_EQ(old["channels"][0]["gain_error_u_ppm"], nullptr);
    // The points and the document belong to the export alone; the history stays short without
    // them.
    EXPECT_FALSE(full.contains("points"));
    EXPECT_FALSE(full.contains("document"));
    EXPECT_EQ(history_json({}), "{\n  \"runs\": []\n}\n");
}

// A double reads back as the same double; a folder that is not UTF-8 is kept readable.
TEST(HistoryJsonTest, NumbersRoundTripAndTextsStayJson) {
    StoredRun run = lab_runs()[0];
    // The sum is 0.30000000000000004 as a double, not 0.3, so a writer that rounds to fewer than
    // 17 significant digits would fail here.
    run.channels[0].gain = 0.1 + 0.2;
    run.channels[0].noise = 1.0 / 3.0;
    // The byte FF is not valid UTF-8, on which nlohmann's dump throws by default. It is expected
    // back as U+FFFD, the bytes EF BF BD, while the escape character 1B is valid UTF-8 and must
    // survive as itself.
    run.folder = "/lab/\xff\x1b";
    // The span views the one local run in place, without a vector around it.
    const json parsed = json::parse(history_json({&run, 1}));
    EXPECT_EQ(parsed["runs"][0]["channels"][0]["gain"].get<double>(), 0.1 + 0.2);
    EXPECT_EQ(parsed["runs"][0]["channels"][0]["noise"].get<double>(), 1.0 / 3.0);
    EXPECT_EQ(parsed["runs"][0]["folder"], "/lab/\xEF\xBF\xBD\x1b");
}

/// Points whose doubles need every digit, and edge values of each member.
std::vector<ChannelPoint> hard_points() {
    // The first point holds the extremes: the largest 64-bit count, a negative zero, the smallest
    // positive double and the low end of the 16-bit set points, whose high end is in the second
    // point. Between the two points each of reference_volts, n_eff, u, tau_s and the resolution is
    // once a number and once null, so both forms are checked.
    ChannelPoint p;
    p.point = 7;
    p.set_point = -32768;
    p.channel = 1;
    p.count = std::numeric_limits<std::uint64_t>::max();
    p.mean = 0.1 + 0.2;
    p.sd = 1.0 / 3.0;
    p.sem = 1e-300;
    p.min = -0.0;
    p.max = std::numeric_limits<double>::denorm_min();
    p.settle_s = 0.25;
    p.settled = false;
    p.reference_volts = 1.2345678901234567;
    p.n_eff = 0.0;  // never stated
    p.u = 0.012300000000000001;
    p.drifting = true;
    p.reference_resolution_volts = 1e-4;
    ChannelPoint q;
    q.point = 8;
    q.set_point = 32767;
    q.count = 1;
    q.mean = -32768.0;
    q.max = 1.7976931348623157e308;
    q.n_eff = 12.5;
    q.tau_s = 0.03125;
    return {p, q};
}

/// Bit for bit: -0.0 is not 0.0.
bool same_double(const json& value, double expected) {
    // The type is tested first because get<double> throws on null; this way a missing number fails
    // the expectation instead of ending the test. Compared with ==, -0.0 and 0.0 would count as
    // equal, but their sign bits differ.
    return value.is_number() && std::bit_cast<std::uint64_t>(value.get<double>()) ==
                                    std::bit_cast<std::uint64_t>(expected);
}

// The export read back member by member: the schema version, the runs with their points
// (every double the same bits), their documents parsed (null when absent or not JSON), the
// devices and the register.
TEST(ExportJsonTest, ReadsBackMemberByMember) {
    // One run for each state of the document: valid JSON, JSON cut short, and none kept. Only the
    // first has points, so the second also shows that a run without points gets an empty array and
    // not null.
    std::vector<StoredRun> runs = {full_run(), lab_runs()[0], lab_runs()[2]};
    runs[0].points = hard_points();
    runs[0].document = R"({"run_id": "0123456789abcdef0123456789abcdef", "channels": [1.5]})";
    runs[1].document = "{\"run_id\": ";  // cut short
    // The members are filled by position: serial, model, interval in months, last calibration and
    // last sequence. B below lacks a model and a last calibration, which become null, while its
    // sequence 0 remains a number.
    DeviceRecord a{A, "KMV-8", 6, "2026-12-20T09:40:00.000Z", 4};
    DeviceRecord b{B, std::nullopt, 12, std::nullopt, 0};
    RegisteredReference reference;
    reference.instrument.file = "/etc/kmv/dmm.json";
    reference.instrument.make = "Fluxon";
    reference.instrument.model = "FX-46";
    reference.instrument.serial = "3456789";
    reference.instrument.certificate = "C-2026-17";
    reference.instrument.calibrated_on = "2026-01-15";
    reference.instrument.due_on = "2027-01-14";
    reference.added = "2026-12-01T08:00:00.000Z";
    const std::vector<DeviceRecord> devices = {a, b};
    const std::string text = export_json(runs, devices, {&reference, 1});
    ASSERT_TRUE(text.ends_with("}\n"));
    const json parsed = json::parse(text);
    const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : in_order.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "runs", "devices", "references"}));
    EXPECT_EQ(parsed["schema_version"], SCHEMA_VERSION);
    ASSERT_EQ(parsed["runs"].size(), 3u);

    // A run is what history_json gives of it, and its points and document.
    json first = parsed["runs"][0];
    // Copied out before the erase below removes the points from first. As first is itself a copy,
    // parsed still holds the whole run.
    const json points = first["points"];
    EXPECT_EQ(first["document"],
              json::parse(R"({"run_id": "0123456789abcdef0123456789abcdef", "channels": [1.5]})"));
    first.erase("points");
    first.erase("document");
    // With the points and the document gone, the run must equal what history_json gives for it, so
    // a member added to one output alone fails here.
    EXPECT_EQ(first, json::parse(history_json({runs.data(), 1}))["runs"][0]);
    EXPECT_EQ(parsed["runs"][1]["document"], nullptr) << "not JSON";
    EXPECT_EQ(parsed["runs"][2]["document"], nullptr) << "not kept";
    EXPECT_EQ(parsed["runs"][1]["points"], json::array());

    ASSERT_EQ(points.size(), 2u);
    const json& p = points[0];
    std::vector<std::string> names;
    // Read from the ordered parse, since the names are compared in the order they were written;
    // the values below come from the sorted one.
    for (const auto& [key, value] : in_order["runs"][0]["points"][0].items()) {
        names.push_back(key);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"point", "set_point", "channel", "count", "mean",
                                               "sd", "sem", "min", "max", "settle_s", "settled",
                                               "reference_volts", "n_eff", "u", "tau_s", "drifting",
                                               "reference_resolution"}))
        << "points.csv's columns";
    EXPECT_EQ(p["point"], 7);
    EXPECT_EQ(p["set_point"], -32768);
    EXPECT_EQ(p["channel"], 1);
    // Read as an unsigned 64-bit integer because a double holds whole numbers exactly only up to
    // 2^53: by way of a double, 18446744073709551615 would become 18446744073709551616.
    EXPECT_EQ(p["count"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(same_double(p["mean"], 0.1 + 0.2));
    EXPECT_TRUE(same_double(p["sd"], 1.0 / 3.0));
    EXPECT_TRUE(same_double(p["sem"], 1e-300));
    EXPECT_TRUE(same_double(p["min"], -0.0));
    EXPECT_TRUE(same_double(p["max"], std::numeric_limits<double>::denorm_min()));
    EXPECT_TRUE(same_double(p["settle_s"], 0.25));
    EXPECT_EQ(p["settled"], false);
    EXPECT_TRUE(same_double(p["reference_volts"], 1.2345678901234567));
    EXPECT_EQ(p["n_eff"], nullptr) << "never stated, as points.csv leaves it empty";
    EXPECT_TRUE(same_double(p["u"], 0.012300000000000001));
    EXPECT_EQ(p["tau_s"], nullptr);
    EXPECT_EQ(p["drifting"], true);
    // The JSON name is shorter than the field's, reference_resolution for
    // reference_resolution_volts, as it has to match the column of points.csv.
    EXPECT_TRUE(same_double(p["reference_resolution"], 1e-4));
    const json& q = points[1];
    EXPECT_EQ(q["set_point"], 32767);
    EXPECT_TRUE(same_double(q["max"], 1.7976931348623157e308));
    EXPECT_TRUE(same_double(q["n_eff"], 12.5));
    EXPECT_TRUE(same_double(q["tau_s"], 0.03125));
    EXPECT_EQ(q["reference_volts"], nullptr);
    EXPECT_EQ(q["u"], nullptr);
    EXPECT_EQ(q["reference_resolution"], nullptr);

    EXPECT_EQ(parsed["devices"], json::parse(R"([
      {"serial": "KMV-1001", "model": "KMV-8", "interval_months": 6,
       "last_calibrated": "2026-12-20T09:40:00.000Z", "last_sequence": 4},
      {"serial": "KMV-2002", "model": null, "interval_months": 12, "last_calibrated": null,
       "last_sequence": 0}])"));
    // The instrument's members and the time it was added are written side by side in one flat
    // object, although the record keeps the instrument in a member of its own.
    EXPECT_EQ(parsed["references"], json::parse(R"([
      {"serial": "3456789", "make": "Fluxon", "model": "FX-46", "certificate": "C-2026-17",
       "calibrated_on": "2026-01-15", "due_on": "2027-01-14", "file": "/etc/kmv/dmm.json",
       "added": "2026-12-01T08:00:00.000Z"}])"));
    // The number 2 is written out here, while the check further up uses SCHEMA_VERSION. Raising
    // the constant therefore needs a change in this text too. Empty lists stay as [] and none of
    // the four members is dropped.
    EXPECT_EQ(export_json({}, {}, {}),
              "{\n  \"schema_version\": 2,\n  \"runs\": [],\n  \"devices\": [],\n"
              "  \"references\": []\n}\n");
}

// 27 columns: 13 of the run up to run_verdict, then 14 of the channel. The rows expected below
// depend on this order and on the plain \n at the end of each line. Some members that JSON has,
// such as hysteresis_u, as_found and bench, have no column here.
constexpr std::string_view CSV_HEADER =
    "run_id,started,finished,source,folder,device_serial,device_model,certificate,sequence,"
    "operator,reference_serial,decision_rule,run_verdict,channel,gain,gain_se,offset,offset_se,"
    "gain_error_ppm,gain_error_u_ppm,offset_u,nonlinearity,nonlinearity_u,noise,scatter,"
    "hysteresis_counts,channel_verdict\n";

// One row per run and channel, a run without channels one row without the channel's columns;
// what a run does not have is an empty field. Numbers in their shortest form that reads back.
TEST(ExportCsvTest, OneRowPerRunAndChannel) {
    StoredRun channelless =
        run_of("2026-12-21T09:00:00.000Z", "sweep", A, {}, "/lab/runs/9", {}, "fail");
    StoredRun old = lab_runs()[0];
    // Set to the literal, as in full_run, so that the shortest form is 1.00012 whatever the
    // rounding in fitted gives.
    old.channels[0].gain = 1.00012;
    const std::vector<StoredRun> runs = {full_run(), old, channelless};
    // The run's 13 columns are repeated on the row of each channel. In the second row
    // "0.99975,,-1,," is the gain, no gain_se, the offset and no offset_se; whole numbers lose
    // their ".0". The row of the old run ends in an empty verdict although that channel's pass is
    // true, so the flag does not fill in for it. The last row has 14 commas after "fail", one for
    // each channel column.
    EXPECT_EQ(export_csv(runs),
              std::string(CSV_HEADER) +
                  "0123456789abcdef0123456789abcdef,2026-11-02T09:15:30.250Z,"
                  "2026-11-02T09:40:00.000Z,sweep,/lab/runs/2,KMV-1001,KMV-8,KMV8-1001-0001,1,"
                  "J. Weber,3456789,guarded,conditional_pass,"
                  "0,1.0001,2.5e-06,2.25,0.25,100,12.5,0.5,0.5,0.25,0.75,1.5,0.125,pass\n"
                  "0123456789abcdef0123456789abcdef,2026-11-02T09:15:30.250Z,"
                  "2026-11-02T09:40:00.000Z,sweep,/lab/runs/2,KMV-1001,KMV-8,KMV8-1001-0001,1,"
                  "J. Weber,3456789,guarded,conditional_pass,"
                  "1,0.99975,,-1,,-250,12.5,0.5,1.25,,0.5,,,conditional_pass\n"
                  ",2026-10-01T08:00:00.000Z,2026-10-01T08:00:00.000Z,sweep,/lab/runs/1,,,,,,,,"
                  "pass,0,1.00012,,1.5,,120,,,0.4,,0.7,,,\n"
                  ",2026-12-21T09:00:00.000Z,2026-12-21T09:00:00.000Z,sweep,/lab/runs/9,"
                  "KMV-1001,KMV-8,,,,,,fail,,,,,,,,,,,,,,\n");
    EXPECT_EQ(export_csv({}), CSV_HEADER);
}

// A field with a comma, a quote or a line end is quoted, its quotes doubled (RFC 4180); others,
// spaces and all, as they are.
TEST(ExportCsvTest, FieldsAreQuotedWhereTheyMustBe) {
    struct Case {
        std::string text;
        std::string field;
    };
    // A single quote becomes four: one opens the field, two stand for the quote itself and one
    // closes it. A carriage return alone is enough for quoting, whereas semicolons, tabs and
    // spaces at the ends are not.
    const std::vector<Case> cases = {
        {"J. Weber", "J. Weber"},
        {"Weber, J.", "\"Weber, J.\""},
        {R"(J. "Jo" Weber)", R"("J. ""Jo"" Weber")"},
        {R"(")", R"("""")"},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {"crlf\r\n", "\"crlf\r\n\""},
        {" spaced ", " spaced "},
        {"semi;colon\ttab", "semi;colon\ttab"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each text is tried in two columns, first as the operator and then as the folder, so the
        // quoting is not checked for one field alone. The run has no channels, which keeps the
        // rest of the row constant.
        StoredRun run = run_of("2026-12-21T09:00:00.000Z", "sweep", {}, {}, "/r", {}, "fail");
        run.operator_name = c.text;
        // fmt, not operator+: g++ 12 at -O2 warns falsely of the strings a chain of + builds.
        EXPECT_EQ(
            export_csv({&run, 1}),
            fmt::format("{},2026-12-21T09:00:00.000Z,2026-12-21T09:00:00.000Z,sweep,/r,,,,,{},"
                        ",,fail,,,,,,,,,,,,,,\n",
                        CSV_HEADER, c.field));
        // Without the reset the text would stand in the operator's column as well, which the
        // second expected row leaves empty.
        run.operator_name.reset();
        run.folder = c.text;
        EXPECT_EQ(export_csv({&run, 1}),
                  fmt::format("{},2026-12-21T09:00:00.000Z,2026-12-21T09:00:00.000Z,sweep,{},,,,,,"
                              ",,fail,,,,,,,,,,,,,,\n",
                              CSV_HEADER, c.field));
    }
}

// A double's field reads back as the same double, in its shortest form.
TEST(ExportCsvTest, NumbersReadBackTheSame) {
    struct Case {
        double value;
        std::string field;
    };
    // The number of digits varies with the value: 0.1 + 0.2 needs 17 significant digits, while 16
    // are enough for 1/3. The sign of a negative zero is kept as "-0", and a large exponent is
    // written with its plus sign.
    const std::vector<Case> cases = {
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e-300, "1e-300"},
        {-0.0, "-0"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.999975, "0.999975"},
        {-16384.0, "-16384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        StoredRun run = run_of("2026-12-21T09:00:00.000Z", "sweep", {}, {}, "/r",
                               {fitted(0, 0.0, {}, 0.0, {}, 0.0, 0.0, "pass")}, "pass");
        run.channels[0].gain = c.value;
        const std::string csv = export_csv({&run, 1});
        // CSV_HEADER includes its line end, so what is left starts with the first row.
        const std::string row = csv.substr(CSV_HEADER.size());
        const std::string prefix =
            ",2026-12-21T09:00:00.000Z,2026-12-21T09:00:00.000Z,sweep,/r,,,,,,,,pass,0,";
        // Stops the test if the row begins otherwise, since the field is cut out by position after
        // this prefix. The prefix ends with the channel number 0 and its comma, right before the
        // gain.
        ASSERT_TRUE(row.starts_with(prefix)) << row;
        // find gives a position in the whole row, so the prefix's length is subtracted to get the
        // length of the field. That the field ends at the next comma holds because numbers are not
        // quoted.
        const std::string field =
            row.substr(prefix.size(), row.find(',', prefix.size()) - prefix.size());
        EXPECT_EQ(field, c.field);
        const double back = std::strtod(field.c_str(), nullptr);
        // Compared as bits, because with == a field "0" would pass for -0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(c.value));
    }
}

/// The cells of a table's row: its text split at two spaces or more.
std::vector<std::string> cells(std::string_view line) {
    // Single spaces stay inside a cell: "1 month    2026-01-31" gives "1 month" and "2026-01-31".
    // An empty cell would merge with the gaps around it and shift the ones after it, so this suits
    // tables that print "-" for what is missing. A line that begins with two spaces would give an
    // empty first cell.
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t gap = line.find("  ", pos);
        // In the last cell gap is npos, and substr cuts the resulting huge length down to the end
        // of the line.
        out.emplace_back(line.substr(pos, gap - pos));
        if (gap == std::string_view::npos) {
            break;
        }
        // When just spaces are left this gives npos, which is past the end of the line and so ends
        // the loop without another cell.
        pos = line.find_first_not_of(' ', gap);
    }
    return out;
}

/// The second line of a text, the first row under the header.
std::string first_row(const std::string& text) {
    // A text of one line with its line end, such as the note for an empty list, gives an empty
    // string, because nothing follows the header.
    const std::size_t begin = text.find('\n') + 1;
    return text.substr(begin, text.find('\n', begin) - begin);
}

// All six parameters are strings, so the compiler does not notice two of them swapped; they stand
// in the order of the columns of the references table.
RegisteredReference registered(std::string serial, std::string make, std::string model,
                               std::string certificate, std::string calibrated_on,
                               std::string due_on) {
    RegisteredReference r;
    r.instrument.serial = std::move(serial);
    r.instrument.make = std::move(make);
    r.instrument.model = std::move(model);
    r.instrument.certificate = std::move(certificate);
    r.instrument.calibrated_on = std::move(calibrated_on);
    r.instrument.due_on = std::move(due_on);
    // Built from the member, as the serial parameter has been moved from by now.
    r.instrument.file = "/etc/kmv/" + r.instrument.serial + ".json";
    r.added = "2026-12-01T08:00:00.000Z";
    return r;
}

// On 2026-12-26: one overdue, one due that day, one the next, one in 31 days (the last still
// announced) and one in 32.
TEST(ReferencesTextTest, EachStateOnAFixedDay) {
    // From December 26 it is 5 days to the end of the month and 26 more to January 26, so 31, the
    // last day that is announced; January 27 is day 32 and plainly "in date". The rows keep the
    // order they are passed in: 3456789 stands before 1122334.
    const std::vector<RegisteredReference> register_ = {
        registered("3456789", "Fluxon", "FX-46", "C-2026-17", "2026-01-15", "2026-12-20"),
        registered("1122334", "Fluxon", "FX-46", "C-2026-30", "2025-12-26", "2026-12-26"),
        registered("5550001", "Ohmtek", "OT-7", "K-881", "2026-01-01", "2026-12-27"),
        registered("5550002", "Ohmtek", "OT-7", "K-882", "2026-01-27", "2027-01-26"),
        registered("5550003", "Ohmtek", "OT-7", "K-883", "2026-01-28", "2027-01-27"),
    };
    EXPECT_EQ(
        references_text(register_, "2026-12-26"),
        "serial   make    model  certificate  calibrated on  due on      state\n"
        "3456789  Fluxon  FX-46  C-2026-17    2026-01-15     2026-12-20  overdue since 2026-12-20\n"
        "1122334  Fluxon  FX-46  C-2026-30    2025-12-26     2026-12-26  due today\n"
        "5550001  Ohmtek  OT-7   K-881        2026-01-01     2026-12-27  due in 1 day\n"
        "5550002  Ohmtek  OT-7   K-882        2026-01-27     2027-01-26  due in 31 days\n"
        "5550003  Ohmtek  OT-7   K-883        2026-01-28     2027-01-27  in date\n");
    EXPECT_EQ(references_text({}, "2026-12-26"), "no reference instruments in the register\n");
}

// Days are counted across month and year ends and leap days, in calendar days.
TEST(ReferencesTextTest, DaysToTheDueDate) {
    struct Case {
        const char* due_on;
        const char* today;
        const char* state;
    };
    // February 28 to March 1 is 2 days in 2028 and 1 day in 2027. From February 28, 2028, March 30
    // is therefore 31 days away and March 31 is 32, which puts the leap day right at the limit of
    // the announcement. When either the due date or today cannot be read as a date, the state is
    // "-" rather than an error.
    const Case cases[] = {
        {"2027-01-01", "2026-12-31", "due in 1 day"},
        {"2028-03-01", "2028-02-28", "due in 2 days"},  // over February 29
        {"2027-03-01", "2027-02-28", "due in 1 day"},
        {"2028-03-30", "2028-02-28", "due in 31 days"},
        {"2028-03-31", "2028-02-28", "in date"},
        {"2026-12-25", "2026-12-26", "overdue since 2026-12-25"},
        {"2020-02-29", "2026-12-26", "overdue since 2020-02-29"},
        {"2026-12-26", "2026-12-26", "due today"},
        {"2026-02-30", "2026-12-26", "-"},  // no date of the calendar
        {"2026-12-26", "26.12.2026", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.due_on) + " on " + c.today);
        const RegisteredReference r = registered("1", "M", "X", "C", "2020-01-01", c.due_on);
        // The state is the last column, and its words are parted by single spaces, so cells keeps
        // "due in 1 day" in one piece.
        EXPECT_EQ(cells(first_row(references_text({&r, 1}, c.today))).back(), c.state);
    }
}

TEST(ReferencesTextTest, TextsOfTheRegisterAreShownEscaped) {
    // The due date is a lone escape character, which none of the expected texts below covers; the
    // loop over all the characters is what checks that it is not printed raw.
    const RegisteredReference r =
        registered("\x1b[2J", "Flux\x1b]0;X\x07", "FX\xC2\x9B", "C\r", "2026-01-01", "\x1b");
    const std::string shown = references_text({&r, 1}, "2026-12-26");
    for (const char* expected : {"U+001B[2J", "FluxU+001B]0;XU+0007", "FXU+009B", "CU+000D"}) {
        EXPECT_NE(shown.find(expected), std::string::npos) << expected << "\n" << shown;
    }
    for (const char c : shown) {
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
    }
}

using qtest::TimeZone;

// On 2026-12-26: a device calibrated on January 31 with an interval of a month was due on
// February 28, one of six months due that day, one never calibrated.
TEST(DevicesTextTest, NextDueAndState) {
    // The report turns the stored UTC time into a local date, so the zone is fixed for the length
    // of the test; the dates expected below would otherwise depend on the machine.
    const TimeZone zone("UTC0");
    // January 31 plus one month would be February 31 and is brought back to February 28. An
    // interval of 1 is printed as "1 month", others here as "months", and a device without a last
    // calibration gets "-" for both dates.
    const std::vector<DeviceRecord> devices = {
        {A, "KMV-8", 1, "2026-01-31T12:00:00.000Z", 3},
        {B, std::nullopt, 6, "2026-06-26T12:00:00.000Z", 1},
        {"KMV-3003", "KMV-8", 12, std::nullopt, 0},
    };
    EXPECT_EQ(devices_text(devices, "2026-12-26"),
              "serial    model  interval   last calibrated  next due    state\n"
              "KMV-1001  KMV-8  1 month    2026-01-31       2026-02-28  overdue since 2026-02-28\n"
              "KMV-2002  -      6 months   2026-06-26       2026-12-26  due today\n"
              "KMV-3003  KMV-8  12 months  -                -           never calibrated\n");
    EXPECT_EQ(devices_text({}, "2026-12-26"), "no devices in the records\n");
}

// The next due date is the last calibration's plus the interval in months, its day clamped to
// the end of a shorter month.
TEST(DevicesTextTest, MonthsAddedToTheLastCalibration) {
    const TimeZone zone("UTC0");
    struct Case {
        const char* last;
        int months;
        const char* next_due;
        const char* state;  // on 2026-12-26
    };
    // 13 months from January 31, 2027 lead to February 2028 and its 29th. The day is lowered when
    // the month is too short but not raised again: February 28 plus 120 months stays the 28th
    // although 2036 is a leap year. The last two cases lie a millisecond apart on either side of
    // midnight UTC, and their due dates fall 31 and 32 days after the fixed day.
    const Case cases[] = {
        {"2026-01-31T12:00:00.000Z", 1, "2026-02-28", "overdue since 2026-02-28"},
        {"2027-01-31T12:00:00.000Z", 1, "2027-02-28", "in date"},
        {"2028-01-31T12:00:00.000Z", 1, "2028-02-29", "in date"},  // a leap year
        {"2027-01-31T12:00:00.000Z", 13, "2028-02-29", "in date"},
        {"2026-03-31T12:00:00.000Z", 1, "2026-04-30", "overdue since 2026-04-30"},
        {"2026-08-31T12:00:00.000Z", 6, "2027-02-28", "in date"},
        {"2026-05-31T12:00:00.000Z", 12, "2027-05-31", "in date"},
        {"2024-02-29T12:00:00.000Z", 12, "2025-02-28", "overdue since 2025-02-28"},
        {"2026-02-28T12:00:00.000Z", 120, "2036-02-28", "in date"},
        {"2026-10-31T12:00:00.000Z", 2, "2026-12-31", "due in 5 days"},
        {"2025-12-26T12:00:00.000Z", 12, "2026-12-26", "due today"},
        {"2025-11-25T12:00:00.000Z", 13, "2026-12-25", "overdue since 2026-12-25"},
        {"2026-01-26T23:59:59.999Z", 12, "2027-01-26", "due in 31 days"},
        {"2026-01-27T00:00:00Z", 12, "2027-01-27", "in date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.last) + " + " + std::to_string(c.months));
        const DeviceRecord d{A, "KMV-8", c.months, c.last, 1};
        const std::vector<std::string> row = cells(first_row(devices_text({&d, 1}, "2026-12-26")));
        // Stops before the cells are read by index, since row[5] would lie outside a shorter row.
        // The six are serial, model, interval, last calibration, next due and state.
        ASSERT_EQ(row.size(), 6u);
        // The first ten characters of the stamp are its UTC date, which equals the local date
        // because the zone is set to UTC.
        EXPECT_EQ(row[3], std::string(c.last).substr(0, 10));
        EXPECT_EQ(row[4], c.next_due);
        EXPECT_EQ(row[5], c.state);
    }
}

// The last calibration counts from its local date: 23:30 UTC on January 31 is February 1 in
// Berlin, and a month later is March 1 there, not February 28.
TEST(DevicesTextTest, FromTheLocalDateOfTheLastCalibration) {
#ifdef _WIN32
    GTEST_SKIP() << "the time zone is set by TZ on POSIX systems only";
#else
    // In this POSIX notation the sign is reversed: CET-1 is one hour ahead of UTC. Summer time
    // runs from the last Sunday in March to the last in October, so January has the plain hour and
    // 23:30 UTC becomes 00:30 on February 1. Adding the month to the UTC date instead would give
    // February 28.
    const TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const DeviceRecord d{A, "KMV-8", 1, "2026-01-31T23:30:00.000Z", 1};
    const std::vector<std::string> row = cells(first_row(devices_text({&d, 1}, "2026-12-26")));
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[3], "2026-02-01");
    EXPECT_EQ(row[4], "2026-03-01");
#endif
}

// A last calibration that is no time stamp is shown escaped, without a next due date; the
// serial and model are escaped too.
TEST(DevicesTextTest, TextsOfTheRecordsAreShownEscaped) {
    const DeviceRecord d{"\x1b[2J", "KMV\x07", 12, "\x1b]0;X", 1};
    const std::string shown = devices_text({&d, 1}, "2026-12-26");
    const std::vector<std::string> row = cells(first_row(shown));
    // The state is "-" and not "never calibrated", which is kept for a device with no last
    // calibration at all; here there is one, but no date can be worked out from it.
    EXPECT_EQ(row, (std::vector<std::string>{"U+001B[2J", "KMVU+0007", "12 months", "U+001B]0;X",
                                             "-", "-"}));
}

}  // namespace
}  // namespace kmvcal::history_report_test
