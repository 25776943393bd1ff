// The tools on terminals of 80 x 24 and 40 x 12: what kmvcal sweep and ulvsh watch leave on the
// screen, read back through a model of the terminal (testing/screen.h). No line is wider than
// the window, a redrawn line leaves no stale copies above it, and watch's frame stays put with
// its header on top.
#include <algorithm>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/screen.h"
#include "testing/text.h"
#include "tests/harness/programs.h"
#include "tests/harness/sweep_bench.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace terminal_e2e {
namespace {

using namespace std::chrono_literals;
using qtest::ExitStatus;
using qtest::Output;
using qtest::Process;
using qtest::ProcessOptions;
using qtest::Screen;
using qtest::wait_or_kill;
using ::testing::IsEmpty;
using ::testing::StartsWith;

struct TerminalSize {
    unsigned short rows;
    unsigned short columns;
};
constexpr TerminalSize SIZES[] = {{24, 80}, {12, 40}};

// A program started on a pseudo-terminal of `size`, all three streams on it.
ProcessOptions on_terminal(const TerminalSize& size, std::vector<std::string> args) {
    ProcessOptions o = ProcessOptions::in_terminal();
    o.rows = size.rows;
    o.columns = size.columns;
    o.args = std::move(args);
    o.env.emplace_back("TERM", "xterm");
    return o;
}

// Every row the terminal showed: those scrolled off the top, then the screen's.
std::vector<std::string> all_rows(const Screen& screen) {
    std::vector<std::string> rows = screen.scrolled_off();
    for (std::string& line : screen.lines()) {
        rows.push_back(std::move(line));
    }
    return rows;
}

std::size_t rows_matching(const std::vector<std::string>& rows, const std::regex& pattern) {
    return static_cast<std::size_t>(std::count_if(
        rows.begin(), rows.end(), [&](const auto& r) { return std::regex_search(r, pattern); }));
}

// A sweep of three points on eight channels: each point's progress line is redrawn many times,
// and one line per point stays, ended when the point is done; no line of the sweep reaches the
// window's edge, and the outputs given back are said in lines that fit, broken between the
// outputs.
TEST(TerminalTest, SweepProgressFitsTheWindowAndLeavesOneLinePerPoint) {
    for (const TerminalSize& size : SIZES) {
        SCOPED_TRACE(fmt::format("{} x {}", size.columns, size.rows));
        e2e::SweepBench bench;
        auto sim = e2e::start_simulator(bench.table, {"--seed", "1", "--period-ms", "10"});
        Process run(e2e::kmvcal_path(),
                    on_terminal(size, bench
                                          .sweep("run", {"--points", "-4096,0,4096", "--channels",
                                                         "0-7", "--samples", "100"})
                                          .args));
        ASSERT_EQ(wait_or_kill(run, 120s), ExitStatus::exited_with(0))
            << run.text(Output::terminal);
        const std::string bytes = run.text(Output::terminal);
        ASSERT_GE(qtest::count_of(bytes, "\r\x1b[K"), 3U) << "every point drawn in place";

        // The sweep's part, up to the summary: nothing wider than the window.
        const std::size_t summary = bytes.find("Tolerances:");
        ASSERT_NE(summary, std::string::npos) << bytes;
        Screen sweep(size.rows, size.columns);
        sweep.feed(bytes.substr(0, summary));
        EXPECT_LE(sweep.longest_line(), size.columns) << bytes.substr(0, summary);

        Screen screen(size.rows, size.columns);
        screen.feed(bytes);
        const std::vector<std::string> rows = all_rows(screen);
        const std::string shown = fmt::format("{}", fmt::join(rows, "\n"));
        // One line per point, each short of the last column; no stale redraw anywhere. A
        // progress line is left unfinished only where the sweep said something (a driver that
        // paused on a busy machine, say): it ends the line on purpose before the message.
        const std::regex point_line("^(point )?[1-3]/3  ");
        std::size_t done = 0;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const std::string& row = rows[k];
            if (!std::regex_search(row, point_line)) {
                continue;
            }
            EXPECT_LT(row.size(), size.columns) << row;
            if (row.find("settled in ") != std::string::npos) {
                ++done;
            } else {
                EXPECT_TRUE(k + 1 < rows.size() && rows[k + 1].starts_with("kmvcal: "))
                    << "a stale progress line: " << row << "\n"
                    << shown;
            }
        }
        EXPECT_EQ(done, 3U) << shown;

        // The outputs given back: a first line and lines indented under it, each within the
        // window (and 80 columns), broken after an output's value.
        const auto first = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
            return r.starts_with("kmvcal: outputs given back:");
        });
        ASSERT_NE(first, rows.end()) << shown;
        std::string said;
        for (auto row = first; row != rows.end(); ++row) {
            if (row != first && !row->starts_with("kmvcal:   ")) {
                break;
            }
            EXPECT_LE(row->size(), size.columns) << *row;
            said += row->substr(row == first ? 8 : 10) + " ";
            if (row->ends_with("= 0")) {
                break;  // the relay request, named last
            }
            EXPECT_TRUE(row->ends_with(",") || row->ends_with(":")) << *row;
        }
        EXPECT_EQ(said,
                  "outputs given back: KMVSH_AO_00 = 100, KMVSH_AO_01 = 110, KMVSH_AO_02 = 120, "
                  "KMVSH_AO_03 = 130, KMVSH_AO_04 = 140, KMVSH_AO_05 = 150, KMVSH_AO_06 = 160, "
                  "KMVSH_AO_07 = 170, KMVSH_KMVSetOutputRelay = 0 ");
        EXPECT_EQ(bench.outputs(), e2e::SweepBench::outputs_before());
    }
}

// The definitions of a table with a record of a long name first, then `records` plain ones.
std::string many_records(int records) {
    std::string lines = "A_RECORD_WHOSE_NAME_IS_LONGER_THAN_A_NARROW_WINDOW_IS_WIDE=W\n";
    lines += ulvlibsh::testing::required_lines();
    for (int k = 0; k < records; ++k) {
        lines += fmt::format("V{:03}=W\n", k);
    }
    return lines;
}

// watch of more records than the window has rows: every frame is drawn from the top, its
// title and header on the first two rows, the records that fit, and "+N more" on the last row
// but one (the cursor's); nothing scrolls, no line reaches the window's edge, and no stale copy
// of a frame is left.
TEST(TerminalTest, WatchFramesStayInTheWindowWithTheirHeaderOnTop) {
    const ulvlibsh::testing::TempTable table(many_records(100), "");
    const ulvlibsh::LibShTable mine = ulvlibsh::LibShTable::attach(table.settings());
    const std::size_t records = mine.items().size();
    for (const TerminalSize& size : SIZES) {
        SCOPED_TRACE(fmt::format("{} x {}", size.columns, size.rows));
        Process watch(e2e::ulvsh_path(),
                      on_terminal(size, {"--root", table.dir(), "--region", table.region(), "watch",
                                         "--rate", "100"}));
        ASSERT_TRUE(qtest::eventually(
            [&] { return qtest::count_of(watch.text(Output::terminal), "ulvsh watch  ") >= 5; },
            60s))
            << watch.text(Output::terminal);
        watch.send_signal(SIGTERM);
        ASSERT_EQ(wait_or_kill(watch, 60s), ExitStatus::exited_with(0));

        Screen screen(size.rows, size.columns);
        screen.feed(watch.text(Output::terminal));
        const std::vector<std::string> lines = screen.lines();
        const std::string shown = fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_THAT(screen.scrolled_off(), IsEmpty()) << shown;
        EXPECT_LT(screen.longest_line(), size.columns) << shown;
        // The title, the header, rows - 4 records, "+N more", and the cursor's line.
        ASSERT_EQ(lines.size(), size.rows - 1U) << shown;
        EXPECT_THAT(lines[0], StartsWith("ulvsh watch  "));
        EXPECT_THAT(lines[1], StartsWith("index  name"));
        EXPECT_THAT(lines[2], StartsWith("    0  "));
        EXPECT_EQ(lines.back(), fmt::format("+{} more", records - (size.rows - 4U)));
        EXPECT_EQ(rows_matching(lines, std::regex("^ulvsh watch")), 1U) << shown;
    }
}

}  // namespace
}  // namespace terminal_e2e
