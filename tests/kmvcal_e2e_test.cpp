// The real kmvcal against the real simulator on tables of their own: the sweep recovers the
// simulated channels' gain and offset, a bowed channel fails, a driver that stops or a stop
// request ends the run with the outputs given back, a table changed underneath is left alone,
// fit of the saved points gives the same results, and reference readings are typed at a terminal.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <optional>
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
#include "ulvlibsh/table.h"
#include "ulvlibsh/testing/foreign_hold.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace kmvcal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qtest::ExitStatus;
using qtest::Output;
using qtest::Process;
using qtest::ProcessOptions;
using qtest::read_file;
using qtest::wait_or_kill;
using ::testing::HasSubstr;
using ::testing::Not;

// The sweep's bench (the sample table, a folder for the runs, this process's attachment), with
// the model the simulator drew.
struct Bench : e2e::SweepBench {
    // Starts the simulator, seeded, at 100 updates a second, and reads the model it drew.
    std::unique_ptr<Process> start_simulator(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--seed", "20261223", "--period-ms", "10",
                                         "--print-model"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string line;
        auto sim = e2e::start_simulator(table, std::move(args), &line);
        if (!line.empty()) {
            model = json::parse(line);
        }
        return sim;
    }

    ProcessOptions kmvcal_options(std::vector<std::string> args) const {
        return e2e::on_table(table, std::move(args));
    }
    std::vector<std::string> sweep_args(const std::string& out,
                                        std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--records", path("kmvcal.sqlite"), "sweep", "--out",
                                         path(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // A sweep whose first point never ends, to be ended from outside.
    ProcessOptions endless_sweep() const {
        return kmvcal_options(
            sweep_args("run", {"--points", "-8191,8191", "--samples", "1000000"}));
    }
    // Waits until a sweep collects at its first point: the outputs hold its set point.
    bool collecting() const {
        return qtest::eventually([&] { return vars.ao[0]->read_short() == -8191; }, 60s);
    }

    json model;
};

using e2e::Finished;

Finished run_kmvcal(const ProcessOptions& options) {
    return e2e::run_to_end(e2e::kmvcal_path(), options);
}

json read_json(const std::string& path) {
    return json::parse(read_file(path));
}

// Two doubles agree to `digits` significant digits.
void expect_digits(double a, double b, int digits, const std::string& what) {
    EXPECT_LE(std::abs(a - b), std::pow(10.0, -digits) * std::max(std::abs(a), std::abs(b)))
        << what << ": " << a << " against " << b;
}

// Correlated noise and slow settling, as a real input has them: the sweep counts the samples'
// correlation (n_eff below the count), waits out the transient, and its stated standard errors
// cover the model's gains and offsets (within 5 of them: see the test below for the bound).
TEST(KmvcalSweepTest, CorrelatedNoiseAndSettlingAreCoveredByTheStatedErrors) {
    Bench bench;
    auto sim = bench.start_simulator({"--noise", "1.5", "--noise-tau-ms", "40", "--tau-ms", "300"});
    const Finished run =
        run_kmvcal(bench.kmvcal_options(bench.sweep_args("run", {"--sem", "0.3"})));
    ASSERT_EQ(run.status, ExitStatus::exited_with(0)) << run.out << run.err;
    const json result = read_json(bench.path("run/result.json"));
    ASSERT_EQ(result["channels"].size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const json& channel = result["channels"][i];
        const json& drawn = bench.model["channels"][i];
        EXPECT_LT(std::abs(channel["gain"].get<double>() - drawn["gain"].get<double>()),
                  5 * channel["gain_se"].get<double>());
        EXPECT_LT(std::abs(channel["offset"].get<double>() - drawn["offset"].get<double>()),
                  5 * channel["offset_se"].get<double>());
        for (const json& point : channel["points"]) {
            // A lag-one correlation of exp(-10/40) = 0.78: about 8 samples make one, so the
            // point's uncertainty is about sqrt(8) = 2.8 times its sd / sqrt(count) (white
            // noise: 1). The bound leaves room for the estimate's scatter at these few
            // effective samples (some 25 a point at --sem 0.3).
            EXPECT_GT(point["u"].get<double>(), 1.4 * point["sem"].get<double>());
            EXPECT_TRUE(point["settled"].get<bool>());
        }
    }
}

// Up and down against inputs that lag behind their output's last move: the hysteresis shows,
// and past its tolerance it fails the channel.
TEST(KmvcalSweepTest, UpAndDownShowsTheHysteresis) {
    Bench bench;
    auto sim = bench.start_simulator({"--hysteresis", "3"});
    const Finished run = run_kmvcal(bench.kmvcal_options(bench.sweep_args(
        "run", {"--points", "-4096,0,4096", "--updown", "--sem", "0.3", "--channels", "0,1"})));
    ASSERT_EQ(run.status, ExitStatus::exited_with(4)) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("hysteresis"));
    const json result = read_json(bench.path("run/result.json"));
    for (const json& channel : result["channels"]) {
        ASSERT_TRUE(channel["hysteresis"].is_object());
        // Up, the input lags 3 below; down, 3 above: 6 counts apart.
        EXPECT_NEAR(std::abs(channel["hysteresis"]["counts"].get<double>()), 6.0, 1.5);
        EXPECT_EQ(channel["hysteresis_ok"], false);
        EXPECT_EQ(channel["points"].size(), 5u);
    }
    EXPECT_EQ(bench.outputs(), Bench::outputs_before());
}

// A full sweep of eight channels against a seeded simulator recovers every channel's gain and
// offset within the fit's own standard errors, passes, and fit of its points.csv gives the
// same results.
TEST(KmvcalSweepTest, RecoversTheSimulatedChannelsAndFitAgreesWithTheSweep) {
    Bench bench;
    auto sim = bench.start_simulator({"--noise", "1.5", "--tau-ms", "30"});
    const Finished run = run_kmvcal(bench.kmvcal_options(bench.sweep_args("run", {})));
    ASSERT_EQ(run.status, ExitStatus::exited_with(0)) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("outputs given back: KMVSH_AO_00 = 100, KMVSH_AO_01 = 110"));
    EXPECT_EQ(bench.outputs(), Bench::outputs_before());
    EXPECT_EQ(qtest::count_of(run.out, " PASS\n"), 8u) << run.out;
    EXPECT_EQ(qtest::count_of(run.out, "CONDITIONAL"), 2u) << "only the rule's statement";

    const json result = read_json(bench.path("run/result.json"));
    ASSERT_EQ(result["channels"].size(), 8u);
    EXPECT_EQ(result["pass"], true);
    EXPECT_NEAR(result["driver_rate_hz"].get<double>(), 100.0, 10.0);
    // The bound: each estimate is off the model's value by less than 5 standard errors. The
    // estimates are normal about the true values (the noise is Gaussian and independent from
    // sample to sample, the means of hundreds of samples), so one comparison fails with
    // probability 2 (1 - Phi(5)) = 5.7e-7, and the 16 of a run together with less than 1e-5:
    // a correct program fails this test less than once in 10^5 runs.
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const json& channel = result["channels"][i];
        const json& drawn = bench.model["channels"][i];
        EXPECT_EQ(channel["channel"], i);
        const double gain_se = channel["gain_se"].get<double>();
        const double offset_se = channel["offset_se"].get<double>();
        EXPECT_GT(gain_se, 0.0);
        EXPECT_LT(gain_se, 1e-4);
        EXPECT_LT(std::abs(channel["gain"].get<double>() - drawn["gain"].get<double>()),
                  5 * gain_se);
        EXPECT_LT(std::abs(channel["offset"].get<double>() - drawn["offset"].get<double>()),
                  5 * offset_se);
        EXPECT_EQ(channel["pass"], true);
    }
    const std::string points = read_file(bench.path("run/points.csv"));
    EXPECT_EQ(qtest::count_of(points, "\n"), 1u + 5u * 8u);  // the header and 40 rows

    // Refitting the saved points: the same fits to 12 significant digits, the same verdicts.
    const Finished refit = run_kmvcal(
        bench.kmvcal_options({"--records", bench.path("kmvcal.sqlite"), "fit",
                              bench.path("run/points.csv"), "--out", bench.path("refit")}));
    ASSERT_EQ(refit.status, ExitStatus::exited_with(0)) << refit.err;
    const json again = read_json(bench.path("refit/result.json"));
    ASSERT_EQ(again["channels"].size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        const json& a = result["channels"][i];
        const json& b = again["channels"][i];
        for (const char* key : {"gain", "offset", "gain_se", "offset_se", "nonlinearity"}) {
            expect_digits(a[key].get<double>(), b[key].get<double>(), 12,
                          std::string(key) + " of channel " + std::to_string(i));
        }
        for (const char* key : {"pass", "gain_ok", "offset_ok", "linear_ok", "settled_ok"}) {
            EXPECT_EQ(a[key], b[key]) << key;
        }
    }

    // The files of the run, and the run in the records.
    for (const char* name :
         {"report.html", "overview.svg", "residuals-AI00.svg", "residuals-AI07.svg"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(bench.path("run/") + name)) << name;
    }
    const Finished history =
        run_kmvcal(bench.kmvcal_options({"--records", bench.path("kmvcal.sqlite"), "history"}));
    ASSERT_EQ(history.status, ExitStatus::exited_with(0)) << history.err;
    EXPECT_EQ(qtest::count_of(history.out, bench.path("run")), 8u) << history.out;
}

// A bowed input fails the nonlinearity tolerance, with status 4; the straight one passes it.
TEST(KmvcalSweepTest, ABowedModelFailsTheNonlinearityTolerance) {
    struct Case {
        const char* bow;
        int status;
        bool linear;
    };
    for (const Case c : {Case{"20", 4, false}, Case{"0", 0, true}}) {
        SCOPED_TRACE(c.bow);
        Bench bench;
        // A bow of 20 counts at the ends leaves residuals of 6.7 and 13.3 counts about the line
        // through three points, and moves its offset by 13.3 counts, which the offsets drawn
        // within 4 counts keep within the tolerance of 20; the noise moves a mean of 100
        // samples by 0.1.
        auto sim = bench.start_simulator(
            {"--noise", "1", "--offset-spread", "4", "--nonlinearity", c.bow});
        const Finished run = run_kmvcal(bench.kmvcal_options(bench.sweep_args(
            "run", {"--points", "-8191,0,8191", "--samples", "100", "--max-nonlinearity", "3"})));
        EXPECT_EQ(run.status, ExitStatus::exited_with(c.status)) << run.out << run.err;
        const json result = read_json(bench.path("run/result.json"));
        for (const json& channel : result["channels"]) {
            EXPECT_EQ(channel["linear_ok"], c.linear);
            EXPECT_EQ(channel["verdict"], c.linear ? "pass" : "fail");
            // The bow scatters the points some 60 times beyond their noise: the line's gain and
            // offset carry that in their U, and are no plain pass then (conditional at worst).
            const json& decisions = channel["judgements"][0]["decisions"];
            for (const char* quantity : {"gain_error", "offset"}) {
                const std::string verdict = decisions[quantity]["verdict"];
                EXPECT_TRUE(c.linear ? verdict == "pass" : verdict != "fail")
                    << quantity << " " << verdict;
            }
        }
        EXPECT_EQ(bench.outputs(), Bench::outputs_before());
    }
}

// Whatever ends a sweep in the middle, the outputs and the relay request get their values back.
TEST(KmvcalSweepTest, TheOutputsAreGivenBackWhenTheRunEndsEarly) {
    struct Case {
        const char* what;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {"the driver stops", 3,
         "error: the driver stopped: KMVSH_watchdog has not changed for 2 s"},
        {"Ctrl+C", 130, "stopped by Ctrl+C"},
        {"SIGTERM", 143, "stopped by a request to terminate"},
        {"another program writes", 1,
         "error: KMVSH_AO_03 was changed by another program: it holds 1234, where kmvcal wrote "
         "-8191"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        auto sim = bench.start_simulator({"--noise", "1"});
        Process run(e2e::kmvcal_path(), bench.endless_sweep());
        ASSERT_TRUE(bench.collecting()) << run.text(Output::stderr_);
        const std::string_view what = c.what;
        if (what == "the driver stops") {
            sim->send_signal(SIGTERM);
            EXPECT_EQ(sim->wait(30s), ExitStatus::exited_with(0));
        } else if (what == "Ctrl+C") {
            run.send_signal(SIGINT);
        } else if (what == "SIGTERM") {
            run.send_signal(SIGTERM);
        } else {
            bench.vars.ao[3]->write_short(1234);
        }
        EXPECT_EQ(wait_or_kill(run, 60s), ExitStatus::exited_with(c.status))
            << run.text(Output::stderr_);
        const std::string err = run.text(Output::stderr_);
        EXPECT_THAT(err, HasSubstr(c.said));
        EXPECT_THAT(err, HasSubstr("outputs given back: KMVSH_AO_00 = 100"));
        EXPECT_LT(err.find(c.said), err.find("outputs given back")) << "the reason comes first";
        EXPECT_EQ(bench.outputs(), Bench::outputs_before());
    }
}

// Without a live driver nothing is written to the table: the run ends with status 3.
TEST(KmvcalSweepTest, ADriverThatIsNotAliveGetsNothingWritten) {
    Bench bench;
    const auto* base = reinterpret_cast<const std::uint8_t*>(bench.mine.allocation().addr());
    const std::vector<std::uint8_t> before(base,
                                           base + bench.mine.items().size() * ulvlibsh::ITEM_SIZE);
    const Finished run = run_kmvcal(bench.kmvcal_options(bench.sweep_args("run", {})));
    EXPECT_EQ(run.status, ExitStatus::exited_with(3)) << run.err;
    EXPECT_EQ(run.err,
              "kmvcal: error: the driver is not alive: KMVSH_watchdog did not change within 2 s\n");
    const std::vector<std::uint8_t> after(base,
                                          base + bench.mine.items().size() * ulvlibsh::ITEM_SIZE);
    EXPECT_TRUE(before == after) << "the region's bytes are untouched";
    EXPECT_FALSE(std::filesystem::exists(bench.path("run"))) << "a run without results leaves "
                                                                "no folder";
}

// A table whose headers another program rewrote is not written to any more: the fatal error
// says so and names the values to give back by hand.
TEST(KmvcalSweepTest, ATableChangedUnderneathIsLeftAsItIs) {
    Bench bench;
    auto sim = bench.start_simulator({"--noise", "1"});
    Process run(e2e::kmvcal_path(), bench.endless_sweep());
    ASSERT_TRUE(bench.collecting()) << run.text(Output::stderr_);
    // What a process attached with other definition files would do to record KMVSH_AO_05.
    ulvlibsh::LibShItemRaw& raw = bench.vars.ao[5]->raw();
    raw.type_ = 'L';
    raw.length = 4;
    EXPECT_EQ(wait_or_kill(run, 60s), ExitStatus::exited_with(101)) << run.text(Output::stderr_);
    const std::string err = run.text(Output::stderr_);
    EXPECT_THAT(err, HasSubstr("kmvcal: fatal error: record "));
    EXPECT_THAT(err, HasSubstr("nothing more is written to the table; set these by hand: "
                               "KMVSH_AO_00 = 100, KMVSH_AO_01 = 110, "));
    EXPECT_THAT(err, HasSubstr("KMVSH_AO_07 = 170, KMVSH_KMVSetOutputRelay = 0\n"));
    EXPECT_THAT(err, Not(HasSubstr("outputs given back")));
    EXPECT_EQ(bench.vars.ao[0]->read_short(), -8191) << "left as the run wrote it";
    EXPECT_EQ(bench.vars.set_output_relay->read_u8(), 1);
}

// Bad options are refused with status 2 before anything is attached or written.
TEST(KmvcalUsageTest, BadOptionsAreRefusedWithNothingWritten) {
    Bench bench;
    const std::vector<std::vector<std::string>> cases = {
        {"sweep", "--points", "5"},
        {"sweep", "--points", "1,x"},
        {"sweep", "--points", "1,40000"},
        {"sweep", "--channels", "3-1"},
        {"sweep", "--from", "0", "--to", "100"},
        {"sweep", "--points", "1,2", "--from", "0", "--to", "100", "--steps", "3"},
        {"sweep", "--sem", "0"},
        {"sweep", "--sem", "0.1", "--samples", "50"},
        {"sweep", "--rate", "nan"},
        {"sweep", "--park", "32768"},
        {"sweep", "--max-gain-error", "-1"},
        {"sweep", "--bogus"},
        {"fit"},
        {"nothing"},
        {},
    };
    for (std::vector<std::string> args : cases) {
        SCOPED_TRACE(args.empty() ? "(none)" : args.back());
        if (!args.empty() && args.front() == "sweep") {
            args.insert(args.begin() + 1, {"--out", bench.path("run")});
        }
        const Finished run = run_kmvcal(bench.kmvcal_options(args));
        EXPECT_EQ(run.status, ExitStatus::exited_with(2)) << run.err;
        EXPECT_FALSE(std::filesystem::exists(bench.path("run")));
    }
    EXPECT_EQ(bench.outputs(), Bench::outputs_before());

    // A channel the table has no output for is found once attached, still before any write.
    const Finished missing =
        run_kmvcal(bench.kmvcal_options(bench.sweep_args("run", {"--channels", "7-8"})));
    EXPECT_EQ(missing.status, ExitStatus::exited_with(2)) << missing.err;
    EXPECT_THAT(missing.err, HasSubstr("channel 8 has no analog output: the table holds 8"));

    // fit of a file that is missing or does not parse: status 1, no folder.
    qtest::write_file(bench.path("bad.csv"), "point,set_point\n0,1\n");
    for (const char* file : {"missing.csv", "bad.csv"}) {
        const Finished fit =
            run_kmvcal(bench.kmvcal_options({"--records", bench.path("kmvcal.sqlite"), "fit",
                                             bench.path(file), "--out", bench.path("refit")}));
        EXPECT_EQ(fit.status, ExitStatus::exited_with(1)) << fit.err;
        EXPECT_THAT(fit.err, HasSubstr(bench.path(file)));
        EXPECT_FALSE(std::filesystem::exists(bench.path("refit")));
    }

    // A folder that holds files is refused unless --force.
    std::filesystem::create_directories(bench.path("full"));
    qtest::write_file(bench.path("full/keep.txt"), "mine");
    const Finished full = run_kmvcal(bench.kmvcal_options(bench.sweep_args("full", {})));
    EXPECT_EQ(full.status, ExitStatus::exited_with(1)) << full.err;
    EXPECT_THAT(full.err, HasSubstr("is not empty; --force writes into it"));
    EXPECT_EQ(read_file(bench.path("full/keep.txt")), "mine");
    EXPECT_EQ(bench.outputs(), Bench::outputs_before());
}

// Every file a command cannot read or write is named in what it says: the definition files (with
// the commands that set up the folder, before the records or a run's folder are touched), an
// export or a reference file where no folder is, and the records a history without runs read.
TEST(KmvcalFileErrorTest, TheErrorNamesTheFile) {
    Bench bench;
    const ulvlibsh::testing::TempTable bare(ulvlibsh::testing::required_lines(), "");
    std::filesystem::remove(bare.dir() + "/memsh.mem");
    const std::string records = bench.path("kmvcal.sqlite");
    const std::string nowhere = bench.path("missing/x.json");
    const std::string unreadable = "kmvcal: error: cannot read definition file " + bare.dir() +
                                   "/memsh.mem: No such file or directory; set up " + bare.dir() +
                                   " with: mkdir -p " + bare.dir() + "/log && cp ";
    struct Case {
        const ulvlibsh::testing::TempTable& table;
        std::vector<std::string> args;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {bare, {"--records", records, "sweep", "--out", bench.path("run")}, 1, unreadable},
        {bare, {"--records", records, "restore"}, 1, unreadable},
        {bench.table,
         {"--records", records, "records", "export", "--json", "--out", nowhere},
         1,
         "kmvcal: error: cannot write the export " + nowhere + ": "},
        {bench.table,
         {"--records", records, "reference", "add", bench.path("missing/ref.json")},
         1,
         "kmvcal: error: cannot read " + bench.path("missing/ref.json") + ": "},
        {bench.table,
         {"--records", records, "history"},
         0,
         "no runs recorded in the records at " + records + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        const Finished run = run_kmvcal(e2e::on_table(c.table, c.args));
        EXPECT_EQ(run.status, ExitStatus::exited_with(c.status)) << run.err;
        EXPECT_THAT(run.out + run.err, HasSubstr(c.said));
    }
    EXPECT_FALSE(std::filesystem::exists(bench.path("run"))) << "no run folder without a table";
    EXPECT_FALSE(ulvlibsh::testing::region_exists(bare.region())) << "nothing attached";
    EXPECT_EQ(bench.outputs(), Bench::outputs_before());
}

// Reference readings typed at a terminal: an empty line asks again, a bad number is refused,
// and the output's and the input's errors come apart in the results.
TEST(KmvcalReferenceTest, ReadingsTypedAtATerminalSeparateOutputAndInputErrors) {
    Bench bench;
    auto sim = bench.start_simulator({"--noise", "0.5"});
    ProcessOptions o = ProcessOptions::in_terminal();
    o.args = {"--root", bench.table.dir(), "--region", bench.table.region()};
    for (const std::string& a :
         bench.sweep_args("run", {"--reference", "--reference-file",
                                  e2e::write_reference_file(bench.path("meter.json")), "--channels",
                                  "0-1", "--points", "-4096,4096", "--samples", "50"})) {
        o.args.push_back(a);
    }
    Process run(e2e::kmvcal_path(), o);
    // The reference instrument reads the outputs 0.1 % high: the output's gain is 1.001.
    const double output_gain = 1.001;
    const std::string question = "the reference reading in volts? ";
    std::size_t asked = 0;
    auto wait_for_question = [&] {
        ++asked;
        return qtest::eventually(
            [&] { return qtest::count_of(run.text(Output::terminal), question) >= asked; }, 120s);
    };
    for (const int set_point : {-4096, 4096}) {
        for (int channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE(channel);
            ASSERT_TRUE(wait_for_question()) << run.text(Output::terminal);
            EXPECT_THAT(run.text(Output::terminal),
                        HasSubstr(fmt::format("KMVSH_AO_0{} set to {}", channel, set_point)));
            if (set_point < 0 && channel == 0) {
                run.type("\r");  // empty: the same question again
                ASSERT_TRUE(wait_for_question()) << run.text(Output::terminal);
                run.type("4.9 V\r");
                ASSERT_TRUE(wait_for_question()) << run.text(Output::terminal);
                EXPECT_THAT(run.text(Output::terminal),
                            HasSubstr("not a reading in volts: \"4.9 V\""));
            }
            run.type(fmt::format("{:.9f}\r", set_point / 819.1 * output_gain));
        }
    }
    ASSERT_EQ(wait_or_kill(run, 120s), ExitStatus::exited_with(0)) << run.text(Output::terminal);
    const json result = read_json(bench.path("run/result.json"));
    ASSERT_EQ(result["channels"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const json& channel = result["channels"][i];
        const double gain = bench.model["channels"][i]["gain"].get<double>();
        expect_digits(channel["output"]["gain"].get<double>(), output_gain, 8, "output gain");
        // The input reads the output through its own gain: against the reference, that gain
        // divided by the instrument's.
        EXPECT_NEAR(channel["input"]["gain"].get<double>(), gain / output_gain, 1e-3);
        EXPECT_NEAR(channel["gain"].get<double>(), gain, 1e-3);
        // Typed to nine decimals, the readings still carry the instrument's accuracy: no line
        // and no point of a reference run states an uncertainty of 0.
        ASSERT_EQ(channel["judgements"].size(), 3u);
        for (const json& line : channel["judgements"]) {
            SCOPED_TRACE(line["kind"].get<std::string>());
            for (const char* quantity : {"gain_error", "offset"}) {
                EXPECT_GT(line[quantity]["expanded"].get<double>(), 0.0) << quantity;
            }
            for (const json& point : line["points"]) {
                EXPECT_GT(point["budget"]["expanded"].get<double>(), 0.0);
            }
        }
        // The output's gain error carries the instrument's 0.0035 % of reading, rectangular:
        // 35 ppm / sqrt(3) = 20.2 ppm at least.
        EXPECT_GE(channel["judgements"][1]["gain_error"]["combined"].get<double>(), 20.2);
    }
    EXPECT_EQ(bench.outputs(), Bench::outputs_before());
}

}  // namespace
}  // namespace kmvcal
