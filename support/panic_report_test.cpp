/*
 * Checks rendering, frame cutting, path shortening and message assembly on hand-made values, then
 * raises real panics on a thread and reads back what was logged. In the real-panic tests
 * fail_in_test stores the line of its own panic call in panic_line, and first_line() builds the
 * expected text from it. That text is therefore right only once records_of_a_panic_in_a_thread()
 * has returned.
 */
#include "support/panic_report.h"

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/thread.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace support {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TraceFrame frame_of(std::vector<TraceFunction> functions) {
    return TraceFrame{std::move(functions)};
}

// The values of a function are its name, file, line and column. A column of 0 is left out, so 12
// and 0 print as ":12" while 3 and 17 print as ":3:17".
TEST(RenderTraceTest, FrameLayouts) {
    const struct {
        std::vector<TraceFrame> frames;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{frame_of({{"calib::draw()", "src/calib/display.cpp", 12, 0}})},
         "   0: calib::draw()\n"
         "             at src/calib/display.cpp:12\n"},
        {{frame_of({{"f()", "a.cpp", 3, 17}})}, "   0: f()\n             at a.cpp:3:17\n"},
        // Nothing known of the address, a name without a position, a position without a name.
        {{frame_of({}), frame_of({{"g()", "", 0, 0}}), frame_of({{"", "b.cpp", 8, 0}})},
         "   0: <unknown>\n"
         "   1: g()\n"
         "   2: <unknown>\n"
         "             at b.cpp:8\n"},
        // Inlined functions, innermost first, share the frame's number.
        {{frame_of({{"inner()", "i.h", 5, 0}, {"middle()", "", 0, 0}, {"outer()", "o.cpp", 9, 2}})},
         "   0: inner()\n"
         "             at i.h:5\n"
         "      middle()\n"
         "      outer()\n"
         "             at o.cpp:9:2\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_trace(c.frames), c.text);
    }
}

TEST(RenderTraceTest, NumbersRightAlignedInFourColumns) {
    // 10001 frames are numbered 0 to 10000, so the last number has five digits: the width of four
    // is a minimum, and a longer number is printed whole and moves its line to the right.
    std::vector<TraceFrame> frames(10001, frame_of({{"f()", "", 0, 0}}));
    const std::string text = render_trace(frames);
    EXPECT_THAT(text, StartsWith("   0: f()\n   1: f()\n"));
    EXPECT_THAT(text, HasSubstr("\n   9: f()\n  10: f()\n"));
    EXPECT_THAT(text, HasSubstr("\n9999: f()\n10000: f()\n"));
}

TEST(FramesBelowReportTest, DropsTheReportMachinery) {
    const auto named = [](std::vector<std::string> names) {
        TraceFrame frame;
        for (auto& n : names) {
            frame.functions.push_back({std::move(n), "", 0, 0});
        }
        return frame;
    };
    const auto names_of = [](const std::vector<TraceFrame>& frames) {
        std::vector<std::string> out;
        for (const auto& f : frames) {
            // The last function is the one that holds the inlined ones, so it names the frame. "?"
            // keeps a frame without functions visible in the result, apart from one that was
            // dropped.
            out.push_back(f.functions.empty() ? "?" : f.functions.back().name);
        }
        return out;
    };
    // Written with parameter lists, as demangled symbols have them, because the match needs the
    // "(" right after the name.
    const std::string panic = "base::panic(std::basic_string_view<char>, std::source_location)";
    const std::string report = "base::report_panic(std::basic_string_view<char>, unsigned int)";
    const struct {
        std::vector<TraceFrame> frames;
        std::vector<std::string> left;
    } cases[] = {
        {{named({"capture()"}), named({"hook()"}), named({report}), named({panic}),
          named({"caller()"}), named({"main"})},
         {"caller()", "main"}},
        // report_panic inlined into panic: one frame.
        {{named({"capture()"}), named({report, panic}), named({"caller()"})}, {"caller()"}},
        // An exception that escaped to the thread's top is reported from there.
        {{named({"capture()"}), named({report}), named({"base::run_main(f)"})},
         {"base::run_main(f)"}},
        // Nothing to recognise (no symbols): everything stays.
        {{frame_of({}), named({"x()"})}, {"?", "x()"}},
        // A function merely named like the machinery is not it.
        {{named({"base::panicky()"}), named({"y()"})}, {"base::panicky()", "y()"}},
    };
    // In the first case the run is frames 2 and 3, so frames 0 to 3 go and "caller()" comes first.
    // In the second the run is a single frame holding both functions.
    for (const auto& c : cases) {
        EXPECT_EQ(names_of(frames_below_report(c.frames)), c.left);
    }
}

TEST(RelativeToRootTest, StripsOnlyTheRoot) {
    const struct {
        std::string_view file;
        std::string_view root;
        std::string_view relative;
    } cases[] = {
        {"/work/q/src/log.cpp", "/work/q/", "src/log.cpp"},
        {"/usr/include/c++/12/bits/std_function.h", "/work/q/",
         "/usr/include/c++/12/bits/std_function.h"},
        {"/work/quimbrel/src/a.cpp", "/work/q/", "/work/quimbrel/src/a.cpp"},
        {"src/a.cpp", "", "src/a.cpp"},
    };
    // The "/work/quimbrel/" case shares the letters "/work/q" with the root but not its final
    // slash, so it stays whole. An empty root changes nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(relative_to_root(c.file, c.root), c.relative);
    }
}

TEST(PanicMessageTest, FirstLineThenTrace) {
    EXPECT_EQ(panic_message({"main", "index out of range", "src/calib/loop.cpp", 41}, "   0: f\n"),
              "thread 'main' panicked at 'index out of range': src/calib/loop.cpp:41\n   0: f\n");
    EXPECT_EQ(panic_message({"<unnamed>", "x", "", 0}, ""),
              "thread '<unnamed>' panicked at 'x': <unknown>:0\n");
}

// Written on the panicking thread and read by the test after the join, which orders the two
// accesses, so a plain variable is enough.
unsigned panic_line = 0;

// Kept out of line so that the function has a frame of its own, which the tests look for as frame
// 0.
[[gnu::noinline]] void fail_in_test() {
    // The panic call must stay on the line directly after this one; a line put between them would
    // make the stored number wrong.
    panic_line = __LINE__ + 1;
    base::panic("boom");
}

// The one record that a panic in fail_in_test() on a thread named "reporter" logs.
std::vector<ulvlibsh::testing::CapturedRecord> records_of_a_panic_in_a_thread() {
    // Capturing from debug upward means that a stray record of a lower level would also be seen
    // and break the tests' count of one.
    ulvlibsh::testing::CapturedLog log(base::log::Level::debug);
    install_panic_report();
    auto thread = base::spawn_thread("reporter", [] { fail_in_test(); });
    EXPECT_TRUE(thread.has_value());
    if (thread) {
        // Joining first means the panic has been reported before the hook is replaced and the
        // records are read.
        thread->join();
    }
    base::set_panic_hook(nullptr);
    return log.records();
}

std::string first_line() {
    return fmt::format("thread 'reporter' panicked at 'boom': support/panic_report_test.cpp:{}\n",
                       panic_line);
}

TEST(PanicReportTest, OneErrorRecordWithTheTraceFromTheCaller) {
    const auto records = records_of_a_panic_in_a_thread();
    // An ASSERT, because the lines below index records[0] and must not run on an empty list.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::log::Level::error);
    EXPECT_EQ(records[0].target, "panic");
    const std::string& message = records[0].message;
    const std::string first = first_line();
    ASSERT_THAT(message, StartsWith(first));
    // Frame 0 is the function that called base::panic (named from the symbol table).
    const std::string trace = message.substr(first.size());
    // regex_match has to cover the whole trace: "[^\\n]*" admits a qualifier before the name
    // within the line, and "[^]*" takes all the rest, line feeds included, which "." would not
    // match.
    EXPECT_TRUE(std::regex_match(trace, std::regex("   0: [^\\n]*fail_in_test\\(\\)\\n[^]*")))
        << trace;
    EXPECT_THAT(trace, HasSubstr("\n   1: "));
    EXPECT_THAT(trace, Not(HasSubstr("base::panic(")));
    EXPECT_THAT(trace, Not(HasSubstr("report_fatal_error")));
    EXPECT_TRUE(trace.ends_with("\n"));
}

TEST(PanicReportTest, TheCallersFrameHasTheLineOfTheCall) {
    if (!QUIMBREL_DEBUG_INFO) {
        GTEST_SKIP() << "source lines in stack traces come from debug information, and this "
                        "build has none (its compiler flags have no -g)";
    }
    const auto records = records_of_a_panic_in_a_thread();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_THAT(records[0].message, StartsWith(first_line()));
    // Kept in a named string because the matches in `m` refer to its characters and are read after
    // the match.
    const std::string trace = records[0].message.substr(first_line().size());
    const std::regex frame0(
        "   0: [^\\n]*fail_in_test\\(\\)\\n"
        "             at support/panic_report_test\\.cpp:([0-9]+)(:[0-9]+)?\\n[^]*");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(trace, m, frame0)) << trace;
    // The first group is the line number of frame 0; the column after it is optional. It equals
    // the line of the call because resolve looks up the byte before the return address, while the
    // return address itself may already belong to a later line.
    EXPECT_EQ(std::stoul(m[1]), panic_line);
}

}  // namespace
}  // namespace support
