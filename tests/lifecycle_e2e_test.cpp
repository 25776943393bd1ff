// The program as the operator runs it: start-up, the stop on a console control event, the exit
// statuses and reports, and what the log records look like in the file and on the terminal.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/process.h"
#include "tests/harness/log_records.h"
#include "tests/harness/monitor_texts.h"
#include "tests/harness/program_root.h"

namespace quimbrel::testing {
namespace {

using namespace std::chrono_literals;
using qtest::eventually;
using qtest::ExitStatus;
using qtest::Output;
using qtest::Process;
using qtest::ProcessOptions;
using qtest::Stream;
using qtest::wait_or_kill;
using qtest::without_cr;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using EnvChange = std::pair<std::string, std::optional<std::string>>;

// The last record logged before the loop runs: once it is in the log, a control event stops the
// program instead of ending it.
const std::string& LAST_START_LINE = LOOP_START;

const std::string STAMP = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";

std::string regex_escape(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// True when `text` begins with a match of `pattern`. Only the first part of a long line is
// looked at: the regular expressions here recurse once per character.
bool starts_with_match(const std::string& text, const std::string& pattern) {
    return std::regex_search(text.substr(0, 400), std::regex(pattern),
                             std::regex_constants::match_continuous);
}

// The terminal output as lines of a file: without the terminal's "\r\n" and the "^C" it echoes.
// The screen's cursor-home and clear are written without a line end, so a record of another
// thread can follow one on the same line: they go as well.
std::string terminal_log(const Process& p) {
    std::string text = without_cr(p.text(Output::terminal));
    for (const std::string_view cut : {"^C", "\x1b[H", "\x1b[2J"}) {
        for (auto at = text.find(cut); at != std::string::npos; at = text.find(cut)) {
            text.erase(at, cut.size());
        }
    }
    return text;
}

class LifecycleE2eTest : public ::testing::Test {
  protected:
    // A fresh root with the sample definition files and the log folder.
    void lay_out_root() { root_ = ProgramRoot::ready(); }

    // The test's environment without the variables the logger reads, then `env`.
    static ProcessOptions options(const std::vector<EnvChange>& env = {},
                                  ProcessOptions base = {}) {
        base.env = {
            {"QUIMBREL_LOG", std::nullopt}, {"NO_COLOR", std::nullopt}, {"TERM", std::nullopt}};
        base.env.insert(base.env.end(), env.begin(), env.end());
        return base;
    }

    // Starts the program and waits until it has attached the region, which it does only after
    // its Ctrl+C handler is installed, and has logged its last start-up line.
    std::unique_ptr<Process> start_running(const ProcessOptions& o) {
        auto p = std::make_unique<Process>(ProgramRoot::program(), o);
        const auto ready_or_ended = [&] {
            return (root_.region_exists() &&
                    root_.log_text().find(LAST_START_LINE) != std::string::npos) ||
                   !p->running();
        };
        const bool ready = eventually(ready_or_ended, 20s);
        EXPECT_TRUE(ready && p->running())
            << "the program did not start: " << p->wait(1s) << "\nstderr:\n"
            << p->text(Output::stderr_) << "\nterminal:\n"
            << p->text(Output::terminal);
        return p;
    }

    // Waits for the program to end; kills it when it does not.
    static ExitStatus finish(Process& p) { return wait_or_kill(p, 20s); }

    // Runs the program until it ends by itself.
    static std::unique_ptr<Process> run_to_end(const ProcessOptions& o) {
        auto p = std::make_unique<Process>(ProgramRoot::program(), o);
        finish(*p);
        return p;
    }

    std::vector<LogRecord> log_records() const { return parse_log(root_.log_text()); }

    ProgramRoot root_ = ProgramRoot::ready();
};

TEST_F(LifecycleE2eTest, EachControlSignalStopsCleanly) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(sig));
        lay_out_root();
        auto p = start_running(options());
        p->send_signal(sig);
        EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

        const auto file = log_records();
        EXPECT_THAT(messages(file), ElementsAreArray(NORMAL_RUN));
        EXPECT_THAT(messages(file, "INFO"), ElementsAreArray(NORMAL_RUN));
        EXPECT_THAT(messages(parse_log(p->text(Output::stderr_))), ElementsAreArray(NORMAL_RUN));
        EXPECT_FALSE(root_.region_exists()) << "the region was not released";
    }
}

TEST_F(LifecycleE2eTest, CtrlCTypedOnTheTerminalStops) {
    // The operator's terminal for standard input and error, the frames on a pipe: a Ctrl+C typed
    // on a terminal makes it drop the output not read yet, and with only the records on it the
    // test can see that all of them have been read before it types. The frames on the terminal
    // are MonitorE2eTest's.
    ProcessOptions o = options({}, ProcessOptions::in_terminal());
    o.stdout_ = Stream::pipe();
    auto p = start_running(o);
    ASSERT_TRUE(p->wait_for_text(Output::terminal, LAST_START_LINE + "\r\n", 20s))
        << terminal_log(*p);
    p->type("\x03");
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
    EXPECT_THAT(messages(log_records()), ElementsAreArray(NORMAL_RUN));
    EXPECT_THAT(messages(parse_log(terminal_log(*p))), ElementsAreArray(NORMAL_RUN));
}

TEST_F(LifecycleE2eTest, TwoEventsBeforeTheLoopNoticesAreBothHandled) {
    // Both signals are sent while the program is stopped, so both are pending when it goes on
    // and are delivered before any of its threads runs again; two different signals, because the
    // system keeps only one pending instance of each.
    auto p = start_running(options());
    ASSERT_TRUE(p->suspend());
    p->send_signal(SIGINT);
    p->send_signal(SIGTERM);
    p->resume();
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

    std::vector<std::string> expected = NORMAL_RUN;
    expected.insert(expected.end() - 1, "Ctrl+C received, exiting...");
    EXPECT_THAT(messages(log_records()), ElementsAreArray(expected));
}

TEST_F(LifecycleE2eTest, MissingLogFolderIsReportedAndNothingIsLogged) {
    std::filesystem::remove_all(root_.log_dir());
    auto p = run_to_end(options());
    EXPECT_EQ(p->wait(0s), ExitStatus::exited_with(1));
    EXPECT_EQ(p->text(Output::stderr_), "Error: No such file or directory (os error 2)\n");
    EXPECT_EQ(p->text(Output::stdout_), "");
    EXPECT_FALSE(std::filesystem::exists(root_.log_dir())) << "nothing creates the log folder";
    EXPECT_FALSE(root_.region_exists());
}

TEST_F(LifecycleE2eTest, FailedCtrlCInstallationIsReportedAfterTheStartLines) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    // Standard input, output and error and the log file use up the descriptors: the notification
    // cannot be set up.
    ProcessOptions o = options();
    o.max_open_files = 4;
    auto p = run_to_end(o);
    EXPECT_EQ(p->wait(0s), ExitStatus::exited_with(1));

    const std::string report = "Error: Ctrl-C error: Unexpected system error\n";
    std::string err = p->text(Output::stderr_);
    ASSERT_TRUE(err.ends_with(report)) << err;
    err.resize(err.size() - report.size());
    EXPECT_THAT(messages(parse_log(err), "INFO"), ElementsAre(STARS, "starting quimbrel v1.0.0"));
    EXPECT_THAT(messages(log_records()), ElementsAre(STARS, "starting quimbrel v1.0.0"));
    EXPECT_FALSE(root_.region_exists()) << "the shared memory must not be touched";
}

TEST_F(LifecycleE2eTest, FatalStartUpErrorsEndWithTheReportAndReleaseTheRegion) {
    struct Case {
        const char* name;
        std::function<void(const ProgramRoot&)> layout;
        std::function<std::string(const ProgramRoot&)> message;  // a pattern
        std::string position;                                    // a pattern
        bool attached;
    };
    const std::string sample = read_file(ProgramRoot::data_dir() + "/kmvsh.mem");
    std::string without_watchdog = std::regex_replace(sample, std::regex("\nwatchdog=[^\n]*"), "");
    ASSERT_NE(without_watchdog, sample);
    const Case cases[] = {
        {"missing definition file",
         [](const ProgramRoot& r) { std::filesystem::remove(r.memsh_path()); },
         [](const ProgramRoot& r) {
             return "cannot read definition file " + regex_escape(r.memsh_path()) +
                    R"(: No such file or directory \(os error 2\))";
         },
         R"(ulvlibsh/allocation\.cpp:\d+)", false},
        {"missing required variable",
         [&](const ProgramRoot& r) { r.write_kmvsh(without_watchdog); },
         [](const ProgramRoot&) {
             return std::string(
                 "required variable KMVSH_watchdog is missing from the shared table");
         },
         R"(ulvlibsh/catalogue\.cpp:\d+)", true},
        {"bad definition line", [&](const ProgramRoot& r) { r.write_kmvsh(sample + "AI_99=X\n"); },
         [](const ProgramRoot& r) {
             return "invalid definition file " + regex_escape(r.kmvsh_path()) + R"(:\d+: .+)";
         },
         R"(ulvlibsh/allocation\.cpp:\d+)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_root();
        c.layout(root_);
        auto p = run_to_end(options({{"QUIMBREL_LOG", "trace"}, {"NO_COLOR", "1"}}));
        EXPECT_EQ(p->wait(0s), ExitStatus::exited_with(101));

        const std::string report_line =
            "thread 'main' panicked at '" + c.message(root_) + "': " + c.position;
        const std::string text = root_.log_text();
        const auto file = parse_log(text);
        ASSERT_EQ(file.size(), 3u) << text;
        EXPECT_THAT(messages(file, "INFO"), ElementsAre(STARS, "starting quimbrel v1.0.0"));
        const LogRecord& fatal = file.back();
        EXPECT_EQ(fatal.level, "ERROR");
        const std::string first = fatal.body.substr(0, fatal.body.find('\n'));
        EXPECT_TRUE(matches(first, report_line)) << first << "\n  vs " << report_line;
        EXPECT_NE(fatal.body.find("\n   0: "), std::string::npos) << "no stack trace";
        EXPECT_TRUE(text.ends_with("\n\n")) << "the report ends with an empty line";

        // The terminal gets the same report last, and no exit error report.
        const std::string err = p->text(Output::stderr_);
        const auto terminal = parse_log(err);
        ASSERT_FALSE(terminal.empty());
        EXPECT_EQ(terminal.back().level, "ERROR");
        EXPECT_EQ(terminal.back().body.substr(0, first.size()), first);
        EXPECT_FALSE(err.starts_with("Error: ") || err.find("\nError: ") != std::string::npos);

        // Whether the region was attached shows in the trace; either way it is gone now.
        const bool attached = err.find("] SHM ") != std::string::npos;
        EXPECT_EQ(attached, c.attached);
        EXPECT_FALSE(root_.region_exists()) << "the region was not released";
    }
}

TEST_F(LifecycleE2eTest, TerminalFilterFollowsTheLevelVariable) {
    struct Case {
        std::optional<std::string> value;
        bool info = false;
        bool trace = false;
    };
    const Case cases[] = {
        {std::nullopt, true, false}, {"trace", true, true},  {"debug", true, false},
        {"info", true, false},       {"warn", false, false}, {"error", false, false},
        {"Info", true, false},       {"off", true, false},   {"", true, false},
        {"info ", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("QUIMBREL_LOG=" + c.value.value_or("<absent>"));
        lay_out_root();
        auto p = start_running(options({{"QUIMBREL_LOG", c.value}, {"NO_COLOR", "1"}}));
        p->send_signal(SIGINT);
        EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

        const auto err = parse_log(p->text(Output::stderr_));
        if (c.info) {
            EXPECT_THAT(messages(err, "INFO"), ElementsAreArray(NORMAL_RUN));
        } else {
            EXPECT_THAT(messages(err, "INFO"), IsEmpty());
        }
        const auto traces = bodies(err, "TRACE");
        EXPECT_EQ(!traces.empty(), c.trace);
        for (const std::string& t : traces) {
            // Thread number, target and source position; only the main thread traces.
            EXPECT_TRUE(starts_with_match(t, R"(\(1\) ulvlibsh: \[ulvlibsh/[a-z_]+\.cpp:\d+\] )"))
                << t.substr(0, 400);
        }
        // The file takes everything up to DEBUG whatever the terminal shows.
        const auto file = log_records();
        EXPECT_THAT(messages(file), ElementsAreArray(NORMAL_RUN));
        EXPECT_THAT(bodies(file, "TRACE"), IsEmpty());
    }
}

TEST_F(LifecycleE2eTest, ErrorLevelShowsOnlyTheFatalReportOnTheTerminal) {
    const std::string sample = read_file(root_.kmvsh_path());
    root_.write_kmvsh(std::regex_replace(sample, std::regex("\nwatchdog=[^\n]*"), ""));
    auto p = run_to_end(options({{"QUIMBREL_LOG", "error"}, {"NO_COLOR", "1"}}));
    EXPECT_EQ(p->wait(0s), ExitStatus::exited_with(101));

    const auto err = parse_log(p->text(Output::stderr_));
    ASSERT_EQ(err.size(), 1u) << p->text(Output::stderr_);
    EXPECT_EQ(err[0].level, "ERROR");
    EXPECT_TRUE(err[0].body.starts_with("thread 'main' panicked at 'required variable"));
    const auto file = log_records();
    ASSERT_EQ(file.size(), 3u);
    EXPECT_THAT(messages(file, "INFO"), ElementsAre(STARS, "starting quimbrel v1.0.0"));
    EXPECT_EQ(file[2].body, err[0].body);
}

// The sequences around the level element of an INFO record when colour is on.
const std::string BLUE_ON = "\x1b[0m\x1b[34m";
const std::string COLOUR_OFF = "\x1b[0m";

void expect_colour(const std::vector<LogRecord>& records, bool colour) {
    ASSERT_THAT(messages(records), ElementsAreArray(NORMAL_RUN));
    for (const LogRecord& r : records) {
        EXPECT_EQ(r.colour_on, colour ? BLUE_ON : "") << ::testing::PrintToString(r.first_line);
        EXPECT_EQ(r.colour_off, colour ? COLOUR_OFF : "") << ::testing::PrintToString(r.first_line);
        EXPECT_FALSE(has_escape(r.body.substr(0, r.body.find('\n'))));
    }
}

TEST_F(LifecycleE2eTest, RedirectedStandardErrorIsColouredUnlessRuledOut) {
    struct Case {
        std::vector<EnvChange> env;
        bool to_file;
        bool colour;
    };
    const Case cases[] = {
        {{}, true, true},
        {{}, false, true},
        {{{"NO_COLOR", "1"}}, true, false},
        {{{"NO_COLOR", ""}}, true, false},
        {{{"NO_COLOR", ""}}, false, false},
        {{{"TERM", "dumb"}}, true, false},
        {{{"TERM", "xterm-256color"}}, true, true},
        {{{"TERM", "cygwin"}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.env) + (c.to_file ? " to a file" : " to a pipe"));
        lay_out_root();
        ProcessOptions o = options(c.env);
        const std::string err_path = root_.dir() + "/stderr.txt";
        if (c.to_file) {
            o.stderr_ = Stream::file(err_path);
        }
        auto p = start_running(o);
        p->send_signal(SIGINT);
        EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

        const std::string err = c.to_file ? read_file(err_path) : p->text(Output::stderr_);
        expect_colour(parse_log(err), c.colour);
        EXPECT_FALSE(has_escape(root_.log_text())) << "the file never holds colour";
    }
}

TEST_F(LifecycleE2eTest, StandardErrorOnATerminalIsColouredUnlessRuledOut) {
    struct Case {
        std::vector<EnvChange> env;
        bool colour;
    };
    const Case cases[] = {
        {{}, true},
        {{{"TERM", "xterm"}}, true},
        {{{"NO_COLOR", "1"}}, false},
        {{{"NO_COLOR", ""}}, false},
        {{{"TERM", "dumb"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.env));
        lay_out_root();
        auto p = start_running(options(c.env, ProcessOptions::in_terminal()));
        p->send_signal(SIGINT);
        EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
        expect_colour(parse_log(terminal_log(*p)), c.colour);
        EXPECT_FALSE(has_escape(root_.log_text()));
    }
}

// Every further line of a fatal report is a line of the stack trace.
void expect_trace_lines(const LogRecord& fatal) {
    const std::regex frame(R"( {0,3}\d+: .+| {6}.+| {13}at .+:\d+(:\d+)?|)");
    std::size_t start = fatal.body.find('\n');
    ASSERT_NE(start, std::string::npos) << "no stack trace";
    while (start != std::string::npos) {
        const std::size_t end = fatal.body.find('\n', start + 1);
        const std::string line = fatal.body.substr(start + 1, end - start - 1);
        EXPECT_TRUE(std::regex_match(line, frame)) << ::testing::PrintToString(line);
        start = end;
    }
}

TEST_F(LifecycleE2eTest, RecordLayoutInTheFileAndOnTheTerminal) {
    // One run that logs at INFO, TRACE and ERROR: start-up, the library's traces, then a fatal
    // error. The program has no WARN or DEBUG statements of its own.
    const std::string sample = read_file(root_.kmvsh_path());
    const std::string broken = std::regex_replace(sample, std::regex("\nwatchdog=[^\n]*"), "");
    const std::string fatal_rest =
        R"(thread 'main' panicked at 'required variable KMVSH_watchdog is missing from the )"
        R"(shared table': ulvlibsh/catalogue\.cpp:\d+)";
    const std::string trace_rest =
        R"(\(1\) ulvlibsh: \[ulvlibsh/allocation\.cpp:\d+\] THE_COUNT \d+)";
    const std::string info_rest = R"(starting quimbrel v1\.0\.0)";

    struct Case {
        const char* name;
        bool terminal;  // standard error on a terminal, coloured; else to a file, plain
    };
    for (const Case c : {Case{"terminal", true}, Case{"file", false}}) {
        SCOPED_TRACE(c.name);
        lay_out_root();
        root_.write_kmvsh(broken);
        const std::string err_path = root_.dir() + "/stderr.txt";
        ProcessOptions o = c.terminal
                               ? options({{"QUIMBREL_LOG", "trace"}}, ProcessOptions::in_terminal())
                               : options({{"QUIMBREL_LOG", "trace"}, {"NO_COLOR", "1"}});
        if (!c.terminal) {
            o.stderr_ = Stream::file(err_path);
        }
        auto p = run_to_end(o);
        EXPECT_EQ(p->wait(0s), ExitStatus::exited_with(101));

        // Standard error: colour around the level element only, as the terminal sink decides.
        const std::string err = c.terminal ? terminal_log(*p) : read_file(err_path);
        const auto records = parse_log(err);
        auto find = [&](const std::string& level, const std::string& rest) -> const LogRecord* {
            for (const LogRecord& r : records) {
                if (r.level == level &&
                    matches(r.body.substr(0, std::min<std::size_t>(r.body.find('\n'), 400)),
                            rest)) {
                    return &r;
                }
            }
            return nullptr;
        };
        const auto element = [&](const char* colour, const char* level) {
            return c.terminal ? regex_escape("\x1b[0m" + std::string(colour)) + R"(\[)" + level +
                                    R"(\] )" + regex_escape("\x1b[0m")
                              : std::string(R"(\[)") + level + R"(\] )";
        };
        const LogRecord* info = find("INFO", info_rest);
        const LogRecord* trace = find("TRACE", trace_rest);
        const LogRecord* fatal = find("ERROR", fatal_rest);
        ASSERT_TRUE(info && trace && fatal) << err;
        EXPECT_TRUE(
            matches(info->first_line, STAMP + " " + element("\x1b[34m", "INFO") + info_rest))
            << ::testing::PrintToString(info->first_line);
        EXPECT_TRUE(
            matches(trace->first_line, STAMP + " " + element("\x1b[37m", "TRACE") + trace_rest))
            << ::testing::PrintToString(trace->first_line);
        EXPECT_TRUE(
            matches(fatal->first_line, STAMP + " " + element("\x1b[31m", "ERROR") + fatal_rest))
            << ::testing::PrintToString(fatal->first_line);
        expect_trace_lines(*fatal);

        // The file: plain, LF only, and nothing above DEBUG.
        const std::string text = root_.log_text();
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_FALSE(has_escape(text));
        const auto file = parse_log(text);
        ASSERT_EQ(file.size(), 3u) << text;
        EXPECT_TRUE(matches(file[1].first_line, STAMP + R"( \[INFO\] )" + info_rest))
            << file[1].first_line;
        EXPECT_TRUE(matches(file[2].first_line, STAMP + R"( \[ERROR\] )" + fatal_rest))
            << file[2].first_line;
        expect_trace_lines(file[2]);
    }
}

// A time stamp of a record as the time it names, read as if it were UTC.
std::chrono::sys_time<std::chrono::microseconds> parse_stamp(const std::string& stamp) {
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
    long us = 0;
    if (std::sscanf(stamp.c_str(), "%d-%u-%u %u:%u:%u.%ld", &y, &mo, &d, &h, &mi, &s, &us) != 7) {
        ADD_FAILURE() << "not a time stamp: " << stamp;
    }
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
           microseconds{us};
}

TEST_F(LifecycleE2eTest, TimeStampsAreLocalTime) {
    struct Case {
        const char* tz;
        std::chrono::seconds offset;  // local time minus UTC
    };
    const Case cases[] = {
        {"UTC0", std::chrono::seconds(0)},
        {"QMB-5:30", std::chrono::hours(5) + std::chrono::minutes(30)},
        {"QMB+7", -std::chrono::hours(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        lay_out_root();
        const auto before =
            std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
        auto p = start_running(options({{"TZ", c.tz}}));
        p->send_signal(SIGINT);
        EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
        const auto after = std::chrono::system_clock::now();

        const auto records = log_records();
        ASSERT_EQ(records.size(), NORMAL_RUN.size());
        for (const LogRecord& r : records) {
            const auto utc = parse_stamp(r.stamp) - c.offset;
            EXPECT_GE(utc, before) << r.first_line;
            EXPECT_LE(utc, after) << r.first_line;
        }
    }
}

TEST_F(LifecycleE2eTest, LogFileKeepsEarlierRuns) {
    const std::string earlier = "2024-05-06 14:03:27.125634 [INFO] exit\nnot a record\n";
    root_.write_log(earlier);
    auto p = start_running(options());
    p->send_signal(SIGINT);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

    const std::string text = root_.log_text();
    ASSERT_TRUE(text.starts_with(earlier)) << text;
    EXPECT_THAT(messages(parse_log(text.substr(earlier.size()))), ElementsAreArray(NORMAL_RUN));
}

TEST_F(LifecycleE2eTest, BrokenStandardErrorDoesNotStopTheProgram) {
    // Every record fails on the terminal sink: neither that nor the broken pipe ends the
    // program, and the file still gets every record.
    ProcessOptions o = options();
    o.stderr_ = Stream::broken_pipe();
    auto p = start_running(o);
    p->send_signal(SIGINT);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
    EXPECT_THAT(messages(log_records()), ElementsAreArray(NORMAL_RUN));
}

}  // namespace
}  // namespace quimbrel::testing
