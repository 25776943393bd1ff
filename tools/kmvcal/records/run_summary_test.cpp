/*
 * Checks the two readers and the writer of run records against each other and against texts
 * written out by hand. Fixture runs go through result_json or history_line and come back as a
 * StoredRun from run_of_result or run_of_history_line; runs built directly go through
 * history_run_line and back. Whole runs are compared as the text that described() makes of them,
 * so a member left out of that text is not compared there. Refusals are checked by a part of the
 * error's text. The tests share only constants and helpers that return fresh values, so no test
 * depends on another having run.
 */
#include "tools/kmvcal/records/run_summary.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/kmvcal/files/certificate_fixture.h"
#include "tools/kmvcal/files/run_files.h"

namespace kmvcal::run_summary_test {
namespace {

using ::testing::HasSubstr;

// The two ids differ in their digits, so a reader that put a run's own id into refit_of, or the
// reverse, would fail the comparison.
const std::string RUN_ID = "0123456789abcdef0123456789abcdef";
const std::string ORIGINAL_ID = "fedcba9876543210fedcba9876543210";

// The quotes keep an empty text apart from a missing one: the first shows as "" and the second as
// a bare dash.
std::string text(const std::optional<std::string>& value) {
    return value ? "\"" + *value + "\"" : "-";
}

// Takes the whole numbers (firmware, sequence) and the doubles alike by formatting each as a
// double. fmt writes the shortest text that reads back as the same double, so values differing
// only in their last bit still give different texts, and 1.0 shows as 1.
template <typename T>
std::string number(const std::optional<T>& value) {
    return value ? fmt::format("{}", static_cast<double>(*value)) : "-";
}

/// Every member of a run but its points and document, one per line: two runs compare as their
/// texts, and a difference shows as the line that differs.
std::string described(const StoredRun& r) {
    // The members that are not optional are printed without quotes. An empty run_id or start
    // therefore leaves a space before the line break, which the expected texts below have to
    // repeat.
    std::string out = fmt::format(
        "run_id {}\nstarted {}\nfinished {}\nsource {}\nfolder {}\npass {}\nverdict {}\n"
        "decision_rule {}\ndevice {} {} {}\ncertificate {} {}\noperator {}\nreference {} {} {}\n"
        "as_found {}\nrecalculated_from {} {}\nkmvcal {}\nbench {}\n",
        r.run_id, r.started, r.finished, r.source, r.folder, r.pass, r.verdict,
        text(r.decision_rule), text(r.device_model), number(r.firmware), text(r.device_serial),
        text(r.certificate), number(r.sequence), text(r.operator_name), text(r.reference_serial),
        text(r.reference_certificate), text(r.reference_due_on), text(r.as_found_certificate),
        text(r.recalculated_from), text(r.refit_of), text(r.program_version), text(r.bench));
    // Channels appear in the order they are stored, so the same channels in another order count as
    // a difference. The three values after U are those of gain error, offset and nonlinearity;
    // those after hysteresis are set point, counts and u.
    for (const StoredChannel& c : r.channels) {
        out += fmt::format(
            "channel {}: pass {} verdict {} gain {} se {} offset {} se {} ppm {} nl {} noise {} "
            "scatter {} U {} {} {} hysteresis {} {} {}\n",
            c.channel, c.pass, c.verdict, number(c.gain), number(c.gain_se), number(c.offset),
            number(c.offset_se), number(c.gain_error_ppm), number(c.nonlinearity), number(c.noise),
            number(c.scatter), number(c.gain_error_u_ppm), number(c.offset_u),
            number(c.nonlinearity_u), number(c.hysteresis_set_point), number(c.hysteresis_counts),
            number(c.hysteresis_u));
    }
    return out;
}

// The plain sample with an id added. The caller gets its own copy and may change it freely.
certificate_fixture::Run sample_with_id() {
    certificate_fixture::Run run = certificate_fixture::sample();
    run.info.run_id = RUN_ID;
    return run;
}

// Goes through the program's own result_json, so the readers are tested on what is really written
// and a renamed member in the writer shows up here.
std::string result_of(const certificate_fixture::Run& run) {
    return result_json(run.info, run.points, run.results, run.tolerances);
}

// The fixture's run, as result_json writes it: each channel's loopback numbers and the U of
// its loopback judgement's decisions, worked out by hand in certificate_fixture.h.
TEST(RunOfResultTest, ReadsTheRunResultJsonWrites) {
    certificate_fixture::Run fixture = sample_with_id();
    // Of these four members only the certificate is expected back: run_of_result reads nothing
    // else from "as_found", and the checks below look for as_found_certificate alone.
    fixture.info.identity.as_found = EarlierRun{.folder = "/srv/runs/found",
                                                .certificate = "QCL-SN-000417-0006",
                                                .started = "2026-12-22T10:00:00.000Z",
                                                .finished = "2026-12-22T10:03:00.000Z"};
    // Kept in a variable because the run has to carry this very text in its document, which is
    // compared further down.
    const std::string document = result_of(fixture);
    const auto run = run_of_result(document, "/srv/runs/2026-12-23");
    // An ASSERT, since the lines after it dereference the result, which holds no run when the
    // reading failed.
    ASSERT_TRUE(run) << run.error().text();

    EXPECT_EQ(run->run_id, RUN_ID);
    EXPECT_EQ(run->started, "2026-12-23T21:55:04.123Z");
    EXPECT_EQ(run->finished, "2026-12-23T21:58:10.456Z");
    EXPECT_EQ(run->source, "sweep");
    EXPECT_EQ(run->folder, "/srv/runs/2026-12-23");
    EXPECT_FALSE(run->pass);
    EXPECT_EQ(run->verdict, "fail");  // AO2>AI2 fails on its offset
    // An optional compares directly with a plain value, and a missing one is unequal to it. A
    // member that was not read thus fails its check without being dereferenced.
    EXPECT_EQ(run->decision_rule, "guarded");
    EXPECT_EQ(run->device_model, "KMV-8AIO");
    EXPECT_EQ(run->firmware, 263);
    EXPECT_EQ(run->device_serial, "SN-000417");
    EXPECT_EQ(run->operator_name, "Ada Brandt");
    EXPECT_EQ(run->certificate, "QCL-SN-000417-0007");
    EXPECT_EQ(run->sequence, 7u);
    EXPECT_EQ(run->reference_serial, "MY5701234");
    EXPECT_EQ(run->reference_certificate, "K-2026-0815");
    EXPECT_EQ(run->reference_due_on, "2027-03-01");
    EXPECT_EQ(run->as_found_certificate, "QCL-SN-000417-0006");
    // This run is a sweep with no "recalculated_from", so both members a refit would fill stay
    // missing.
    EXPECT_EQ(run->recalculated_from, std::nullopt);
    EXPECT_EQ(run->refit_of, std::nullopt);
    EXPECT_EQ(run->program_version, "0.4.2");
    EXPECT_EQ(run->bench, std::nullopt);  // result.json does not say the host
    EXPECT_EQ(run->document, document);
    // run_of_result leaves the points to its caller, even though the fixture's points went into
    // the document.
    EXPECT_TRUE(run->points.empty());

    // Stops the test on a wrong count, since the indexes 0 to 2 are used below.
    ASSERT_EQ(run->channels.size(), 3u);
    const StoredChannel& c0 = run->channels[0];
    EXPECT_EQ(c0.channel, 0u);
    EXPECT_TRUE(c0.pass);
    EXPECT_EQ(c0.verdict, "pass");
    EXPECT_DOUBLE_EQ(*c0.gain, 1.000123);
    EXPECT_DOUBLE_EQ(*c0.gain_se, 4.0e-6);
    // The gain error is the gain's distance from 1 in millionths: (1.000123 - 1) x 1e6 = 123.
    EXPECT_DOUBLE_EQ(*c0.gain_error_ppm, 123.0);
    EXPECT_DOUBLE_EQ(*c0.offset, -0.42);
    EXPECT_DOUBLE_EQ(*c0.offset_se, 0.12);
    EXPECT_DOUBLE_EQ(*c0.nonlinearity, 0.5);
    EXPECT_DOUBLE_EQ(*c0.noise, 0.8);
    // The sample has no scatter and no hysteresis for this channel. They must read as missing, not
    // as 0, which would be a measured value.
    EXPECT_EQ(c0.scatter, std::nullopt);
    EXPECT_EQ(c0.hysteresis_counts, std::nullopt);
    // U = k u: 2.37 x 4.0 ppm; 2 x sqrt(0.12^2 + 0.5^2 / 3) = 2 x 0.312623 counts; 2 x 0.2.
    EXPECT_NEAR(*c0.gain_error_u_ppm, 9.48, 1e-12);
    EXPECT_NEAR(*c0.offset_u, 0.625246, 1e-6);
    EXPECT_NEAR(*c0.nonlinearity_u, 0.40, 1e-12);
    // Read from the channel's own "verdict". A conditional pass could not come from "pass" alone,
    // which gives just pass or fail.
    EXPECT_EQ(run->channels[1].verdict, "conditional_pass");  // 4.2 + 1.6 > 5 >= 4.2
    EXPECT_NEAR(*run->channels[1].nonlinearity_u, 1.6, 1e-12);
    EXPECT_EQ(run->channels[2].verdict, "fail");  // 25.3 - 0.61 > 20
    EXPECT_NEAR(*run->channels[2].offset_u, 0.611010, 1e-6);
}

// A refit names its original's folder, and its run id when the original's result.json had one;
// an empty certificate is none.
TEST(RunOfResultTest, ReadsARefitsOriginalAndNoCertificate) {
    // The second round has no id for the original. The reader maps a missing, null or empty
    // "run_id" to nothing, so refit_of must equal original_id in both rounds.
    for (const std::optional<std::string>& original_id :
         {std::optional<std::string>(ORIGINAL_ID), std::optional<std::string>()}) {
        certificate_fixture::Run fixture = certificate_fixture::larger(2, 5, false, false, true);
        fixture.info.run_id = RUN_ID;
        // Dereferences recalculated_from, so the arguments given to larger() above must make a run
        // that has an original.
        fixture.info.identity.recalculated_from->run_id = original_id;
        // The certificate is a plain text, emptied here, while the sequence is an optional, reset
        // here. Both must arrive as missing; for the certificate that is the work of not_empty in
        // the reader.
        fixture.info.identity.certificate.clear();
        fixture.info.identity.sequence.reset();
        const auto run = run_of_result(result_of(fixture), "/srv/runs/refit");
        ASSERT_TRUE(run) << run.error().text();
        // The source a refit carries, where the sweep above had "sweep".
        EXPECT_EQ(run->source, "fit");
        EXPECT_EQ(run->recalculated_from, "/srv/runs/found");
        EXPECT_EQ(run->refit_of, original_id);
        EXPECT_EQ(run->certificate, std::nullopt);
        EXPECT_EQ(run->sequence, std::nullopt);
    }
}

// A result.json of a kmvcal before certificates, verdicts and run ids: the verdicts are taken
// from "pass", there is no U and no identity.
TEST(RunOfResultTest, ReadsAResultOfAnOlderKmvcal) {
    // Channel 0 has its standard errors as null and channel 1 leaves them out, to show that both
    // forms read as missing. "settings" and "tolerances" are members the reader does not look at
    // and must pass over without an error.
    const std::string old = R"({
  "kmvcal": "0.1.0",
  "source": "sweep",
  "started": "2025-06-01T08:00:00.000Z",
  "finished": "2025-06-01T08:02:30.000Z",
  "settings": {"points": [-100, 100], "channels": [0, 1], "out": "runs/a"},
  "tolerances": {"max_gain_error_ppm": 20000.0},
  "pass": false,
  "channels": [
    {"channel": 0, "pass": true, "gain": 1.0005, "gain_se": null, "gain_error_ppm": 500.0,
     "offset": 0.25, "offset_se": null, "nonlinearity": 0.5, "noise": 1.5},
    {"channel": 1, "pass": false, "gain": 1.03, "gain_error_ppm": 30000.0, "offset": -2.0,
     "nonlinearity": 1.0, "noise": 2.0}
  ]
}
)";
    // The folder is the argument given here, not the "out" of the settings: /data/runs/a is
    // expected although the document says runs/a.
    const auto run = run_of_result(old, "/data/runs/a");
    ASSERT_TRUE(run) << run.error().text();
    // The verdicts follow each "pass": the run and channel 1 have false and become fail, channel 0
    // has true and becomes pass. Without "judgements" the three U stay dashes.
    EXPECT_EQ(described(*run),
              "run_id \nstarted 2025-06-01T08:00:00.000Z\nfinished 2025-06-01T08:02:30.000Z\n"
              "source sweep\nfolder /data/runs/a\npass false\nverdict fail\ndecision_rule -\n"
              "device - - -\ncertificate - -\noperator -\nreference - - -\nas_found -\n"
              "recalculated_from - -\nkmvcal \"0.1.0\"\nbench -\n"
              "channel 0: pass true verdict pass gain 1.0005 se - offset 0.25 se - ppm 500 nl 0.5 "
              "noise 1.5 scatter - U - - - hysteresis - - -\n"
              "channel 1: pass false verdict fail gain 1.03 se - offset -2 se - ppm 30000 nl 1 "
              "noise 2 scatter - U - - - hysteresis - - -\n");
}

// A history line says what result.json says of a run but for its id, its kmvcal and the id of
// a refit's original: the two readers make the same run of one run's files.
TEST(RunSummaryTest, TheHistoryLineAndResultJsonOfARunGiveTheSameRun) {
    struct Case {
        const char* what;
        certificate_fixture::Run run;
    };
    certificate_fixture::Run plain = sample_with_id();
    // Given an original's id on purpose: the reader of result.json then fills refit_of, which the
    // history line does not carry and the loop below has to take out.
    certificate_fixture::Run refit = certificate_fixture::larger(4, 7, true, true, true);
    refit.info.identity.recalculated_from->run_id = ORIGINAL_ID;
    certificate_fixture::Run bare = sample_with_id();
    // Drops every identity at once, so device, certificate, operator and reference must come out
    // missing from both readers in the same way.
    bare.info.identity = {};
    for (ChannelResult& r : bare.results) {
        r.judgements.clear();  // a kmvcal before budgets: no U
    }
    certificate_fixture::Run hysteresis = sample_with_id();
    // Set on one channel of three, so a reader that carried a hysteresis or scatter over to the
    // next channel would be noticed. The set point is a whole number in the fixture and is read as
    // a double.
    hysteresis.results[1].hysteresis = Hysteresis{.set_point = 4096, .counts = -1.25, .u = 0.375};
    hysteresis.results[1].loopback.scatter = 1.75;
    const std::vector<Case> cases = {{"every identity given", plain},
                                     {"an as-left refit with reference readings", refit},
                                     {"no identities, no judgements", bare},
                                     {"a hysteresis and a scatter", hysteresis}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both readers must end up with the same folder: run_of_history_line finds it in the line,
        // run_of_result gets it as an argument.
        const std::string folder = "/srv/runs/2026-12-23T215504Z";
        const auto from_line = run_of_history_line(
            history_line(c.run.info, folder, c.run.results, c.run.tolerances.decision_rule));
        // Not const, unlike from_line, because members the line lacks are cleared from it below.
        auto from_result = run_of_result(result_of(c.run), folder);
        ASSERT_TRUE(from_line) << from_line.error().text();
        ASSERT_TRUE(from_result) << from_result.error().text();
        // Removes just what the line cannot say. bench is left alone: run_of_result never sets it,
        // so a line that named one would fail here. The document, which only this reader fills,
        // needs no clearing because described() leaves it out.
        from_result->run_id.clear();
        from_result->program_version.reset();
        from_result->refit_of.reset();
        EXPECT_EQ(described(*from_line), described(*from_result));
    }
}

// Sets every member of the run that described() prints, each to a value of its own where its type
// allows, so that a member lost or swapped on the way through the history line changes the text.
StoredRun full_run() {
    StoredRun run{
        .run_id = RUN_ID,
        .started = "2026-12-23T21:55:04.123Z",
        .finished = "2026-12-23T21:58:10.456Z",
        .source = "fit",
        .folder = "/srv/runs/b",
        .pass = false,
        .verdict = "conditional_fail",
        .decision_rule = "simple",
        .device_model = "KMV-8AIO",
        .firmware = 263,
        .device_serial = "SN-000417",
        .certificate = "QCL-SN-000417-0008",
        .sequence = 8,
        .operator_name = "Ada Brandt",
        .reference_serial = "MY5701234",
        .reference_certificate = "K-2026-0815",
        .reference_due_on = "2027-03-01",
        .as_found_certificate = "QCL-SN-000417-0007",
        .recalculated_from = "/srv/runs/a",
        .refit_of = ORIGINAL_ID,
        .program_version = "0.5.0",
        .bench = "bench-two",
    };
    // The gain error needs all 17 significant digits, so a writer that rounded would change it.
    // The set point of 0 is present and must be written: channel_line asks whether the optional
    // has a value, not whether the value is zero. C++ wants designated initializers in the order
    // of declaration, which is why the set point comes last.
    run.channels.push_back({.channel = 0,
                            .pass = true,
                            .verdict = "pass",
                            .gain = 1.000123,
                            .gain_se = 4e-6,
                            .offset = -0.42,
                            .offset_se = 0.12,
                            .gain_error_ppm = 123.00000000000001,
                            .nonlinearity = 0.5,
                            .noise = 0.8,
                            .scatter = 1.3,
                            .gain_error_u_ppm = 9.48,
                            .offset_u = 0.6253,
                            .nonlinearity_u = 0.4,
                            .hysteresis_counts = 0.75,
                            .hysteresis_u = 0.1875,
                            .hysteresis_set_point = 0});
    // A channel that could not be fitted: no numbers of its line.
    run.channels.push_back({.channel = 3, .pass = false, .verdict = "fail", .noise = 2.5});
    return run;
}

// history_run_line keeps every member of the run, so that run_of_history_line reads it back
// whole; the history's older reader still reads the line.
TEST(RunSummaryTest, HistoryRunLineReadsBackWhole) {
    // Has no run id and no optional member. history_run_line writes the empty id and the missing
    // members as null, or leaves the member out, and the reader has to turn them back into the
    // same empty or missing values.
    StoredRun sparse{.started = "2026-12-24T10:00:00.000Z",
                     .finished = "2026-12-24T10:01:00.000Z",
                     .source = "sweep",
                     .folder = "/srv/runs/c",
                     .pass = true,
                     .verdict = "pass"};
    // Copied before a channel is added to sparse, so it keeps an empty list. That must be written
    // as [] since the reader refuses a line without a "channels" array.
    StoredRun no_channels = sparse;
    no_channels.pass = false;
    no_channels.verdict = "fail";
    // The gain is 1 - 1/1024, which a double holds exactly, and its error is -1e6/1024 = -976.5625
    // ppm, exact as well.
    sparse.channels.push_back({.channel = 1,
                               .pass = true,
                               .verdict = "pass",
                               .gain = 0.9990234375,
                               .offset = -1.0,
                               .gain_error_ppm = -976.5625,
                               .nonlinearity = 2.0,
                               .noise = 2.0});
    // The braces copy the runs into a list that lives as long as the loop.
    for (const StoredRun& run : {full_run(), sparse, no_channels}) {
        SCOPED_TRACE(run.folder);
        const std::string line = history_run_line(run);
        ASSERT_TRUE(line.ends_with("}\n"));
        // find gives the first line break, so this proves that the one at the end is the only one.
        // A second would split the run over two lines of the history file.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        const auto back = run_of_history_line(line);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(described(*back), described(run));
        // parse_history is the older reader. It must find one run in the line, with the members it
        // may not know.
        EXPECT_EQ(parse_history(line).runs.size(), 1u);
    }
}

// Lines of the kmvcal versions before: without a start, a device, verdicts or U; without
// gain_se; with the device and certificate but no run id.
TEST(RunSummaryTest, ReadsHistoryLinesOfOlderKmvcal) {
    struct Case {
        const char* what;
        std::string line;
        std::string expected;  // described()
    };
    // Has neither gain_se nor offset_se nor a verdict. The standard errors must read as missing,
    // and the verdict comes from "pass".
    const std::string channel =
        R"({"channel":0,"gain":1.0,"offset":0.5,"gain_error_ppm":0.0,"nonlinearity":0.1,)"
        R"("noise":0.2,"pass":true})";
    // The lines of described() for a run without device, certificate, operator, reference or
    // earlier runs, shared by the first two cases.
    const std::string no_identity =
        "device - - -\ncertificate - -\noperator -\nreference - - -\nas_found -\n"
        "recalculated_from - -\nkmvcal -\nbench -\n";
    // The first line has no start, which run_of_history_line accepts and keeps as an empty text.
    // The last has "s" and "f" as its times: they are taken as plain texts and not parsed. It also
    // has both "pass" and "verdict", and the more exact conditional_fail has to win over the plain
    // fail that "pass" would give.
    const std::vector<Case> cases = {
        {"the first line: a finish, no start",
         R"({"finished":"2025-01-02T03:04:05Z","source":"sweep","folder":"runs/a","pass":true,)"
         R"("channels":[)" +
             channel + "]}",
         "run_id \nstarted \nfinished 2025-01-02T03:04:05Z\nsource sweep\nfolder runs/a\n"
         "pass true\nverdict pass\ndecision_rule -\n" +
             no_identity +
             "channel 0: pass true verdict pass gain 1 se - offset 0.5 se - ppm 0 nl 0.1 noise 0.2 "
             "scatter - U - - - hysteresis - - -\n"},
        {"a start, a failed run without channels",
         R"({"started":"2025-01-02T03:00:00Z","finished":"2025-01-02T03:04:05Z","source":"fit",)"
         R"("folder":"/r/b","pass":false,"channels":[]})",
         "run_id \nstarted 2025-01-02T03:00:00Z\nfinished 2025-01-02T03:04:05Z\nsource fit\n"
         "folder /r/b\npass false\nverdict fail\ndecision_rule -\n" +
             no_identity},
        {"a device and certificate, no run id",
         R"({"started":"s","finished":"f","source":"sweep","folder":"/r/c","pass":false,)"
         R"("device":{"model":null,"firmware":null,"serial":"SN-1"},"certificate":"KMV-SN-1-0003",)"
         R"("sequence":3,"operator":null,"reference":null,"decision_rule":"guarded",)"
         R"("verdict":"conditional_fail","as_found":null,"recalculated_from":null,"channels":[]})",
         "run_id \nstarted s\nfinished f\nsource sweep\nfolder /r/c\npass false\n"
         "verdict conditional_fail\ndecision_rule \"guarded\"\ndevice - - \"SN-1\"\n"
         "certificate \"KMV-SN-1-0003\" 3\noperator -\nreference - - -\nas_found -\n"
         "recalculated_from - -\nkmvcal -\nbench -\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = run_of_history_line(c.line);
        ASSERT_TRUE(run) << run.error().text();
        EXPECT_EQ(described(*run), c.expected);
    }
}

// What is not a run is refused with the reason, naming the member.
TEST(RunSummaryTest, RefusesWhatIsNotARun) {
    // The flag chooses the reader, because the two differ in what they demand: a history line may
    // lack its start but needs a source and folder, a result.json the reverse.
    struct Case {
        const char* what;
        bool line;  // a history line, else a result.json
        std::string text;
        const char* error;
    };
    // The opening members of the result.json cases, which need both times to get past the first
    // check and reach the fault meant for them.
    const std::string times = R"("started":"s","finished":"f",)";
    // The readers stop at the first fault, so each text is valid up to the one it is meant to
    // show. A "pass" of "yes" is ignored like a missing one, hence the message that neither member
    // is there. -1 fails because it is not an unsigned number. 70000 fails because firmware is
    // read with the limit of its 16-bit type, 65535. In the case of the missing channel number the
    // first entry is good, which shows that the index in the message counts from 0.
    const std::vector<Case> cases = {
        {"cut short", true, R"({"finished":"f","source":"sw)", "not JSON"},
        {"an array", true, "[1,2]", "not a JSON object"},
        {"no folder", true, R"({"finished":"f","source":"sweep","pass":true,"channels":[]})",
         "no \"folder\""},
        {"no finish", true, R"({"source":"sweep","folder":"a","pass":true,"channels":[]})",
         "no \"finished\""},
        {"a pass that is no boolean", true,
         R"({"finished":"f","source":"sweep","folder":"a","pass":"yes","channels":[]})",
         R"(neither "verdict" nor "pass")"},
        {"a gain that is a text", true,
         R"({"finished":"f","source":"sweep","folder":"a","pass":true,"channels":[)"
         R"({"channel":0,"gain":"1","pass":true}]})",
         "\"channels[0].gain\" is not a number"},
        {"a negative channel", true,
         R"({"finished":"f","source":"sweep","folder":"a","pass":true,"channels":[)"
         R"({"channel":-1,"pass":true}]})",
         "\"channels[0].channel\" is not a whole number"},
        {"no channels", true, R"({"finished":"f","source":"sweep","folder":"a","pass":true})",
         "no \"channels\""},
        {"a result without a start", false, R"({"finished":"f","pass":true,"channels":[]})",
         "not a result of kmvcal: it has no \"started\""},
        {"an unknown verdict", false, "{" + times + R"("verdict":"maybe","channels":[]})",
         R"("verdict" "maybe" is not a verdict)"},
        {"an unknown rule", false,
         "{" + times + R"("pass":true,"decision_rule":"lenient","channels":[]})",
         R"("decision_rule" "lenient" is neither guarded nor simple)"},
        {"a channel without its number", false,
         "{" + times + R"("pass":true,"channels":[{"channel":0,"pass":true},{"pass":true}]})",
         "channels[1] has no \"channel\""},
        {"a firmware past 16 bits", false,
         "{" + times + R"("pass":true,"identity":{"firmware":70000},"channels":[]})",
         "\"identity.firmware\" is not a whole number from 0 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only run_of_result is given a folder; the history line has to bring its own.
        const auto run = c.line ? run_of_history_line(c.text) : run_of_result(c.text, "/r");
        // Must stop the case when a run was read after all, because error() may be called only on
        // a result that holds an error.
        ASSERT_FALSE(run);
        // A part of the message is enough. That leaves out the upper limit for a channel number,
        // which is the largest std::size_t and depends on the platform.
        EXPECT_THAT(run.error().text(), HasSubstr(c.error));
    }
}

}  // namespace
}  // namespace kmvcal::run_summary_test
