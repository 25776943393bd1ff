// The real kmvcal and ulvsh with files and names as someone set on breaking them would give:
// kmvcal fit of a points.csv far past the rows it reads ends with the cap named, quickly and in
// little memory; a file of a header alone is an error; kmvcal history of a history carrying
// escape sequences shows them escaped, on a terminal too; a sweep larger than fit reads back and
// names to write with a control character are refused before the table is touched.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_files.h"
#include "tests/harness/programs.h"
#include "tests/harness/sweep_bench.h"
#include "ulvlibsh/table.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace fit_input_e2e {
namespace {

using namespace std::chrono_literals;
using e2e::Finished;
using qtest::ExitStatus;
using qtest::Output;
using qtest::Process;
using qtest::ProcessOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// A table of the sample definitions with this process's own attachment (which keeps it while
// the programs come and go), its outputs at values of the test's, and a folder for the files.
struct FitCheckBench : e2e::SweepBench {
    std::vector<int> before = outputs_before();
};

// The most memory any child of this test process has held at once, in bytes: Linux keeps the
// peak resident size of the largest child reaped (ru_maxrss, in KiB).
std::uint64_t peak_memory_of_children() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// kmvcal fit of a 66 MB points.csv of 3.67 million tiny rows, within the bytes fit reads but
// 36 times the rows: refused at the first row past the cap, the cap named, status 1, no folder
// made, and the memory held far from what 3.67 million points would take.
TEST(KmvcalFitInputTest, AFileFarPastTheRowCapEndsWithTheCapNamed) {
    const FitCheckBench bench;
    const std::string file = bench.path("points.csv");
    {
        std::ofstream out(file, std::ios::binary);
        out << "point,set_point,channel,count,mean,sd,sem,min,max\n";
        const std::string row = "0,0,0,1,0,0,0,0,0\n";
        std::string block;
        for (int k = 0; k < 10'000; ++k) {
            block += row;
        }
        for (int k = 0; k < 367; ++k) {
            out << block;
        }
        ASSERT_TRUE(out.good());
    }
    ASSERT_GT(std::filesystem::file_size(file), 63'000'000u);

    const Finished fit = bench.kmvcal({"fit", file, "--out", bench.path("refit")});
    EXPECT_EQ(fit.status, ExitStatus::exited_with(1)) << fit.err;
    EXPECT_EQ(fit.err,
              fmt::format("kmvcal: error: {}: line 100002: more than 100000 rows of points, the "
                          "most kmvcal fit reads (a sweep never writes more)\n",
                          file));
    EXPECT_EQ(fit.out, "");
    EXPECT_FALSE(std::filesystem::exists(bench.path("refit")));
    // The file itself (66 MB) and the rows kept, with room for a checked build's own: not the
    // gigabytes of every row in memory.
    EXPECT_LT(peak_memory_of_children(), std::uint64_t{1} << 30);
}

// A points.csv that is only its header (a run that wrote nothing, a file cut short) is an
// error, status 1, with nothing left behind: no "0 of 0 channels pass".
TEST(KmvcalFitInputTest, AHeaderAloneIsAnError) {
    const FitCheckBench bench;
    for (const char* header :
         {"point,set_point,channel,count,mean,sd,sem,min,max,settle_s,settled,reference_volts\n",
          "point,set_point,channel,count,mean,sd,sem,min,max\r\n\r\n"}) {
        SCOPED_TRACE(header);
        qtest::write_file(bench.path("points.csv"), header);
        const Finished fit =
            bench.kmvcal({"fit", bench.path("points.csv"), "--out", bench.path("refit")});
        EXPECT_EQ(fit.status, ExitStatus::exited_with(1)) << fit.err;
        EXPECT_THAT(fit.err, HasSubstr(bench.path("points.csv") +
                                       ": line 1: the header has no rows of points after it: "
                                       "nothing to fit\n"));
        EXPECT_THAT(fit.out, Not(HasSubstr("channels pass")));
        EXPECT_FALSE(std::filesystem::exists(bench.path("refit")));
    }
}

// Rows no sweep writes are refused with their line, and a stray byte or an escape sequence of
// the file reaches standard error escaped.
TEST(KmvcalFitInputTest, HostileRowsAreRefusedWithTheirLineAndShownEscaped) {
    const FitCheckBench bench;
    const std::string header = "point,set_point,channel,count,mean,sd,sem,min,max\n";
    const std::string good = "0,-100,0,10,-100.5,1,0.3,-102,-99\n";
    struct Case {
        std::string row;
        std::string error;
    };
    const Case cases[] = {
        {"1,100,0,0,100.5,1,0.3,99,102\n", "line 3: count 0: a point holds at least one sample"},
        {"1,100,0,10,100.5,1,-0.3,99,102\n", "line 3: sem -0.3 is negative"},
        {"1,100,0,10,100.5,NaN,0.3,99,102\n", "line 3: sd \"NaN\" is not a finite number"},
        {"1,100,0,10,inf,1,0.3,99,102\n", "line 3: mean \"inf\" is not a finite number"},
        {"1,100,0,10,100.5\xFF,1,0.3,99,102\n", "line 3: mean \"100.50xFF\" is not a number"},
        {"1,100,0,10,\x1B]0;PWNED\x07\x1B[2J,1,0.3,99,102\n",
         "line 3: mean \"U+001B]0;PWNEDU+0007U+001B[2J\" is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        qtest::write_file(bench.path("points.csv"), header + good + c.row);
        const Finished fit =
            bench.kmvcal({"fit", bench.path("points.csv"), "--out", bench.path("refit")});
        EXPECT_EQ(fit.status, ExitStatus::exited_with(1)) << fit.err;
        EXPECT_EQ(fit.err,
                  fmt::format("kmvcal: error: {}: {}\n", bench.path("points.csv"), c.error));
        EXPECT_FALSE(std::filesystem::exists(bench.path("refit")));
    }
}

// A history whose folder and start carry escape sequences (written by hand, or by another
// program): kmvcal history shows them escaped, on a pipe and on a terminal, and the terminal
// receives not one ESC or BEL.
TEST(KmvcalHistoryInputTest, EscapeSequencesOfTheHistoryAreShownEscaped) {
    const FitCheckBench bench;
    const std::string channel =
        R"({"channel":0,"gain":1.0001,"offset":0.25,"gain_error_ppm":100.0,"nonlinearity":0.5,)"
        R"("noise":0.3,"pass":true})";
    qtest::write_file(
        bench.path("history.jsonl"),
        R"({"started":"\u001b]0;PWNED\u0007\u001b[2J","finished":"x","source":"sweep",)"
        R"("folder":"/runs/\u001b[31mred\u009b0m","pass":true,"channels":[)" +
            channel + "]}\n");
    const std::vector<std::string> args = {
        "--root",    bench.table.dir(),          "--region", bench.table.region(), "history",
        "--history", bench.path("history.jsonl")};

    ProcessOptions piped_options;
    piped_options.args = args;
    const Finished piped = e2e::run_to_end(e2e::kmvcal_path(), piped_options);
    ASSERT_EQ(piped.status, ExitStatus::exited_with(0)) << piped.err;
    EXPECT_THAT(piped.out, HasSubstr("U+001B]0;PWNEDU+0007U+001B[2J"));
    EXPECT_THAT(piped.out, HasSubstr("/runs/U+001B[31mredU+009B0m"));
    EXPECT_EQ(piped.out.find('\x1B'), std::string::npos);
    EXPECT_EQ(piped.out.find('\x07'), std::string::npos);
    EXPECT_EQ(piped.out.find("\xC2\x9B"), std::string::npos);

    ProcessOptions options = ProcessOptions::in_terminal();
    options.args = args;
    Process on_terminal(e2e::kmvcal_path(), options);
    ASSERT_EQ(qtest::wait_or_kill(on_terminal, 60s), ExitStatus::exited_with(0))
        << on_terminal.text(Output::terminal);
    const std::string seen = on_terminal.text(Output::terminal);
    EXPECT_THAT(seen, HasSubstr("U+001B]0;PWNEDU+0007U+001B[2J"));
    EXPECT_EQ(seen.find('\x1B'), std::string::npos) << seen;
    EXPECT_EQ(seen.find('\x07'), std::string::npos) << seen;
}

// A sweep that would write more rows than fit reads back ends with status 2 at once, with the
// table as it was and no folder made, although a driver is there to run it: 12501 set points on
// the 8 channels taken without --channels, or a count of channels named.
TEST(KmvcalSweepSizeTest, ARunLargerThanFitReadsIsRefusedWithTheTableUntouched) {
    const FitCheckBench bench;
    auto sim = e2e::start_simulator(bench.table, {"--period-ms", "10"});
    std::string points;
    for (int k = 0; k < 12'501; ++k) {
        points += fmt::format("{}{}", k == 0 ? "" : ",", k - 6250);
    }
    struct Case {
        std::vector<std::string> plan;
        std::string message;
    };
    const Case cases[] = {
        {{"--points", points},
         "--points: 12501 set points on 8 channels (the most taken without --channels) make "
         "100008 rows of points, more than the 100000 a run may have"},
        {{"--channels", "0-200", "--from", "-8000", "--to", "8000", "--steps", "500"},
         "--channels: 500 set points on 201 channels make 100500 rows of points"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {
            "sweep",     "--out", bench.path("run"), "--records", bench.path("kmvcal.sqlite"),
            "--samples", "2"};
        args.insert(args.end(), c.plan.begin(), c.plan.end());
        const Finished run = bench.kmvcal(args);
        EXPECT_EQ(run.status, ExitStatus::exited_with(2)) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_FALSE(std::filesystem::exists(bench.path("run")));
        EXPECT_FALSE(std::filesystem::exists(bench.path("kmvcal.sqlite")));
        EXPECT_EQ(bench.outputs(), bench.before);
    }
}

// --out (and --history) names with a line feed or an escape sequence are refused with status 2
// before anything is made or written, by kmvcal's sweep and fit and by ulvsh record alike.
TEST(OutputNameTest, NamesWithControlCharactersAreRefusedBeforeAnythingIsWritten) {
    const FitCheckBench bench;
    auto sim = e2e::start_simulator(bench.table, {"--period-ms", "10"});
    qtest::write_file(bench.path("points.csv"),
                      "point,set_point,channel,count,mean,sd,sem,min,max\n"
                      "0,-100,0,10,-100.5,1,0.3,-102,-99\n1,100,0,10,100.5,1,0.3,99,102\n");
    const std::string newline = bench.path("a\nb");
    const std::string escape = bench.path("\x1B]0;PWNED\x07");
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {e2e::kmvcal_path(),
         {"sweep", "--samples", "2", "--out", newline},
         "--out: the name \"" + bench.path("aU+000Ab") + "\" holds a control character (U+000A)"},
        {e2e::kmvcal_path(),
         {"sweep", "--samples", "2", "--out", bench.path("run"), "--history", escape},
         "--history: the name \"" + bench.path("U+001B]0;PWNEDU+0007") +
             "\" holds a control character (U+001B)"},
        {e2e::kmvcal_path(),
         {"fit", bench.path("points.csv"), "--out", escape},
         "--out: the name \"" + bench.path("U+001B]0;PWNEDU+0007") +
             "\" holds a control character (U+001B)"},
        {e2e::ulvsh_path(),
         {"record", "KMVSH_AI_00", "--rate", "100", "--duration", "0.05", "--out", newline},
         "--out: the name \"" + bench.path("aU+000Ab") + "\" holds a control character (U+000A)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Finished run = e2e::run_to_end(c.program, e2e::on_table(bench.table, c.args));
        EXPECT_EQ(run.status, ExitStatus::exited_with(2)) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_EQ(run.err.find('\x1B'), std::string::npos);
        EXPECT_EQ(run.out, "");
        // Nothing made: the folder holds the test's points.csv alone.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bench.folder.path()), {}), 1);
        EXPECT_EQ(bench.outputs(), bench.before);
    }
}

}  // namespace
}  // namespace fit_input_e2e
