// One calibration at a time per table, with the real kmvcal, ulvsh and kmvsim on tables of their
// own: a killed sweep's saved values are given back by the next sweep or by `kmvcal restore`,
// never the energised state; a second sweep is refused at once with the first's pid while the
// first ends normally; `ulvsh set` of what a running sweep holds needs --force; and set takes
// negative numbers and texts starting with '-' as values.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_files.h"
#include "testing/text.h"
#include "tests/harness/programs.h"
#include "tests/harness/sweep_bench.h"
#include "ulvlibsh/table.h"

namespace claim_e2e {
namespace {

using namespace std::chrono_literals;
using e2e::Finished;
using qtest::ExitStatus;
using qtest::Output;
using qtest::Process;
using qtest::ProcessOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// The names of the values a sweep of the sample table saves and gives back.
std::vector<std::string> saved_names() {
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) {
        names.push_back(fmt::format("KMVSH_AO_{:02}", i));
    }
    names.emplace_back("KMVSH_KMVSetOutputRelay");
    return names;
}

// A table of the sample definition files with the simulator driving it, the outputs at values
// of their own before any sweep, a folder for the runs, and this process's attachment.
struct ClaimBench : e2e::SweepBench {
    static std::string values_before() { return "100\n110\n120\n130\n140\n150\n160\n170\n0\n"; }
    static std::string given_back_before() {
        return "outputs given back: KMVSH_AO_00 = 100, KMVSH_AO_01 = 110, KMVSH_AO_02 = 120, "
               "KMVSH_AO_03 = 130, KMVSH_AO_04 = 140, KMVSH_AO_05 = 150, KMVSH_AO_06 = 160, "
               "KMVSH_AO_07 = 170, KMVSH_KMVSetOutputRelay = 0";
    }

    void start_simulator() {
        sim = e2e::start_simulator(table, {"--seed", "7", "--period-ms", "10"});
    }

    // The record of a run in progress, beside the table's lock.
    std::string record_path() const {
        return (std::filesystem::path(table.dir()) / ("kmvcal-" + table.region() + ".run"))
            .string();
    }

    // A sweep of every channel whose first point never ends.
    ProcessOptions endless_sweep(const std::string& out) const {
        return sweep(out, {"--points", "-8191,8191", "--samples", "1000000"});
    }
    // Waits until a sweep collects at its first point with its record written.
    bool collecting() const {
        return qtest::eventually(
            [&] {
                return vars.ao[0]->read_short() == -8191 && std::filesystem::exists(record_path());
            },
            60s);
    }

    Finished ulvsh(std::vector<std::string> args) const {
        return e2e::run_to_end(e2e::ulvsh_path(), e2e::on_table(table, std::move(args)));
    }
    // The values a sweep saves, as `ulvsh get` reads them.
    std::string saved_values() const {
        std::vector<std::string> args = {"get"};
        for (const std::string& name : saved_names()) {
            args.push_back(name);
        }
        const Finished got = ulvsh(args);
        EXPECT_EQ(got.status, ExitStatus::exited_with(0)) << got.err;
        return got.out;
    }

    std::unique_ptr<Process> sim;
};

// Kills a sweep that collects at its first point, and checks that it left the outputs energised
// and its record behind; returns its pid.
int kill_a_running_sweep(ClaimBench& bench) {
    Process run(e2e::kmvcal_path(), bench.endless_sweep("killed"));
    EXPECT_TRUE(bench.collecting()) << run.text(Output::stderr_);
    run.send_signal(SIGKILL);
    EXPECT_EQ(run.wait(60s), ExitStatus::killed_by(SIGKILL));
    EXPECT_EQ(bench.saved_values(), "-8191\n-8191\n-8191\n-8191\n-8191\n-8191\n-8191\n-8191\n1\n");
    EXPECT_TRUE(std::filesystem::exists(bench.record_path()));
    return run.pid();
}

// A killed sweep never finished: the next sweep says so, gives back what the killed one saved
// (not the energised outputs it left), runs, and at its end gives those same values back.
TEST(KilledSweepTest, TheNextSweepGivesBackTheValuesFromBeforeTheKilledRun) {
    ClaimBench bench;
    bench.start_simulator();
    const int killed = kill_a_running_sweep(bench);

    const Finished next = bench.kmvcal({"sweep", "--out", bench.path("next"), "--history",
                                        bench.path("history.jsonl"), "--channels", "0-1",
                                        "--points", "-4096,4096", "--samples", "5"});
    EXPECT_EQ(next.status, ExitStatus::exited_with(0)) << next.err;
    EXPECT_THAT(next.err,
                HasSubstr(fmt::format("a run that did not finish (process {}, started ", killed)));
    EXPECT_THAT(next.err, HasSubstr(ClaimBench::given_back_before() + "\n"));
    // Its own give-back at its end: the values from before the killed run, not -8191 and 1.
    EXPECT_THAT(next.err, HasSubstr("outputs given back: KMVSH_AO_00 = 100, KMVSH_AO_01 = 110, "
                                    "KMVSH_KMVSetOutputRelay = 0"));
    EXPECT_THAT(next.err, Not(HasSubstr("= -8191")));
    EXPECT_LT(next.err.find("did not finish"), next.err.find(ClaimBench::given_back_before()));
    EXPECT_LT(next.err.find(ClaimBench::given_back_before()),
              next.err.find("KMVSH_AO_01 = 110, KMVSH_KMVSetOutputRelay = 0"))
        << "the killed run's values go back before this sweep runs";
    EXPECT_EQ(bench.saved_values(), ClaimBench::values_before());
    EXPECT_FALSE(std::filesystem::exists(bench.record_path()));
}

// kmvcal restore gives back what a killed sweep saved, once; with no record there is nothing
// to restore; while a sweep runs it is refused and changes nothing.
TEST(KilledSweepTest, RestoreGivesBackTheValuesFromBeforeTheKilledRunOnlyWhenNoSweepRuns) {
    ClaimBench bench;
    bench.start_simulator();
    const int killed = kill_a_running_sweep(bench);
    // Nobody holds the table now: set writes, and says what restore would do over it.
    const Finished set = bench.ulvsh({"set", "KMVSH_AO_05", "7"});
    EXPECT_EQ(set.status, ExitStatus::exited_with(0)) << set.err;
    EXPECT_THAT(set.err, HasSubstr("note: a sweep that did not finish left " + bench.record_path() +
                                   "; `kmvcal restore` gives back"));
    EXPECT_EQ(bench.vars.ao[5]->read_short(), 7);

    const Finished restored = bench.kmvcal({"restore"});
    EXPECT_EQ(restored.status, ExitStatus::exited_with(0)) << restored.err;
    EXPECT_THAT(
        restored.err,
        HasSubstr(fmt::format("kmvcal: a run that did not finish (process {}, started ", killed)));
    EXPECT_THAT(restored.err, HasSubstr(ClaimBench::given_back_before() + "\n"));
    EXPECT_EQ(bench.saved_values(), ClaimBench::values_before());
    EXPECT_FALSE(std::filesystem::exists(bench.record_path()));

    const Finished again = bench.kmvcal({"restore"});
    EXPECT_EQ(again.status, ExitStatus::exited_with(0)) << again.err;
    EXPECT_EQ(again.err, "kmvcal: nothing to restore: no run in progress is recorded in " +
                             bench.record_path() + "\n");

    // A running sweep's record is its own: restore leaves its energised outputs alone.
    Process run(e2e::kmvcal_path(), bench.endless_sweep("running"));
    ASSERT_TRUE(bench.collecting()) << run.text(Output::stderr_);
    const Finished refused = bench.kmvcal({"restore"});
    EXPECT_EQ(refused.status, ExitStatus::exited_with(1)) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr(fmt::format(
                                 "kmvcal: error: the table is in use by another sweep: process {} "
                                 "holds ",
                                 run.pid())));
    EXPECT_THAT(refused.err, HasSubstr("; nothing was restored\n"));
    EXPECT_EQ(bench.vars.ao[0]->read_short(), -8191);
    EXPECT_EQ(bench.vars.set_output_relay->read_u8(), 1);
    EXPECT_TRUE(std::filesystem::exists(bench.record_path()));
    run.send_signal(SIGTERM);
    EXPECT_EQ(qtest::wait_or_kill(run, 60s), ExitStatus::exited_with(143));
    EXPECT_EQ(bench.saved_values(), ClaimBench::values_before());
    EXPECT_FALSE(std::filesystem::exists(bench.record_path())) << "given back whole: it goes";
}

// A second sweep on the table, on the same channels or on others (the relay request is one for
// all), is refused at once with the first's pid and writes nothing; the first, held at its
// reference question meanwhile, then ends normally with its outputs given back.
TEST(TwoSweepsTest, TheSecondIsRefusedAtOnceAndTheFirstEndsNormally) {
    const struct {
        const char* what;
        const char* first;
        const char* second;
    } cases[] = {{"the same channels", "0-1", "0-1"}, {"disjoint channels", "0", "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClaimBench bench;
        bench.start_simulator();
        ProcessOptions o = ProcessOptions::in_terminal();
        o.args = bench
                     .sweep("first", {"--reference", "--reference-file",
                                      e2e::write_reference_file(bench.path("m.json")), "--channels",
                                      c.first, "--points", "-4096,4096", "--samples", "20"})
                     .args;
        Process first(e2e::kmvcal_path(), o);
        const std::string question = "the reference reading in volts? ";
        std::size_t asked = 0;
        auto next_question = [&] {
            ++asked;
            return qtest::eventually(
                [&] { return qtest::count_of(first.text(Output::terminal), question) >= asked; },
                120s);
        };
        ASSERT_TRUE(next_question()) << first.text(Output::terminal);

        const std::string held = bench.saved_values();
        const Finished second = bench.kmvcal({"sweep", "--out", bench.path("second"), "--history",
                                              bench.path("history.jsonl"), "--channels", c.second,
                                              "--points", "-100,100", "--samples", "5"});
        EXPECT_EQ(second.status, ExitStatus::exited_with(1)) << second.err;
        EXPECT_THAT(second.err,
                    HasSubstr(fmt::format("kmvcal: error: the table is in use by another sweep: "
                                          "process {} holds ",
                                          first.pid())));
        EXPECT_THAT(second.err, HasSubstr("; the sweep did not start\n"));
        EXPECT_EQ(bench.saved_values(), held) << "the second wrote nothing";
        EXPECT_FALSE(std::filesystem::exists(bench.path("second")));

        const std::size_t channels = std::string_view(c.first) == "0" ? 1 : 2;
        for (const int set_point : {-4096, 4096}) {
            for (std::size_t k = 0; k < channels; ++k) {
                if (set_point != -4096 || k != 0) {
                    ASSERT_TRUE(next_question()) << first.text(Output::terminal);
                }
                first.type(fmt::format("{:.9f}\r", set_point / 819.1));
            }
        }
        EXPECT_EQ(qtest::wait_or_kill(first, 120s), ExitStatus::exited_with(0))
            << first.text(Output::terminal);
        EXPECT_THAT(first.text(Output::terminal),
                    HasSubstr("outputs given back: KMVSH_AO_00 = 100, "));
        EXPECT_EQ(bench.saved_values(), ClaimBench::values_before());
        EXPECT_FALSE(std::filesystem::exists(bench.record_path()));
    }
}

// What a running sweep holds (its outputs and the relay request) is refused to ulvsh set, the
// rest is not; --force writes it, and the sweep finds the change.
TEST(HeldOutputsTest, SetRefusesWhatARunningSweepHoldsUnlessForced) {
    ClaimBench bench;
    bench.start_simulator();
    Process run(e2e::kmvcal_path(), bench.sweep("run", {"--channels", "0-1", "--points",
                                                        "-8191,8191", "--samples", "1000000"}));
    ASSERT_TRUE(bench.collecting()) << run.text(Output::stderr_);
    const std::string holder = fmt::format("held by a running sweep (process {})", run.pid());

    const struct {
        std::vector<std::string> args;
        int status;
        std::string said;
    } cases[] = {
        {{"set", "KMVSH_AO_00", "5"}, 1, "KMVSH_AO_00: " + holder},
        {{"set", "KMVSH_AO_05", "9", "KMVSH_AO_01", "5"}, 1, "KMVSH_AO_01: " + holder},
        {{"set", "KMVSH_KMVSetOutputRelay", "0"}, 1, "KMVSH_KMVSetOutputRelay: " + holder},
        {{"set", "KMVSH_AO_05", "7"}, 0, ""},  // not one of the sweep's channels
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Finished set = bench.ulvsh(c.args);
        EXPECT_EQ(set.status, ExitStatus::exited_with(c.status)) << set.err;
        EXPECT_THAT(set.err, HasSubstr(c.said));
        if (c.status != 0) {
            EXPECT_THAT(set.err, HasSubstr("nothing was written (--force writes anyway)"));
            EXPECT_EQ(bench.vars.ao[5]->read_short(), 150) << "nothing of a refused command";
        }
    }
    EXPECT_EQ(bench.vars.ao[0]->read_short(), -8191);
    EXPECT_EQ(bench.vars.ao[1]->read_short(), -8191);
    EXPECT_EQ(bench.vars.ao[5]->read_short(), 7);
    EXPECT_EQ(bench.vars.set_output_relay->read_u8(), 1);
    EXPECT_TRUE(run.running());

    const Finished forced = bench.ulvsh({"set", "--force", "KMVSH_AO_00", "5"});
    EXPECT_EQ(forced.status, ExitStatus::exited_with(0)) << forced.err;
    EXPECT_THAT(forced.err, HasSubstr("warning: writing KMVSH_AO_00, " + holder));
    EXPECT_EQ(qtest::wait_or_kill(run, 60s), ExitStatus::exited_with(1));
    EXPECT_THAT(run.text(Output::stderr_),
                HasSubstr("KMVSH_AO_00 was changed by another program: it holds 5"));
    EXPECT_FALSE(std::filesystem::exists(bench.record_path()));
}

// Negative numbers and texts that start with '-' are values, without a "--".
TEST(SetValuesTest, NegativeNumbersAndTextsStartingWithADashAreValues) {
    const e2e::SampleTable table;
    const ulvlibsh::LibShTable mine = ulvlibsh::LibShTable::attach(table.settings());
    const struct {
        std::vector<std::string> set;
        const char* name;
        const char* read;
    } cases[] = {
        {{"KMVSH_AO_04", "-5"}, "KMVSH_AO_04", "-5\n"},
        {{"KMVSH_LastContact", "-.5"}, "KMVSH_LastContact", "-0.5\n"},
        {{"MEMSH_BenchOperator", "-rf"}, "MEMSH_BenchOperator", "-rf\n"},
        {{"MEMSH_BenchOperator", "--force"}, "MEMSH_BenchOperator", "--force\n"},
        {{"--", "KMVSH_AO_04", "-32768"}, "KMVSH_AO_04", "-32768\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.set));
        std::vector<std::string> args = {"set"};
        args.insert(args.end(), c.set.begin(), c.set.end());
        const Finished set = e2e::run_to_end(e2e::ulvsh_path(), e2e::on_table(table, args));
        EXPECT_EQ(set.status, ExitStatus::exited_with(0)) << set.err;
        const Finished got =
            e2e::run_to_end(e2e::ulvsh_path(), e2e::on_table(table, {"get", c.name}));
        EXPECT_EQ(got.out, c.read) << got.err;
    }
}

}  // namespace
}  // namespace claim_e2e
