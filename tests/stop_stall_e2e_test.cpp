// The real tools with an output that nobody reads and with every stop signal: a stop takes
// effect however stuck standard output is, the sweep gives its outputs and the relay request
// back first and ends with the stop's status, record never skips a row and says when they back
// up, and watch on a terminal draws only the rows the terminal has.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_files.h"
#include "tests/harness/programs.h"
#include "tests/harness/sweep_bench.h"
#include "ulvlibsh/table.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace stop_stall {
namespace {

using namespace std::chrono_literals;
using qtest::ExitStatus;
using qtest::Output;
using qtest::Process;
using qtest::ProcessOptions;
using qtest::Stream;
using qtest::wait_or_kill;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The generous bound of a failure: a stop that works ends the program within the 2 s deadline;
// one that does not never ends it.
constexpr auto ENDS_WITHIN = 60s;

// A table of the sample definitions with this process attached, which keeps it while the
// programs come and go and reads back what they leave in it.
struct StallBench : e2e::SweepBench {};

// The stop signals a test sends to a stuck program, and the status each must end it with.
struct StopSignal {
    const char* name;
    int signal;
    int status;
};
const StopSignal STUCK_STOPS[] = {{"SIGTERM", SIGTERM, 143}, {"SIGINT", SIGINT, 130}};

// A sweep of many short points into a pipe that nobody reads: once the pipe is full, the
// sweep goes on (its points advance), and a stop ends it with the stop's status and the outputs
// and the relay request given back.
TEST(StalledOutputTest, ASweepIntoAStalledPipeStopsWithItsStatusAndGivesTheOutputsBack) {
    for (const StopSignal& stop : STUCK_STOPS) {
        SCOPED_TRACE(stop.name);
        StallBench bench;
        auto sim = e2e::start_simulator(bench.table, {"--seed", "7", "--period-ms", "2"});
        ProcessOptions o = bench.sweep(
            "run", {"--from", "-100", "--to", "100", "--steps", "1000", "--samples", "2"});
        o.stdout_ = Stream::stalled_pipe();
        Process run(e2e::kmvcal_path(), o);
        // The first point, then a line per point: 200 points are several times what the pipe
        // holds.
        ASSERT_TRUE(qtest::eventually([&] { return bench.vars.ao[0]->read_short() == -100; }, 60s))
            << run.text(Output::stderr_);
        ASSERT_TRUE(qtest::eventually(
            [&] {
                const int now = bench.vars.ao[0]->read_short();
                return now >= -60 && now <= 100;
            },
            120s))
            << "the sweep did not get past a full pipe: " << run.text(Output::stderr_);
        run.send_signal(stop.signal);
        EXPECT_EQ(wait_or_kill(run, ENDS_WITHIN), ExitStatus::exited_with(stop.status))
            << run.text(Output::stderr_);
        EXPECT_THAT(run.text(Output::stderr_), HasSubstr("outputs given back"));
        EXPECT_EQ(bench.outputs(), StallBench::outputs_before());
    }
}

// A sweep that has given the outputs back and is held up writing its end to a pipe that
// nobody reads ends on a stop within its deadline, with the stop's status.
TEST(StalledOutputTest, ASweepHeldUpAtItsEndStopsWithItsStatus) {
    StallBench bench;
    auto sim = e2e::start_simulator(bench.table, {"--seed", "7", "--period-ms", "2"});
    ProcessOptions o =
        bench.sweep("run", {"--from", "-100", "--to", "100", "--steps", "200", "--samples", "2"});
    o.stdout_ = Stream::stalled_pipe();
    Process run(e2e::kmvcal_path(), o);
    ASSERT_TRUE(qtest::eventually([&] { return bench.vars.ao[0]->read_short() == -100; }, 60s))
        << run.text(Output::stderr_);
    // Its 200 lines are more than the pipe holds: the sweep ends its points, gives the outputs
    // back and then waits for the reader.
    ASSERT_TRUE(
        qtest::eventually([&] { return bench.outputs() == StallBench::outputs_before(); }, 120s))
        << run.text(Output::stderr_);
    ASSERT_TRUE(run.wait_for_text(Output::stderr_, "outputs given back", ENDS_WITHIN));
    run.send_signal(SIGTERM);
    EXPECT_EQ(wait_or_kill(run, ENDS_WITHIN), ExitStatus::exited_with(143))
        << run.text(Output::stderr_);
    EXPECT_EQ(bench.outputs(), StallBench::outputs_before());
}

// Every signal whose default action ends the process is a stop request of a running sweep:
// the outputs and the relay request are given back, and the status is 128 + the signal's
// number, with the stop named.
TEST(StalledOutputTest, EverySignalThatWouldEndASweepGivesTheOutputsBackWithItsStatus) {
    const struct {
        int signal;
        const char* said;
    } cases[] = {
        {SIGHUP, "stopped by SIGHUP"},   {SIGQUIT, "stopped by SIGQUIT"},
        {SIGUSR1, "stopped by SIGUSR1"}, {SIGUSR2, "stopped by SIGUSR2"},
        {SIGALRM, "stopped by SIGALRM"}, {SIGTERM, "stopped by a request to terminate"},
        {SIGINT, "stopped by Ctrl+C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        StallBench bench;
        auto sim = e2e::start_simulator(bench.table, {"--seed", "7", "--period-ms", "10"});
        Process run(e2e::kmvcal_path(),
                    bench.sweep("run", {"--points", "-8191,8191", "--samples", "1000000"}));
        ASSERT_TRUE(qtest::eventually(
            [&] {
                return bench.vars.ao[0]->read_short() == -8191 &&
                       bench.vars.set_output_relay->read_u8() == 1;
            },
            60s))
            << run.text(Output::stderr_);
        run.send_signal(c.signal);
        EXPECT_EQ(wait_or_kill(run, ENDS_WITHIN), ExitStatus::exited_with(128 + c.signal))
            << run.text(Output::stderr_);
        const std::string err = run.text(Output::stderr_);
        EXPECT_THAT(err, HasSubstr(c.said));
        EXPECT_THAT(err, HasSubstr("outputs given back"));
        EXPECT_EQ(bench.outputs(), StallBench::outputs_before());
    }
}

// A reader that went away is a stop of the sweep (SIGPIPE, status 141) with the outputs given
// back; for watch it is a write error (status 1), as it was before.
TEST(StalledOutputTest, AReaderThatIsGoneStopsASweepAndFailsAWatch) {
    {
        StallBench bench;
        auto sim = e2e::start_simulator(bench.table, {"--seed", "7", "--period-ms", "2"});
        ProcessOptions o = bench.sweep(
            "run", {"--from", "-100", "--to", "100", "--steps", "1000", "--samples", "2"});
        o.stdout_ = Stream::broken_pipe();
        Process run(e2e::kmvcal_path(), o);
        EXPECT_EQ(wait_or_kill(run, 120s), ExitStatus::exited_with(141))
            << run.text(Output::stderr_);
        EXPECT_THAT(run.text(Output::stderr_), HasSubstr("stopped by SIGPIPE"));
        EXPECT_THAT(run.text(Output::stderr_), HasSubstr("outputs given back"));
        EXPECT_EQ(bench.outputs(), StallBench::outputs_before());
    }
    {
        const StallBench bench;
        ProcessOptions o = e2e::on_table(bench.table, {"watch", "--rate", "100"});
        o.stdout_ = Stream::broken_pipe();
        Process watch(e2e::ulvsh_path(), o);
        EXPECT_EQ(wait_or_kill(watch, ENDS_WITHIN), ExitStatus::exited_with(1));
        EXPECT_THAT(watch.text(Output::stderr_),
                    HasSubstr("error: cannot write to standard output: "));
    }
}

// watch into a pipe that nobody reads keeps its pace (its frames wait in the lane, the newest
// replacing the older) and ends on a stop as a watch does, with status 0.
TEST(StalledOutputTest, AWatchIntoAStalledPipeKeepsItsPaceAndEndsOnAStop) {
    for (const StopSignal& stop : STUCK_STOPS) {
        SCOPED_TRACE(stop.name);
        const StallBench bench;
        ProcessOptions o = e2e::on_table(bench.table, {"watch", "--rate", "100"});
        o.stdout_ = Stream::stalled_pipe();
        Process watch(e2e::ulvsh_path(), o);
        // A frame of the whole table is more than the pipe holds: the first fills it. Sleeps
        // between later frames show the loop going on past it.
        ASSERT_TRUE(watch.wait_for_main_thread_sleeps(20, ENDS_WITHIN))
            << "the watch did not go on past a full pipe";
        watch.send_signal(stop.signal);
        EXPECT_EQ(wait_or_kill(watch, ENDS_WITHIN), ExitStatus::exited_with(0))
            << watch.text(Output::stderr_);
    }
}

// record into a pipe that nobody reads keeps its schedule while its rows wait; a stop gives
// them a moment to go, then ends with the stop's status, saying how many were not written.
TEST(StalledOutputTest, ARecordIntoAStalledPipeStopsWithItsStatusAndCountsTheRowsLeft) {
    for (const StopSignal& stop : STUCK_STOPS) {
        SCOPED_TRACE(stop.name);
        const StallBench bench;
        ProcessOptions o = e2e::on_table(bench.table, {"record", "KMVSH_*", "--rate", "1000"});
        o.stdout_ = Stream::stalled_pipe();
        Process record(e2e::ulvsh_path(), o);
        // A row per sleep: 200 rows of every KMVSH_ record are several times what the pipe holds.
        ASSERT_TRUE(record.wait_for_main_thread_sleeps(200, ENDS_WITHIN))
            << "the recording did not go on past a full pipe";
        record.send_signal(stop.signal);
        EXPECT_EQ(wait_or_kill(record, ENDS_WITHIN), ExitStatus::exited_with(stop.status))
            << record.text(Output::stderr_);
        EXPECT_THAT(record.text(Output::stderr_),
                    ContainsRegex("error: output stalled: [0-9]+ rows not written"));
    }
}

// Rows are never skipped: when the rows waiting for a reader fill the bounded queue, the
// recording ends by itself with status 1, counting the rows it could not write.
TEST(StalledOutputTest, ARecordWhoseRowsBackUpEndsWithStatusOne) {
    const StallBench bench;
    ProcessOptions o = e2e::on_table(bench.table, {"record", "KMVSH_AO_00", "--rate", "1000"});
    o.stdout_ = Stream::stalled_pipe();
    Process record(e2e::ulvsh_path(), o);
    EXPECT_EQ(wait_or_kill(record, 180s), ExitStatus::exited_with(1))
        << record.text(Output::stderr_);
    const std::string err = record.text(Output::stderr_);
    std::smatch count;
    ASSERT_TRUE(
        std::regex_search(err, count, std::regex("output stalled: ([0-9]+) rows not written")))
        << err;
    // The queue's 4096 rows, the one being written and the one refused.
    EXPECT_GE(std::stoul(count[1].str()), 4096u) << err;
    EXPECT_THAT(err, Not(HasSubstr("recorded ")));
}

// A stop signal is kmvsim's end too, with status 0 and the table released, whichever signal.
TEST(StalledOutputTest, EverySignalThatWouldEndKmvsimStopsItCleanly) {
    for (const int signal : {SIGHUP, SIGQUIT, SIGUSR1, SIGTERM}) {
        SCOPED_TRACE(signal);
        const StallBench bench;
        // With its model printed, kmvsim has attached and takes its stop requests.
        auto sim = e2e::start_simulator(bench.table,
                                        {"--seed", "7", "--period-ms", "10", "--print-model"});
        sim->send_signal(signal);
        EXPECT_EQ(wait_or_kill(*sim, ENDS_WITHIN), ExitStatus::exited_with(0))
            << sim->text(Output::stderr_);
    }
}

// A signal the tool was started to ignore stays ignored (nohup): the hang-up does not end the
// watch, a later SIGTERM does.
TEST(StalledOutputTest, AHangUpIgnoredAtStartStaysIgnored) {
    const StallBench bench;
    // The shell's nohup: SIGHUP ignored, then the program.
    ProcessOptions o = e2e::on_table(bench.table, {});
    std::vector<std::string> args = {"-c", R"(trap '' HUP; exec "$0" "$@")", e2e::ulvsh_path()};
    args.insert(args.end(), o.args.begin(), o.args.end());
    args.insert(args.end(), {"watch", "--rate", "100"});
    o.args = args;
    Process watch("/bin/sh", o);
    ASSERT_TRUE(watch.wait_for_main_thread_sleeps(2, ENDS_WITHIN));
    watch.send_signal(SIGHUP);
    // Still drawing frames after the hang-up: it went on.
    ASSERT_TRUE(watch.wait_for_main_thread_sleeps(5, ENDS_WITHIN)) << "the hang-up ended it";
    watch.send_signal(SIGTERM);
    EXPECT_EQ(wait_or_kill(watch, ENDS_WITHIN), ExitStatus::exited_with(0));
}

// A text of the table holding escape sequences, recorded to a terminal, reaches it by their
// codes: nothing retitles or clears the terminal. Into a file the bytes are kept as they are.
TEST(RecordOnATerminalTest, ControlCharactersInValuesReachTheTerminalByTheirCode) {
    const StallBench bench;
    const std::string hostile = "\x1b]0;PWNED\a\x1b[2J";
    const ulvlibsh::LibShItem* text = bench.mine.find("MEMSH_BenchOperator");
    ASSERT_NE(text, nullptr);
    text->write_bytes({reinterpret_cast<const std::uint8_t*>(hostile.data()), hostile.size()});
    const std::vector<std::string> record = {"record", "MEMSH_BenchOperator", "--rate",
                                             "10",     "--duration",          "0.2"};

    ProcessOptions o = ProcessOptions::in_terminal();
    o.args = {"--root", bench.table.dir(), "--region", bench.table.region()};
    o.args.insert(o.args.end(), record.begin(), record.end());
    Process on_terminal(e2e::ulvsh_path(), o);
    EXPECT_EQ(wait_or_kill(on_terminal, ENDS_WITHIN), ExitStatus::exited_with(0));
    const std::string screen = on_terminal.text(Output::terminal);
    EXPECT_THAT(screen, HasSubstr("MEMSH_BenchOperator"));
    EXPECT_THAT(screen, HasSubstr("PWNED"));
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
    EXPECT_EQ(screen.find('\a'), std::string::npos) << screen;

    const e2e::Finished to_pipe =
        e2e::run_to_end(e2e::ulvsh_path(), e2e::on_table(bench.table, record));
    EXPECT_EQ(to_pipe.status, ExitStatus::exited_with(0)) << to_pipe.err;
    EXPECT_THAT(to_pipe.out, HasSubstr(hostile));
}

// The definitions of a table of `records` plain records beside the catalogue's own.
std::string many_records(int records) {
    std::string lines = ulvlibsh::testing::required_lines();
    for (int k = 0; k < records; ++k) {
        lines += fmt::format("V{:06}=W\n", k);
    }
    return lines;
}

// On a terminal of 24 rows, watch of a table of 10^5 records draws the first records that fit
// and one row counting the others; the last record is never drawn.
TEST(WatchOnATerminalTest, DrawsOnlyTheRowsTheTerminalHas) {
    const ulvlibsh::testing::TempTable table(many_records(100'000), "");
    const ulvlibsh::LibShTable mine = ulvlibsh::LibShTable::attach(table.settings());
    const std::size_t records = mine.items().size();
    ProcessOptions o = ProcessOptions::in_terminal();
    o.rows = 24;
    o.args = {"--root", table.dir(), "--region", table.region(), "watch", "--rate", "100"};
    o.env.emplace_back("TERM", "xterm");
    Process watch(e2e::ulvsh_path(), o);
    // 24 rows: the title, the header, 20 records, "+N more", and the cursor's line.
    const std::string more = fmt::format("+{} more", records - 20);
    ASSERT_TRUE(watch.wait_for_text(Output::terminal, more, ENDS_WITHIN))
        << watch.text(Output::terminal).substr(0, 4000);
    watch.send_signal(SIGTERM);
    EXPECT_EQ(wait_or_kill(watch, ENDS_WITHIN), ExitStatus::exited_with(0));
    const std::string screen = watch.text(Output::terminal);
    EXPECT_THAT(screen, Not(HasSubstr("KMVSH_V099999")));
    EXPECT_THAT(screen, Not(HasSubstr(fmt::format("+{} more", records - 21))))
        << "a frame with a row too many";
}

}  // namespace
}  // namespace stop_stall
