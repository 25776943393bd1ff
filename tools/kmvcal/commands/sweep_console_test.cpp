/*
 * Drives the console and its text helpers with made-up progress, messages and typed lines, and
 * compares the result character by character. The pure functions are checked from tables of cases.
 * The console itself is tested through Transcript, whose callbacks gather standard output in one
 * string and standard-error lines in a list, and hand out scripted answers in order. The console
 * remembers whether a progress line is still open, so in those tests the order of calls is part of
 * what is expected: the same call writes a line end first or not, depending on what was drawn
 * before it.
 */
#include "tools/kmvcal/commands/sweep_console.h"

#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kmvcal {
namespace {

using Phase = Progress::Phase;
using ::testing::ElementsAre;

TEST(SweepConsoleTest, ProgressText) {
    struct Case {
        Progress progress;
        std::string text;
    };
    // The point index counts from zero, so 1 of 5 is shown as "2/5". The SEM is set whatever the
    // phase, so the settling row also shows that it is left out there.
    const auto at = [](Phase phase, std::uint64_t samples, bool settled,
                       std::optional<double> left) {
        Progress p;
        p.point = 1;
        p.points = 5;
        p.set_point = -4096;
        p.phase = phase;
        p.samples = samples;
        p.worst_sem = 0.12345;
        p.settle_s = 0.4567;
        p.settled = settled;
        p.seconds_left = left;
        return p;
    };
    const Case cases[] = {
        {at(Phase::settling, 12, true, 13.2),
         "point 2/5  set  -4096  settling                     12 samples  about 14 s left"},
        {at(Phase::collecting, 120, true, 0.0),
         "point 2/5  set  -4096  collecting                  120 samples  worst SEM 0.1235  "
         "about 0 s left"},
        {at(Phase::collecting, 120, false, std::nullopt),
         "point 2/5  set  -4096  collecting (not settled)    120 samples  worst SEM 0.1235"},
        {at(Phase::reference, 225, true, 3.0),
         "point 2/5  set  -4096  reference                   225 samples  worst SEM 0.1235"},
        {at(Phase::done, 225, true, 31.5),
         "point 2/5  set  -4096  settled in 0.46 s           225 samples  worst SEM 0.1235  "
         "about 32 s left"},
        {at(Phase::done, 225, false, 31.5),
         "point 2/5  set  -4096  NOT SETTLED after 0.5 s     225 samples  worst SEM 0.1235  "
         "about 32 s left"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_text(c.progress), c.text);
    }
}

// The line for terminals of 120, 80, 60 and 40 columns: the widest layout that leaves the last
// column free, so that no terminal wraps it.
TEST(SweepConsoleTest, ProgressLineFitsTheTerminal) {
    // The sample count is fixed here, so the length of a layout varies only with the phase, the
    // settled flag and the time left.
    const auto at = [](Phase phase, bool settled, std::optional<double> left) {
        Progress p;
        p.point = 1;
        p.points = 5;
        p.set_point = -4096;
        p.phase = phase;
        p.samples = 120;
        p.worst_sem = 0.12345;
        p.settle_s = 0.4567;
        p.settled = settled;
        p.seconds_left = left;
        return p;
    };
    // Long values in every column: the six characters of -32768 use up the padding that leaves two
    // blanks before -4096, and five-digit counts and a four-digit time must widen the line instead
    // of being cut.
    Progress large = at(Phase::collecting, false, 1233.2);
    large.point = 11;
    large.points = 20;
    large.set_point = -32768;
    large.samples = 12000;
    large.worst_sem = 123.45671;
    // Several widths sit on a boundary. The full text of the first row is 97 characters, so it is
    // used at 98 columns and given up at 97. The unsettled line of 59 characters still fits 60
    // columns. At 25 columns even the shortest layout is too long and is cut to 24 characters.
    const struct {
        Progress progress;
        int columns;
        std::string line;
    } cases[] = {
        {at(Phase::collecting, true, 13.2), 120,
         "point 2/5  set  -4096  collecting                  120 samples  worst SEM 0.1235  "
         "about 14 s left"},
        {at(Phase::collecting, true, 13.2), 98,
         "point 2/5  set  -4096  collecting                  120 samples  worst SEM 0.1235  "
         "about 14 s left"},
        {at(Phase::collecting, true, 13.2), 97,
         "point 2/5  set  -4096  collecting    120 samples  SEM 0.1235  14 s left"},
        {at(Phase::collecting, true, 13.2), 80,
         "point 2/5  set  -4096  collecting    120 samples  SEM 0.1235  14 s left"},
        {at(Phase::collecting, true, 13.2), 60, "2/5  -4096  collecting  120  SEM 0.1235  14 s"},
        {at(Phase::collecting, true, 13.2), 40, "point 2/5  collecting  14 s left"},
        {at(Phase::collecting, false, 13.2), 80,
         "2/5  -4096  collecting (not settled)  120  SEM 0.1235  14 s"},
        {at(Phase::collecting, false, 13.2), 60,
         "2/5  -4096  collecting (not settled)  120  SEM 0.1235  14 s"},
        {at(Phase::collecting, false, 13.2), 40, "2/5  collecting (not settled)"},
        {at(Phase::collecting, false, 13.2), 25, "2/5  collecting (not set"},
        {at(Phase::settling, true, 13.2), 80,
         "point 2/5  set  -4096  settling                    120 samples  about 14 s left"},
        {at(Phase::settling, true, 13.2), 60,
         "point 2/5  set  -4096  settling    120 samples  14 s left"},
        {at(Phase::reference, true, 3.0), 40, "2/5  -4096  reference  120  SEM 0.1235"},
        {at(Phase::done, true, 31.5), 80,
         "point 2/5  set  -4096  settled in 0.46 s    120 samples  SEM 0.1235  32 s left"},
        {at(Phase::done, false, 31.5), 80,
         "2/5  -4096  NOT SETTLED after 0.5 s  120  SEM 0.1235  32 s"},
        {at(Phase::done, false, 31.5), 40, "2/5  NOT SETTLED after 0.5 s"},
        {large, 120,
         "point 12/20  set -32768  collecting (not settled)  12000 samples  worst SEM 123.4567  "
         "about 1234 s left"},
        {large, 80, "12/20  -32768  collecting (not settled)  12000  SEM 123.4567  1234 s"},
        {large, 40, "12/20  collecting (not settled)"},
    };
    for (const auto& c : cases) {
        const std::string line = progress_line(c.progress, c.columns);
        EXPECT_EQ(line, c.line) << c.columns;
        // Strictly less, as the last column must stay free; checked apart from the text so that an
        // expected line typed too long in the table fails too.
        EXPECT_LT(line.size(), static_cast<std::size_t>(c.columns));
    }
}

// A message said on a terminal breaks between the outputs it names, never inside one, and
// no line is wider than the terminal with the program's name before it.
TEST(SweepConsoleTest, SaidLinesBreakBetweenTheOutputs) {
    // With its comma each of the first three items takes 18 characters and the last takes 27,
    // which together with the prefix decides where the breaks fall.
    const std::string given_back =
        "outputs given back: KMVSH_AO_00 = 100, KMVSH_AO_01 = 110, KMVSH_AO_02 = 120, "
        "KMVSH_KMVSetOutputRelay = 0";
    // The 8 columns of the prefix count against the width. Two items after the heading make 57
    // characters, 65 with the prefix: that fits 80 columns but not 60, and a third item would make
    // 84. The 120-column row equals the 80-column one because wider terminals are treated as 80.
    const struct {
        int columns;
        std::vector<std::string> lines;
    } cases[] = {
        {120,
         {"outputs given back: KMVSH_AO_00 = 100, KMVSH_AO_01 = 110,",
          "  KMVSH_AO_02 = 120, KMVSH_KMVSetOutputRelay = 0"}},
        {80,
         {"outputs given back: KMVSH_AO_00 = 100, KMVSH_AO_01 = 110,",
          "  KMVSH_AO_02 = 120, KMVSH_KMVSetOutputRelay = 0"}},
        {60,
         {"outputs given back: KMVSH_AO_00 = 100,", "  KMVSH_AO_01 = 110, KMVSH_AO_02 = 120,",
          "  KMVSH_KMVSetOutputRelay = 0"}},
        {40,
         {"outputs given back:", "  KMVSH_AO_00 = 100,", "  KMVSH_AO_01 = 110,",
          "  KMVSH_AO_02 = 120,", "  KMVSH_KMVSetOutputRelay = 0"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(said_lines(given_back, 8, c.columns), c.lines) << c.columns;
    }
    // A message that fits comes back as a single line without any indent.
    EXPECT_THAT(said_lines("stopped", 8, 80), ElementsAre("stopped"));
}

TEST(SweepConsoleTest, ReferenceReadings) {
    EXPECT_EQ(parse_volts("4.9987"), 4.9987);
    EXPECT_EQ(parse_volts(" -0.25\t"), -0.25);
    EXPECT_EQ(parse_volts("+1e-3"), 1e-3);
    // The whole line must be a number, so a unit, a decimal comma or a doubled sign refuses it.
    // "nan" and "inf" are refused as not finite, and "1e999" because it is beyond the range of a
    // double.
    for (const char* bad : {"", " ", "V", "4.99 V", "4,99", "nan", "inf", "1e999", "--1"}) {
        EXPECT_EQ(parse_volts(bad), std::nullopt) << bad;
    }
    // An escape character shown raw would be acted on by the terminal, hence its code as text.
    EXPECT_EQ(shown_input("x\x1b"), "xU+001B");
    // The dots come on top of the 40 characters kept, so the result is 43 long.
    EXPECT_EQ(shown_input(std::string(50, 'a')), std::string(40, 'a') + "...");
}

// A console of scripted lines that records what it writes.
struct Transcript {
    using Typed = std::optional<std::expected<std::string, support::ReadFailure>>;

    // The callbacks hold a pointer to this Transcript, so it must outlive the console and stay
    // where it is. With `frame` empty, redrawn lines go through `print` and land in `out` in order
    // with everything else. `check_volts` is not given, so any finite reading is accepted.
    SweepConsole console(bool redraw) {
        return SweepConsole({.print = [this](std::string_view t) { out += t; },
                             .frame = {},
                             .say = [this](std::string_view t) { said.emplace_back(t); },
                             .next_line = [this]() -> Typed {
                                 // Once the script is used up, the empty optional stands for the
                                 // end of the input, so a console that asks once too often gets an
                                 // answer instead of waiting.
                                 if (lines.empty()) {
                                     return std::nullopt;
                                 }
                                 Typed next = lines.front();
                                 lines.pop_front();
                                 return next;
                             },
                             .redraw = redraw,
                             .columns = [this] { return columns; }});
    }
    // Each entry is a typed line or a read failure; a failure is an answer to be refused, not the
    // end of the input.
    std::deque<Typed> lines;
    std::optional<int> columns = 120;  // the terminal's width at each redraw
    std::string out;
    std::vector<std::string> said;
};

// An empty line asks again, a line that is no number or too long is refused with a word on
// how to answer, a number is the reading; the end of the input is none.
TEST(SweepConsoleTest, AsksUntilAReadingIsTyped) {
    Transcript t;
    // One entry for each way round the loop: nothing typed, text that does not parse, a line the
    // reader gave up on, and a reading with blanks around it.
    t.lines = {"", "4.9 V", std::unexpected(support::ReadFailure::too_long), " 4.9987 "};
    SweepConsole console = t.console(false);
    const std::optional<TypedVolts> typed = console.ask_volts("reading? ");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->volts, 4.9987);
    // The resolution follows from the digits typed: four decimals in "4.9987" make 0.0001 V.
    EXPECT_DOUBLE_EQ(*typed->resolution_volts, 1e-4);
    EXPECT_EQ(t.out,
              "reading? reading? \n"
              "not a reading in volts: \"4.9 V\"; type a number such as 4.9987, or -0.0012\n"
              "reading? not a reading in volts: a line of more than 200 bytes; type a number such "
              "as 4.9987, or -0.0012\n"
              "reading? \n");
    t.out.clear();
    // All four scripted lines were taken above, so this question meets the end of the input; it is
    // still written, and its line is ended.
    EXPECT_FALSE(console.ask_volts("reading? ").has_value());
    EXPECT_EQ(t.out, "reading? \n");
}

// A sweep ended by any stop request says how it was stopped, plainly; any other end is an
// error.
TEST(SweepConsoleTest, EveryStopIsSaidAsAStopNotAnError) {
    const struct {
        support::ExitStatus status;
        std::string said;
    } cases[] = {
        {support::ExitStatus::interrupted, "stopped"},
        {support::ExitStatus::terminated, "stopped"},
        {support::ExitStatus::hung_up, "stopped"},
        {support::ExitStatus::quit, "stopped"},
        {support::ExitStatus::user1, "stopped"},
        {support::ExitStatus::alarm, "stopped"},
        {support::ExitStatus::driver_not_alive, "error: stopped"},
        {support::ExitStatus::error, "error: stopped"},
    };
    for (const auto& c : cases) {
        // A new transcript for each status, since `said` accumulates and the check expects exactly
        // one message.
        Transcript t;
        SweepConsole console = t.console(false);
        console.failed({c.status, "stopped"});
        EXPECT_THAT(t.said, ElementsAre(c.said)) << support::code(c.status);
    }
}

// On a terminal the progress line is redrawn in place and ended before anything else is
// written; elsewhere one line per finished point.
TEST(SweepConsoleTest, DrawsTheProgressLineForItsOutput) {
    Progress settling;
    settling.points = 2;
    Progress done = settling;
    done.phase = Phase::done;
    // At the transcript's 120 columns the widest layout fits, so the text drawn on the terminal
    // equals progress_text.
    const std::string settling_text = progress_text(settling);
    const std::string done_text = progress_text(done);

    Transcript terminal;
    {
        SweepConsole console = terminal.console(true);
        console.progress(settling);
        console.progress(settling);
        console.say("a word");
        console.progress(settling);
        console.failed({support::ExitStatus::interrupted, "stopped by Ctrl+C"});
        console.progress(done);
        console.end_line();
    }
    // Each redraw returns to the first column and erases to the end of the line, or a shorter text
    // would leave the tail of a longer one. Two redraws in a row have no line end between them;
    // the message and the failure each add one first, because they find a line open. The finished
    // point and end_line together add just one.
    EXPECT_EQ(terminal.out, "\r\033[K" + settling_text + "\r\033[K" + settling_text + "\n" +
                                "\r\033[K" + settling_text + "\n" + "\r\033[K" + done_text + "\n");
    EXPECT_THAT(terminal.said, ElementsAre("a word", "stopped by Ctrl+C"));

    Transcript file;
    {
        SweepConsole console = file.console(false);
        console.progress(settling);
        console.progress(done);
        console.failed({support::ExitStatus::driver_not_alive, "the driver stopped"});
        console.end_line();
    }
    // The unfinished point leaves no trace in a file, and neither the failure nor end_line adds a
    // line end, as no line is open.
    EXPECT_EQ(file.out, done_text + "\n");
    EXPECT_THAT(file.said, ElementsAre("error: the driver stopped"));
}

// The width is read at each redraw: a window made narrower gets the narrower layout at once,
// one too narrow to redraw gets one line per point as a file does, and a terminal that tells no
// width is taken as 80 columns.
TEST(SweepConsoleTest, ReadsTheWidthAtEachRedraw) {
    Progress settling;
    settling.points = 2;
    settling.set_point = -4096;
    settling.samples = 12;
    settling.seconds_left = 13.2;
    Progress done = settling;
    done.phase = Phase::done;
    const std::string wide =
        "point 1/2  set  -4096  settling                     12 samples  about 14 s left";
    Transcript t;
    SweepConsole console = t.console(true);
    console.progress(settling);
    t.columns = 40;
    console.progress(settling);
    // One column below the minimum: the settling progress draws nothing new here, and the line
    // left open at 40 columns is ended before the finished point is written, in full and not cut
    // to the width.
    t.columns = MIN_REDRAW_COLUMNS - 1;
    console.progress(settling);
    console.progress(done);
    // The wide text is 79 characters, the longest that fits the assumed 80 columns, so a smaller
    // default would show up as a narrower layout.
    t.columns = std::nullopt;
    console.progress(settling);
    // No line end closes the expected text, since the last line is still open and end_line is not
    // called.
    EXPECT_EQ(t.out, "\r\033[K" + wide + "\r\033[K1/2  -4096  settling  12  14 s\n" +
                         progress_text(done) + "\n\r\033[K" + wide);
}

}  // namespace
}  // namespace kmvcal
