// The program under the faults it meets in service: standard streams that fail or are missing,
// input that ends or is not text, a log file moved away while it is written, a driver that dies
// beside the monitor, regions left over or planted by someone else, and a burst of stop
// requests. Every case checks the exit status, the report and what the log file holds.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/text.h"
#include "tests/harness/log_records.h"
#include "tests/harness/monitor_texts.h"
#include "tests/harness/program_root.h"
#include "tests/harness/programs.h"
#include "tests/harness/test_driver.h"
#include "ulvlibsh/testing/foreign_hold.h"

namespace quimbrel::testing {
namespace {

using namespace std::chrono_literals;
using qtest::count_of;
using qtest::eventually;
using qtest::ExitStatus;
using qtest::Output;
using qtest::Process;
using qtest::ProcessOptions;
using qtest::Stream;
using qtest::wait_or_kill;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string BANNER = ">>> press Enter to set all AO channels <<<\x1b[K\n";
const std::string INPUT_ENDED = "standard input has ended: AO values can no longer be set";

// What the monitor says when the driver's watchdog stands still, and when it moves again.
const std::string WATCHDOG_STILL =
    "the driver's watchdog has not changed for 2 s: the values shown are not live";
const std::string WATCHDOG_MOVES = "the driver's watchdog moves again: the values shown are live";

// True when the log `text` holds a record whose message is `message`.
bool has_message(const std::string& text, const std::string& message) {
    const auto all = messages(parse_log(text));
    return std::find(all.begin(), all.end(), message) != all.end();
}

// How a child is started: the program itself, or a shell that closes one of its standard
// streams and then becomes the program, so that it starts without that stream.
struct Launch {
    std::string program;
    ProcessOptions options;
};

// The test's environment without the variables the logger reads, colour off.
ProcessOptions plain_options(ProcessOptions base = {}) {
    base.env = {{"QUIMBREL_LOG", std::nullopt}, {"NO_COLOR", "1"}, {"TERM", std::nullopt}};
    return base;
}

Launch direct(ProcessOptions options = plain_options()) {
    return {ProgramRoot::program(), std::move(options)};
}

Launch without_stream(int fd, ProcessOptions options = plain_options()) {
    options.args = {"-c", "exec \"$0\" " + std::to_string(fd) + ">&-", ProgramRoot::program()};
    return {"/bin/sh", std::move(options)};
}

// A console control event for a running program. Under ThreadSanitizer a signal that lands on
// a thread blocked inside the C library's own read (the input thread) waits until that thread
// next enters a function the sanitizer intercepts, which it never does: there the event goes to
// the main thread, where the program's handler runs at once.
void interrupt(Process& p, int sig = SIGINT) {
#if defined(__SANITIZE_THREAD__)
    ASSERT_TRUE(p.running());
    ASSERT_EQ(::syscall(SYS_tgkill, p.pid(), p.pid(), sig), 0);
#else
    p.send_signal(sig);
#endif
}

// The start and the end of a long text, for a failure message.
std::string excerpt(std::string_view text) {
    constexpr std::size_t KEEP = 1500;
    if (text.size() <= 2 * KEEP) {
        return std::string(text);
    }
    return std::string(text.substr(0, KEEP)) + "\n[...]\n" +
           std::string(text.substr(text.size() - KEEP));
}

// The number of whole frames in captured standard output.
std::size_t frame_count(std::string_view out) {
    std::size_t n = 0;
    for (auto at = out.find(BANNER); at != std::string_view::npos; at = out.find(BANNER, at + 1)) {
        ++n;
    }
    return n;
}

// What the last whole frame shows: AI_00's raw count and the AO line's values.
struct ShownValues {
    int ai0 = 0;
    std::vector<int> ao;
};

std::optional<ShownValues> last_frame(const std::string& out) {
    const std::size_t end = out.rfind(BANNER);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t begin = out.rfind("\x1b[H", end);
    if (begin == std::string::npos) {
        return std::nullopt;
    }
    const std::string frame = out.substr(begin, end - begin);
    std::smatch m;
    if (!std::regex_search(frame, m, std::regex(R"(\nAI_00 +(-?\d+) )"))) {
        return std::nullopt;
    }
    ShownValues f;
    f.ai0 = std::stoi(m[1]);
    if (!std::regex_search(frame, m, std::regex(R"(AO\[0\.\.\d+\]: ([-\d ]*)\x1b\[K\n)"))) {
        return std::nullopt;
    }
    const std::string values = m[1];
    const std::regex number(R"(-?\d+)");
    for (auto it = std::sregex_iterator(values.begin(), values.end(), number);
         it != std::sregex_iterator(); ++it) {
        f.ao.push_back(std::stoi(it->str()));
    }
    return f;
}

std::string describe(const std::optional<ShownValues>& f) {
    if (!f) {
        return "no frame";
    }
    std::string text = fmt::format("AI_00 {}, AO", f->ai0);
    for (const int v : f->ao) {
        fmt::format_to(std::back_inserter(text), " {}", v);
    }
    return text;
}

// True when every line of `text` is the first line of a record or a line of a fatal report's
// stack trace: no record lost a piece, none was written into another, and nothing else went
// into the file.
bool only_whole_records(std::string_view text) {
    const std::regex record(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[(ERROR|WARN|INFO|DEBUG)\] .*)");
    const std::regex trace_line(R"( {0,3}\d+: .+| {6}.+| {13}at .+:\d+(:\d+)?|)");
    if (!text.empty() && !text.ends_with('\n')) {
        return false;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line(text.substr(start, end - start));
        if (!std::regex_match(line, record) && !std::regex_match(line, trace_line)) {
            ADD_FAILURE() << "not part of a record: " << ::testing::PrintToString(line);
            return false;
        }
        start = end + 1;
    }
    return true;
}

class FaultE2eTest : public ::testing::Test {
  protected:
    // A fresh root with the sample definition files and the log folder.
    void lay_out_root() { root_ = ProgramRoot::ready(); }

    // Starts the program and waits until it has attached the region and logged its last
    // start-up line.
    std::unique_ptr<Process> start_running(const Launch& launch) {
        auto p = std::make_unique<Process>(launch.program, launch.options);
        const bool ready = eventually(
            [&] {
                return (root_.region_exists() &&
                        root_.log_text().find(LOOP_START) != std::string::npos) ||
                       !p->running();
            },
            20s);
        EXPECT_TRUE(ready && p->running())
            << "the program did not start: " << p->wait(1s) << "\nstderr:\n"
            << p->text(Output::stderr_) << "\nlog:\n"
            << excerpt(root_.log_text());
        return p;
    }

    // Waits for the program to end; kills it when it does not.
    static ExitStatus finish(Process& p) { return wait_or_kill(p, 20s); }

    // Waits until standard output holds `more` frames beyond those it holds now.
    static bool frames_go_on(Process& p, std::size_t more = 3) {
        const std::size_t now = frame_count(p.text(Output::stdout_));
        return eventually([&] { return frame_count(p.text(Output::stdout_)) >= now + more; }, 10s);
    }

    // Waits until the last frame satisfies `wanted`.
    static bool frame_shows(Process& p, const std::function<bool(const ShownValues&)>& wanted) {
        const bool shown = eventually(
            [&] {
                const auto f = last_frame(p.text(Output::stdout_));
                return f && wanted(*f);
            },
            10s);
        EXPECT_TRUE(shown) << "last frame: " << describe(last_frame(p.text(Output::stdout_)));
        return shown;
    }

    std::vector<std::string> log_messages() const { return messages(parse_log(root_.log_text())); }

    // The log of a run stopped by one control event, whole and plain, and the region released;
    // `during` are the records of the run between the loop's start and the stop, in order.
    void expect_normal_run(const std::vector<std::string>& during = {}) const {
        expect_normal_run_with_driver(during);
        EXPECT_FALSE(root_.region_exists()) << "the region was not released";
    }

    // The same, when a driver still holds the region after the program.
    void expect_normal_run_with_driver(const std::vector<std::string>& during = {}) const {
        const std::string text = root_.log_text();
        std::vector<std::string> expected = {STARS, STARTING, LOOP_START};
        expected.insert(expected.end(), during.begin(), during.end());
        expected.insert(expected.end(), {CTRL_C, "exit"});
        EXPECT_THAT(messages(parse_log(text)), ElementsAreArray(expected)) << excerpt(text);
        EXPECT_TRUE(only_whole_records(text));
    }

    ProgramRoot root_ = ProgramRoot::ready();
};

TEST_F(FaultE2eTest, FailingStandardOutputIsAFatalError) {
    struct Case {
        const char* name;
        std::function<Launch()> launch;
        std::string error;
    };
    const Case cases[] = {
        {"full device",
         [] {
             ProcessOptions o = plain_options();
             o.stdout_ = Stream::file("/dev/full");
             return direct(o);
         },
         "No space left on device (os error 28)"},
        {"pipe without reader",
         [] {
             ProcessOptions o = plain_options();
             o.stdout_ = Stream::broken_pipe();
             return direct(o);
         },
         "Broken pipe (os error 32)"},
        {"closed", [] { return without_stream(1); }, "Bad file descriptor (os error 9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_root();
        const Launch launch = c.launch();
        Process p(launch.program, launch.options);
        EXPECT_EQ(finish(p), ExitStatus::exited_with(101));

        // The first frame's first line fails: the report is the log's last record, after the
        // loop's start, and no exit error report follows it.
        const std::string text = root_.log_text();
        const auto file = parse_log(text);
        ASSERT_EQ(file.size(), 4u) << excerpt(text);
        EXPECT_THAT(messages(file, "INFO"), ElementsAre(STARS, STARTING, LOOP_START));
        const std::string report =
            "thread 'main' panicked at 'writing to standard output failed: " + c.error +
            "': src/calib/display.cpp:";
        EXPECT_EQ(file.back().level, "ERROR");
        EXPECT_THAT(file.back().body, ::testing::StartsWith(report));
        EXPECT_TRUE(only_whole_records(text));
        EXPECT_FALSE(has_escape(text)) << "the screen went into the log file";

        const std::string err = p.text(Output::stderr_);
        const auto terminal = parse_log(err);
        ASSERT_FALSE(terminal.empty()) << excerpt(err);
        EXPECT_THAT(terminal.back().body, ::testing::StartsWith(report));
        EXPECT_THAT(err, Not(HasSubstr("Error: ")));
        EXPECT_FALSE(root_.region_exists()) << "the region was not released";
    }
}

TEST_F(FaultE2eTest, FailingStandardErrorLeavesTheProgramWorking) {
    struct Case {
        const char* name;
        std::function<Launch()> launch;
    };
    const Case cases[] = {
        {"full device",
         [] {
             ProcessOptions o = plain_options();
             o.stderr_ = Stream::file("/dev/full");
             return direct(o);
         }},
        {"closed", [] { return without_stream(2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_root();
        auto p = start_running(c.launch());
        ASSERT_TRUE(frames_go_on(*p));
        interrupt(*p);
        EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
        EXPECT_TRUE(p->text(Output::stdout_).ends_with(BANNER + "\n"));
        // Every record once, plain: the terminal sink's failures went nowhere.
        expect_normal_run();
        EXPECT_FALSE(has_escape(root_.log_text()));
    }
}

TEST_F(FaultE2eTest, StandardInputThatEndsOrFailsStopsOnlyTheOperatorInput) {
    struct Case {
        const char* name;
        std::function<Launch()> launch;
        std::string logged;  // the input thread's last word, once
    };
    const Case cases[] = {
        {"closed", [] { return without_stream(0); },
         "reading standard input failed: Bad file descriptor (os error 9): AO values can no "
         "longer be set"},
        {"at its end",
         [] {
             ProcessOptions o = plain_options();
             o.stdin_ = Stream::null();
             return direct(o);
         },
         INPUT_ENDED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_root();
        auto p = start_running(c.launch());
        ASSERT_TRUE(eventually([&] { return has_message(root_.log_text(), c.logged); }, 20s));
        ASSERT_TRUE(frames_go_on(*p));
        interrupt(*p);
        EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

        const std::string out = p->text(Output::stdout_);
        EXPECT_THAT(out, Not(HasSubstr(PROMPT)));
        EXPECT_THAT(out, Not(HasSubstr(REJECTED)));
        EXPECT_EQ(describe(last_frame(out)), "AI_00 0, AO 0 0 0 0 0 0 0 0");
        expect_normal_run({c.logged});
    }
}

// A line that is not text at all (a Latin-1 byte from an old terminal, a line without end) is
// handled like text that is no value: dropped before the prompt, "bad value, ignored" as the
// answer. Operator input goes on either way.
TEST_F(FaultE2eTest, LinesThatAreNotTextAreHandledLikeTextThatIsNoValue) {
    const std::string too_long(70'000, '1');
    struct Case {
        const char* name;
        std::string typed;  // before a request that sets the outputs
        bool rejected;
    };
    const Case cases[] = {
        {"a first line that is not UTF-8", "caf\xe9\n", false},
        {"an answer that is not UTF-8", "\n12\xc0\xaf\n", true},
        {"a first line longer than any value", too_long + "\n", false},
        {"an answer longer than any value", "\n" + too_long + "\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_root();
        auto p = start_running(direct());
        p->write_stdin(c.typed);
        if (c.rejected) {
            ASSERT_TRUE(p->wait_for_text(Output::stdout_, REJECTED, 20s));
        }
        p->write_stdin("\n-321\n");
        frame_shows(*p, [](const ShownValues& f) { return f.ao == std::vector<int>(8, -321); });
        interrupt(*p);
        EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
        const std::string out = p->text(Output::stdout_);
        EXPECT_EQ(count_of(out, PROMPT), c.rejected ? 2u : 1u);
        EXPECT_EQ(count_of(out, REJECTED), c.rejected ? 1u : 0u);
        expect_normal_run();
    }
}

TEST_F(FaultE2eTest, LogFileMovedAwayWhileRunningKeepsEveryRecord) {
    struct Case {
        const char* name;
        bool renamed;  // else deleted
    };
    for (const Case c : {Case{"renamed", true}, Case{"deleted", false}}) {
        SCOPED_TRACE(c.name);
        lay_out_root();
        auto p = start_running(direct());
        // Opened before it moves: a deleted file is still read through this stream.
        std::ifstream held(root_.log_path(), std::ios::binary);
        ASSERT_TRUE(held.is_open());
        const std::string moved = root_.log_dir() + "/quimbrel.log.1";
        if (c.renamed) {
            std::filesystem::rename(root_.log_path(), moved);
        } else {
            std::filesystem::remove(root_.log_path());
        }
        ASSERT_TRUE(frames_go_on(*p));
        interrupt(*p);
        EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

        std::ostringstream bytes;
        bytes << held.rdbuf();
        const std::string text = std::move(bytes).str();
        EXPECT_THAT(messages(parse_log(text)), ElementsAreArray(NORMAL_RUN)) << excerpt(text);
        EXPECT_TRUE(only_whole_records(text));
        EXPECT_EQ(c.renamed, std::filesystem::exists(moved));
        EXPECT_FALSE(std::filesystem::exists(root_.log_path())) << "nothing reopens the path";
        EXPECT_FALSE(root_.region_exists());
    }
}

// The driver simulator on the end-to-end root and region, as an ideal loopback: each analog
// input reads exactly its analog output.
std::unique_ptr<Process> start_driver(const std::string& dir, const std::string& region) {
    ProcessOptions o;
    o.args = {"--root", dir, "--region",      region, "--period-ms",     "10", "--noise", "0",
              "--seed", "1", "--gain-spread", "0",    "--offset-spread", "0"};
    o.stdin_ = Stream::null();
    auto driver = std::make_unique<Process>(e2e::kmvsim_path(), o);
    EXPECT_TRUE(driver->wait_for_text(Output::stderr_, "attached to region", 20s))
        << driver->text(Output::stderr_);
    return driver;
}

std::unique_ptr<Process> start_driver(const ProgramRoot& root) {
    return start_driver(root.dir(), root.region());
}

TEST_F(FaultE2eTest, KilledDriverLeavesTheMonitorRunningAndARestartedOneFindsTheValues) {
    auto driver = start_driver(root_);
    auto p = start_running(direct());
    p->write_stdin("\n1234\n");
    frame_shows(*p, [](const ShownValues& f) {
        return f.ai0 == 1234 && f.ao == std::vector<int>(8, 1234);
    });

    driver->send_signal(SIGKILL);
    EXPECT_EQ(driver->wait(10s), ExitStatus::killed_by(SIGKILL));
    // Without a driver the monitor goes on, and says that its values are no longer live; a
    // value set now stays in the region, and the inputs hold what the driver wrote last.
    ASSERT_TRUE(eventually([&] { return has_message(root_.log_text(), WATCHDOG_STILL); }, 20s))
        << root_.log_text();
    ASSERT_TRUE(frames_go_on(*p));
    p->write_stdin("\n2000\n");
    frame_shows(*p, [](const ShownValues& f) { return f.ao == std::vector<int>(8, 2000); });
    ASSERT_TRUE(frames_go_on(*p, 5));
    EXPECT_EQ(describe(last_frame(p->text(Output::stdout_))),
              "AI_00 1234, AO 2000 2000 2000 2000 2000 2000 2000 2000");

    // The restarted driver attaches to the region the monitor still holds and reads the outputs
    // set while it was away.
    driver = start_driver(root_);
    frame_shows(*p, [](const ShownValues& f) { return f.ai0 == 2000; });
    ASSERT_TRUE(eventually([&] { return has_message(root_.log_text(), WATCHDOG_MOVES); }, 20s))
        << root_.log_text();

    interrupt(*p);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
    EXPECT_THAT(log_messages(), ElementsAre(STARS, STARTING, LOOP_START, WATCHDOG_STILL,
                                            WATCHDOG_MOVES, CTRL_C, "exit"));
    EXPECT_TRUE(root_.region_exists()) << "the driver still holds the region";
    driver->send_signal(SIGTERM);
    EXPECT_EQ(driver->wait(10s), ExitStatus::exited_with(0));
    EXPECT_FALSE(root_.region_exists());
}

std::string shm_path(const ProgramRoot& root) {
    return "/dev/shm/" + root.region();
}

TEST_F(FaultE2eTest, RegionLeftByAKilledProcessIsStartedAfresh) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> spoil;  // what happens to the leftover
    };
    const Case cases[] = {
        {"as it was left", [](const std::string&) {}},
        {"values scribbled over",
         [](const std::string& path) {
             const auto size = std::filesystem::file_size(path);
             write_file(path, std::string(size, '\x55'));
         }},
        {"shrunk", [](const std::string& path) { std::filesystem::resize_file(path, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_root();
        {
            auto killed = start_running(direct());
            killed->write_stdin("\n4321\n");
            frame_shows(*killed,
                        [](const ShownValues& f) { return f.ao == std::vector<int>(8, 4321); });
            killed->send_signal(SIGKILL);
            EXPECT_EQ(killed->wait(10s), ExitStatus::killed_by(SIGKILL));
        }
        ASSERT_TRUE(root_.region_exists()) << "a killed process leaves its region";
        c.spoil(shm_path(root_));

        auto p = start_running(direct());
        frame_shows(
            *p, [](const ShownValues& f) { return f.ai0 == 0 && f.ao == std::vector<int>(8, 0); });
        interrupt(*p);
        EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

        // The killed run's records stay in front of the new run's.
        std::vector<std::string> expected = {STARS, STARTING, LOOP_START};
        expected.insert(expected.end(), NORMAL_RUN.begin(), NORMAL_RUN.end());
        EXPECT_THAT(log_messages(), ElementsAreArray(expected));
        EXPECT_TRUE(only_whole_records(root_.log_text()));
        EXPECT_FALSE(root_.region_exists());
    }
}

TEST_F(FaultE2eTest, RegionPlantedByAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "planting a region of another user needs root";
    }
    constexpr uid_t OTHER = 65534;  // nobody
    for (const mode_t mode : {mode_t{0600}, mode_t{0666}}) {
        SCOPED_TRACE(mode);
        lay_out_root();
        const std::string path = shm_path(root_);
        const std::string planted(4096, '\x42');
        write_file(path, planted);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), OTHER, OTHER), 0);

        Process p(ProgramRoot::program(), plain_options());
        EXPECT_EQ(finish(p), ExitStatus::exited_with(101));

        const std::string text = root_.log_text();
        const auto file = parse_log(text);
        ASSERT_EQ(file.size(), 3u) << excerpt(text);
        EXPECT_THAT(messages(file, "INFO"), ElementsAre(STARS, STARTING));
        EXPECT_THAT(file.back().body,
                    ::testing::StartsWith("thread 'main' panicked at 'shared region /" +
                                          root_.region() + " belongs to user 65534, not to this " +
                                          "user (0): refusing to attach': ulvlibsh/"));
        EXPECT_TRUE(only_whole_records(text));
        EXPECT_THAT(p.text(Output::stderr_), Not(HasSubstr("Error: ")));

        // Left as it was found.
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, OTHER);
        EXPECT_EQ(st.st_mode & 0777, mode);
        EXPECT_EQ(read_file(path), planted);
        root_.remove_region();
    }
}

TEST_F(FaultE2eTest, BurstOfAHundredInterruptsStopsOnce) {
    auto p = start_running(direct());
    ASSERT_TRUE(frames_go_on(*p));
    for (int i = 0; i < 100; ++i) {
        interrupt(*p);
    }
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

    // The system merges a signal that arrives while the same one is pending, so the handler
    // runs between once and a hundred times; "exit" comes once, after all of them.
    const std::string text = root_.log_text();
    const auto logged = messages(parse_log(text));
    ASSERT_GE(logged.size(), 5u) << excerpt(text);
    EXPECT_THAT(std::vector<std::string>(logged.begin(), logged.begin() + 3),
                ElementsAre(STARS, STARTING, LOOP_START));
    EXPECT_EQ(logged.back(), "exit");
    const auto handled = std::count(logged.begin(), logged.end(), CTRL_C);
    EXPECT_EQ(static_cast<std::size_t>(handled), logged.size() - 4) << excerpt(text);
    EXPECT_LE(handled, 100);
    EXPECT_TRUE(only_whole_records(text));
    EXPECT_EQ(messages(parse_log(p->text(Output::stderr_))), logged);
    EXPECT_TRUE(p->text(Output::stdout_).ends_with(BANNER + "\n"));
    EXPECT_FALSE(root_.region_exists());
}

// The record names a definition file gives, by the line rules.
std::vector<std::string> entry_names(const std::string& text, const std::string& prefix) {
    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '/' || line[0] == ';' || line[0] == '[' ||
            line.find('=') == std::string::npos) {
            continue;
        }
        names.push_back(prefix + "_" + line.substr(0, line.find('=')));
    }
    return names;
}

// The headers (name, type letter, length) of every record in a region's bytes.
std::vector<std::string> headers_of(const std::string& bytes) {
    std::vector<std::string> headers;
    for (std::size_t at = 0; at + 328 <= bytes.size(); at += 328) {
        headers.push_back(bytes.substr(at, 264));
    }
    return headers;
}

// The driver keeps its definition files; the monitor's differ from them by one missing line, an
// edited letter, or lines the driver has and the monitor has not (a newer driver).
TEST_F(FaultE2eTest, DefinitionFilesThatDifferFromTheDriversAreRefused) {
    const std::string kmvsh = read_file(ProgramRoot::data_dir() + "/kmvsh.mem");
    const std::string memsh = read_file(ProgramRoot::data_dir() + "/memsh.mem");
    const auto names = entry_names(kmvsh, "KMVSH");
    const auto at = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) -
                                        names.begin());
    };
    struct Case {
        const char* name;
        std::string ours_kmvsh;
        std::string drivers_memsh;
        std::string report;  // empty: the monitor runs
    };
    const std::size_t di15 = at("KMVSH_DI_015");
    const std::size_t ao0 = at("KMVSH_AO_00");
    const Case cases[] = {
        {"a line missing", std::regex_replace(kmvsh, std::regex("DI_015=O\r?\n"), ""), memsh,
         fmt::format(R"(record {} of shared region /{} is "KMVSH_DI_015" \(type O, length 1\), )"
                     R"(but the definition files {}/kmvsh\.mem and {}/memsh\.mem make it )"
                     R"("{}" \(type W, length 2\) \({}/kmvsh\.mem:\d+\): another process )"
                     R"(attached with other definition files; refusing to attach)",
                     di15, root_.region(), root_.dir(), root_.dir(), names[di15 + 1], root_.dir())},
        {"a letter edited", std::regex_replace(kmvsh, std::regex("AO_00=W"), "AO_00=M"), memsh,
         fmt::format(R"(record {} of shared region /{} is "KMVSH_AO_00" \(type W, length 2\), )"
                     R"(but .* make it "KMVSH_AO_00" \(type M, length 2\))",
                     ao0, root_.region())},
        {"a driver that knows more", kmvsh, memsh + "Extra_1=W\nExtra_2=$\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_root();
        const qtest::TempDir drivers;
        write_file(drivers / "kmvsh.mem", kmvsh);
        write_file(drivers / "memsh.mem", c.drivers_memsh);
        auto driver = start_driver(drivers.path().string(), root_.region());
        root_.write_kmvsh(c.ours_kmvsh);
        const auto before = headers_of(read_file(shm_path(root_)));

        if (c.report.empty()) {
            auto p = start_running(direct());
            ASSERT_TRUE(frames_go_on(*p));
            interrupt(*p);
            EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
            expect_normal_run_with_driver();
        } else {
            Process p(ProgramRoot::program(), plain_options());
            EXPECT_EQ(finish(p), ExitStatus::exited_with(101));
            const auto file = parse_log(root_.log_text());
            ASSERT_EQ(file.size(), 3u) << root_.log_text();
            const std::string first = file.back().body.substr(0, file.back().body.find('\n'));
            EXPECT_TRUE(
                std::regex_search(first, std::regex("thread 'main' panicked at '" + c.report)))
                << first;
        }
        // The driver's table is as it was: not one header rewritten.
        EXPECT_EQ(headers_of(read_file(shm_path(root_))), before);
        driver->send_signal(SIGTERM);
        EXPECT_EQ(driver->wait(10s), ExitStatus::exited_with(0));
    }
}

TEST_F(FaultE2eTest, DefinitionFileThatIsNoRegularFileIsRefusedAtOnce) {
    struct Case {
        const char* name;
        std::function<void(const ProgramRoot&)> layout;
        std::function<std::string(const ProgramRoot&)> path;
    };
    const Case cases[] = {
        {"a FIFO, which would block the open",
         [](const ProgramRoot& r) {
             std::filesystem::remove(r.kmvsh_path());
             ASSERT_EQ(::mkfifo(r.kmvsh_path().c_str(), 0600), 0);
         },
         [](const ProgramRoot& r) { return r.kmvsh_path(); }},
        {"a link to /dev/zero, which would be read forever",
         [](const ProgramRoot& r) {
             std::filesystem::remove(r.memsh_path());
             std::filesystem::create_symlink("/dev/zero", r.memsh_path());
         },
         [](const ProgramRoot& r) { return r.memsh_path(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_root();
        c.layout(root_);
        Process p(ProgramRoot::program(), plain_options());
        EXPECT_EQ(finish(p), ExitStatus::exited_with(101));
        const auto file = parse_log(root_.log_text());
        ASSERT_EQ(file.size(), 3u) << root_.log_text();
        EXPECT_THAT(
            file.back().body,
            ::testing::StartsWith("thread 'main' panicked at 'cannot read definition file " +
                                  c.path(root_) + ": not a regular file'"));
        EXPECT_FALSE(root_.region_exists());
    }
}

using ulvlibsh::testing::ForeignHold;

struct HoldCase {
    const char* name;
    std::uint64_t size;
    ForeignHold::Lock lock;
    std::string warning;  // after the region's name
    std::string fatal;
};

// The cases of a monitor whose region wait lasts `seconds` ("5", the installation's).
std::vector<HoldCase> hold_cases(const std::string& seconds) {
    return {
        {"locked by another process", 4096, ForeignHold::Lock::exclusive,
         ": another process holds it locked; giving up after " + seconds + " s",
         " is still locked by another process after " + seconds +
             " s: refusing to wait any longer"},
        {"held at 0 bytes", 0, ForeignHold::Lock::shared,
         ": it holds 0 bytes, and the process that created it has not sized it yet; giving up "
         "after " +
             seconds + " s",
         " holds 0 bytes, fewer than the "},
    };
}

// While another process holds the region, the program waits, says so after a second, and obeys
// Ctrl+C: it ends with status 0 and "exit", having attached and written nothing.
TEST_F(FaultE2eTest, WaitForTheRegionIsToldAndEndsAtCtrlC) {
    for (const HoldCase& c : hold_cases("5")) {
        SCOPED_TRACE(c.name);
        lay_out_root();
        const ForeignHold hold(root_.region(), c.size, c.lock);
        Process p(ProgramRoot::program(), plain_options());
        const std::string warning = "waiting for shared region /" + root_.region() + c.warning;
        ASSERT_TRUE(eventually([&] { return has_message(root_.log_text(), warning); }, 20s))
            << root_.log_text();
        interrupt(p);
        EXPECT_EQ(finish(p), ExitStatus::exited_with(0));
        EXPECT_THAT(log_messages(), ElementsAre(STARS, STARTING, warning, CTRL_C, "exit"));
        EXPECT_TRUE(only_whole_records(root_.log_text()));
        EXPECT_EQ(p.text(Output::stdout_), "") << "no screen: the loop never ran";
        EXPECT_TRUE(hold.untouched());
    }
}

// The wait's limit is 5 s; the build of this test waits e2e::SHORT_WAIT, so that the test waits
// no longer than it must.
TEST_F(FaultE2eTest, WaitForTheRegionEndsAtItsLimit) {
    const std::string seconds =
        fmt::format("{:g}", std::chrono::duration<double>(e2e::SHORT_WAIT).count());
    for (const HoldCase& c : hold_cases(seconds)) {
        SCOPED_TRACE(c.name);
        lay_out_root();
        const ForeignHold hold(root_.region(), c.size, c.lock);
        Process p(e2e::monitor_short_wait_path(), plain_options());
        EXPECT_EQ(finish(p), ExitStatus::exited_with(101));
        const auto file = parse_log(root_.log_text());
        ASSERT_EQ(file.size(), 4u) << root_.log_text();
        EXPECT_EQ(file[2].level, "WARN");
        EXPECT_THAT(file.back().body,
                    ::testing::StartsWith("thread 'main' panicked at 'shared region /" +
                                          root_.region() + c.fatal));
        EXPECT_TRUE(hold.untouched());
    }
}

// Standard output into a pipe that nobody reads (a pager that was stopped): the loop is stuck in
// a write and never looks at the stop flag again. The stop still ends the program, 2 s later,
// with status 0, the region released and the log saying so.
TEST_F(FaultE2eTest, StopEndsTheProgramEvenWhenItsOutputIsStuck) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a signal back on a thread that is blocked in a system call the
    // sanitizer does not intercept, until that thread makes one it does: here the stuck write of
    // the main thread, and the reads that the "ctrl-c" and input threads wait in. No thread
    // would ever run the handler.
    GTEST_SKIP() << "no thread takes a signal while all are blocked under ThreadSanitizer";
#endif
    auto driver = start_driver(root_);
    ProcessOptions o = plain_options();
    o.stdout_ = Stream::stalled_pipe();
    auto p = start_running(direct(o));
    ASSERT_TRUE(eventually([&] { return p->blocked_writing_stdout(); }, 20s));
    interrupt(*p);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
    EXPECT_THAT(log_messages(),
                ElementsAre(STARS, STARTING, LOOP_START, CTRL_C,
                            "the program did not end within 2 s of the stop request (a thread is "
                            "blocked, most likely writing to an output that nobody reads): ending "
                            "it now"));
    EXPECT_TRUE(only_whole_records(root_.log_text()));
    driver->send_signal(SIGTERM);
    EXPECT_EQ(driver->wait(10s), ExitStatus::exited_with(0));
    EXPECT_FALSE(root_.region_exists()) << "the monitor left its hold behind";
}

// Zeros without end on standard input: one line that never ends. It is read and dropped as it
// comes; memory stays where it was.
TEST_F(FaultE2eTest, EndlessInputLineKeepsMemoryBounded) {
    // A driver that counts its watchdog: the run lasts as long as the reading takes, and its log
    // stays a normal run's.
    std::optional<TestDriver> driver(std::in_place, root_);
    ProcessOptions o = plain_options();
    o.stdin_ = Stream::file("/dev/zero");
    auto p = start_running(direct(o));
    constexpr std::uint64_t MIB = std::uint64_t{1024} * 1024;
    const std::uint64_t at_start = p->peak_memory();
    ASSERT_TRUE(eventually([&] { return p->bytes_read() > 200 * MIB || !p->running(); }, 120s));
    EXPECT_LT(p->peak_memory(), at_start + 16 * MIB) << "read " << p->bytes_read() / MIB << " MiB";
    interrupt(*p);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
    expect_normal_run_with_driver();
    driver.reset();
    EXPECT_FALSE(root_.region_exists()) << "the region was not released";
}

// Another process shrinks the region under the monitor and the driver: both end with a fatal
// report that names the region, instead of dying of SIGBUS without a word, and release it.
TEST_F(FaultE2eTest, RegionShrunkUnderneathEndsBothProgramsWithAReport) {
    auto driver = start_driver(root_);
    auto p = start_running(direct());
    ASSERT_TRUE(frames_go_on(*p));
    std::filesystem::resize_file(shm_path(root_), 4096);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(101));
    EXPECT_EQ(driver->wait(20s), ExitStatus::exited_with(101));

    const std::string shrank =
        "shared region /" + root_.region() + " shrank to 4096 bytes underneath this program";
    const auto file = parse_log(root_.log_text());
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back().level, "ERROR");
    EXPECT_THAT(file.back().body, ::testing::StartsWith("thread 'main' panicked at '" + shrank));
    EXPECT_TRUE(only_whole_records(root_.log_text()));
    // The driver simulator says it as the tools say a fatal error.
    EXPECT_THAT(driver->text(Output::stderr_), HasSubstr("kmvsim: fatal error: " + shrank));
    EXPECT_FALSE(root_.region_exists());
}

// The region's name removed while the monitor runs: a driver started now gets a table of its
// own. The monitor says so once, goes on, and leaves the new driver's table alone at its end.
// No driver ever counts the monitor's table, which it says first.
TEST_F(FaultE2eTest, RegionRemovedUnderneathIsToldOnce) {
    auto p = start_running(direct());
    p->write_stdin("\n1111\n");
    frame_shows(*p, [](const ShownValues& f) { return f.ao == std::vector<int>(8, 1111); });
    ASSERT_TRUE(eventually([&] { return has_message(root_.log_text(), WATCHDOG_STILL); }, 20s))
        << root_.log_text();
    root_.remove_region();
    const std::string removed =
        "shared region /" + root_.region() +
        " was removed by another process: this program goes on with its table, but a driver "
        "started from now on creates a table of its own and will not see this program's";
    ASSERT_TRUE(eventually([&] { return has_message(root_.log_text(), removed); }, 20s));
    auto driver = start_driver(root_);
    ASSERT_TRUE(frames_go_on(*p, 15));
    EXPECT_EQ(describe(last_frame(p->text(Output::stdout_))),
              "AI_00 0, AO 1111 1111 1111 1111 1111 1111 1111 1111")
        << "the driver does not see this table";
    interrupt(*p);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
    expect_normal_run_with_driver({WATCHDOG_STILL, removed});
    driver->send_signal(SIGTERM);
    EXPECT_EQ(driver->wait(10s), ExitStatus::exited_with(0));
    EXPECT_FALSE(root_.region_exists());
}

// A driver that attached later with other definition files renamed a record the monitor writes:
// the monitor stops with a report before its next write lands on another variable.
TEST_F(FaultE2eTest, RecordRenamedUnderneathIsFatalBeforeTheNextWrite) {
    auto driver = start_driver(root_);  // holds the table after the monitor's end
    auto p = start_running(direct());
    ASSERT_TRUE(frames_go_on(*p));
    const auto names = entry_names(read_file(root_.kmvsh_path()), "KMVSH");
    const auto ao0 = static_cast<std::size_t>(std::find(names.begin(), names.end(), "KMVSH_AO_00") -
                                              names.begin());
    const auto relay = static_cast<std::size_t>(
        std::find(names.begin(), names.end(), "KMVSH_KMVSetOutputRelay") - names.begin());
    {
        std::fstream region(shm_path(root_), std::ios::in | std::ios::out | std::ios::binary);
        region.seekp(static_cast<std::streamoff>(ao0 * 328 + 6));
        region.write("DO_015", 6);
    }
    p->write_stdin("\n4321\n");
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(101));
    const auto file = parse_log(root_.log_text());
    ASSERT_FALSE(file.empty());
    EXPECT_THAT(file.back().body,
                ::testing::StartsWith(fmt::format(
                    "thread 'main' panicked at 'record {} of shared region /{} is now "
                    "\"KMVSH_DO_015\" (type W, length 2), no longer \"KMVSH_AO_00\" (type W, "
                    "length 2): a process attached later with other definition files and "
                    "renamed it; stopping before any further write'",
                    ao0, root_.region())));
    const std::string bytes = read_file(shm_path(root_));
    EXPECT_EQ(bytes.substr(ao0 * 328 + 264, 2), std::string(2, '\0')) << "AO_00 was written";
    EXPECT_EQ(bytes[relay * 328 + 264], '\0') << "the relay was set";
    driver->send_signal(SIGTERM);
    EXPECT_EQ(driver->wait(10s), ExitStatus::exited_with(0));
}

// The log file on a full file system (here: a limit on the program's file size): a record that
// cannot be written whole is reported once on the terminal, and the next record written starts
// on a line of its own, as does the first record appended to a file that ends mid-line.
TEST_F(FaultE2eTest, LogFileThatCannotTakeAWholeRecordIsToldOnce) {
    const std::string earlier(60'000, 'e');  // an earlier run that ended without a line feed
    root_.write_log(earlier);
    ProcessOptions o = plain_options();
    o.max_file_size = 60'100;  // room for the asterisks, not for the next record
    Process p(ProgramRoot::program(), o);
    ASSERT_TRUE(eventually(
        [&] {
            return p.text(Output::stderr_).find(LOOP_START) != std::string::npos || !p.running();
        },
        20s));
    // The first record starts a line of its own; the second is cut where the disk is full.
    const std::string full = root_.log_text();
    ASSERT_EQ(full.size(), 60'100u);
    EXPECT_TRUE(full.starts_with(earlier + "\n"));
    const std::string records = full.substr(earlier.size() + 1);
    const std::size_t first_end = records.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_THAT(messages(parse_log(records.substr(0, first_end + 1))), ElementsAre(STARS));
    const std::string cut = records.substr(first_end + 1);
    EXPECT_FALSE(cut.empty());
    EXPECT_EQ(cut.find('\n'), std::string::npos) << "the second record is cut short";

    std::filesystem::resize_file(root_.log_path(), 0);  // room again
    ASSERT_TRUE(frames_go_on(p));
    interrupt(p);
    EXPECT_EQ(finish(p), ExitStatus::exited_with(0));
    // The next record written starts on a new line, below what was cut.
    const std::string text = root_.log_text();
    EXPECT_TRUE(text.starts_with("\n")) << excerpt(text);
    EXPECT_THAT(messages(parse_log(text)), ElementsAre(CTRL_C, "exit"));
    EXPECT_TRUE(only_whole_records(text));

    const auto terminal = parse_log(p.text(Output::stderr_));
    const std::vector<std::string> warnings = messages(terminal, "WARN");
    ASSERT_EQ(warnings.size(), 1u) << p.text(Output::stderr_);
    EXPECT_EQ(warnings[0], "the log file " + root_.log_path() +
                               " could not take a whole record: File too large (os error 27); "
                               "further failures are not reported until a record is written "
                               "whole again");
    EXPECT_THAT(messages(terminal, "INFO"), ElementsAreArray(NORMAL_RUN));
}

TEST_F(FaultE2eTest, LogPathThatIsNoRegularFileOrAForeignLinkIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const ProgramRoot&)> layout;
        std::string error;  // after the path
        bool needs_root;
    };
    const Case cases[] = {
        {"a FIFO, which would hang the start-up",
         [](const ProgramRoot& r) { ASSERT_EQ(::mkfifo(r.log_path().c_str(), 0600), 0); },
         " is not a regular file", false},
        {"a link to a device",
         [](const ProgramRoot& r) { std::filesystem::create_symlink("/dev/null", r.log_path()); },
         " is not a regular file", false},
        {"a link that another user planted",
         [](const ProgramRoot& r) {
             std::filesystem::create_symlink(r.dir() + "/victim", r.log_path());
             ASSERT_EQ(::lchown(r.log_path().c_str(), 65534, 65534), 0);
         },
         " is a symbolic link owned by another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            continue;  // a link of another user needs root to make
        }
        lay_out_root();
        c.layout(root_);
        Process p(ProgramRoot::program(), plain_options());
        EXPECT_EQ(finish(p), ExitStatus::exited_with(1));
        EXPECT_EQ(p.text(Output::stderr_), "Error: " + root_.log_path() + c.error + "\n");
        EXPECT_FALSE(std::filesystem::exists(root_.dir() + "/victim"));
        EXPECT_FALSE(root_.region_exists());
    }
}

TEST_F(FaultE2eTest, NewLogFileIsNotWritableByOthersWhateverTheUmask) {
    ProcessOptions o = plain_options();
    o.args = {"-c", "umask 000; exec \"$0\"", ProgramRoot::program()};
    auto p = start_running({"/bin/sh", o});
    interrupt(*p);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
    struct stat st {};
    ASSERT_EQ(::stat(root_.log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Text from a definition file reaches the terminal and the log only with its control
// characters shown by their code: a key that retitles the terminal and clears its screen.
TEST_F(FaultE2eTest, ControlCharactersFromADefinitionFileNeverReachTheTerminal) {
    const std::string sample = read_file(ProgramRoot::data_dir() + "/kmvsh.mem");
    root_.write_kmvsh(sample + "\x1b]0;TITLE\x07\x1b[2J=X\n");
    Process p(ProgramRoot::program(), plain_options());
    EXPECT_EQ(finish(p), ExitStatus::exited_with(101));
    const std::string text = root_.log_text();
    EXPECT_FALSE(has_escape(text)) << excerpt(text);
    EXPECT_FALSE(has_escape(p.text(Output::stderr_)));
    EXPECT_THAT(text, HasSubstr("type letter 'X' of KMVSH_U+001B]0;TITLEU+0007U+001B[2J is not "
                                "one of $ B D H L M O W"));
}

// `ps` and `pgrep` find the program by its name: only its own threads carry names of their own.
TEST_F(FaultE2eTest, ProcessKeepsItsNameAndItsThreadsTheirs) {
    auto p = start_running(direct());
    // A thread names itself once it runs, which may be a little after it was started.
    std::vector<std::string> names;
    EXPECT_TRUE(eventually(
        [&] {
            names = p->thread_names();
            return std::find(names.begin(), names.end(), "ctrl-c") != names.end();
        },
        20s));
    interrupt(*p);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), std::filesystem::path(ProgramRoot::program()).filename().string());
    EXPECT_THAT(names, ::testing::Contains("ctrl-c"));
}

}  // namespace
}  // namespace quimbrel::testing
