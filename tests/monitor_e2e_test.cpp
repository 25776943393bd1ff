// The calibration monitor as the operator runs it: the real program on a pseudo-terminal, against
// the real shared region, where a test driver writes known analog inputs and reads back what the
// program writes into the analog outputs and the relay request. The frames are read from what the
// terminal (or a file) received.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/text.h"
#include "tests/data/edge_frame.h"
#include "tests/harness/log_records.h"
#include "tests/harness/monitor_texts.h"
#include "tests/harness/program_root.h"
#include "tests/harness/test_driver.h"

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
using qtest::without_cr;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string CLEAR = "\x1b[2J";
const std::string HOME = "\x1b[H";
const std::string REJECTED_LINE = REJECTED + "\n";
// Ends every complete frame, on the terminal ("\r\n") as in a file ("\n").
const std::string FRAME_END = "<<<\x1b[K";

constexpr std::size_t CHANNELS = 8;
constexpr std::array<std::size_t, 3> WINDOWS = {10, 50, 100};

std::string repeat(const std::string& text, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += text;
    }
    return out;
}

// Inputs and outputs at the ends of their ranges and around zero, and the frame they give
// (tests/data/frame.txt): with constant inputs every frame is this one, from the first on.
using test_data::EDGE_AI;
using test_data::EDGE_AO;
const std::string EDGE_FRAME = test_data::edge_frame();

// Line `n` (from 0) of the edge frame, without its line feed.
std::string edge_line(std::size_t n) {
    std::istringstream lines(EDGE_FRAME);
    std::string line;
    for (std::size_t i = 0; i <= n; ++i) {
        std::getline(lines, line);
    }
    return line;
}
// The first line of every frame after its cursor-home, and its last line.
const std::string HEADER_LINE = edge_line(0).substr(HOME.size());
const std::string BANNER_LINE = edge_line(11);

// One channel row, split into its fields.
struct Row {
    std::string label;
    int raw = 0;
    std::string now;
    std::array<std::pair<std::string, std::string>, 3> stats;  // mean and sd of 1 s, 5 s, 10 s
};

std::optional<Row> parse_row(std::string line) {
    if (!line.ends_with("\x1b[K")) {
        return std::nullopt;
    }
    line.resize(line.size() - 3);
    std::istringstream in(line);
    Row row;
    std::string raw;
    in >> row.label >> raw >> row.now;
    try {
        row.raw = std::stoi(raw);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (auto& [mean, sd] : row.stats) {
        std::string column;
        in >> column;
        const auto pm = column.find("±");
        if (pm == std::string::npos) {
            return std::nullopt;
        }
        mean = column.substr(0, pm);
        sd = column.substr(pm + std::string_view("±").size());
    }
    std::string rest;
    if (!in || (in >> rest)) {
        return std::nullopt;
    }
    return row;
}

// One frame: the 12 screen lines that follow a cursor-home, without their line feeds.
struct Frame {
    std::vector<std::string> lines;

    const std::string& ao_line() const { return lines[10]; }
    std::optional<Row> row(std::size_t channel) const { return parse_row(lines[1 + channel]); }
};

// The frames in `text` (line feeds only), in order; a frame still being written at the end of
// the text is left out.
std::vector<Frame> frames_of(std::string_view text) {
    std::vector<Frame> frames;
    for (auto at = text.find(HOME); at != std::string_view::npos; at = text.find(HOME, at + 1)) {
        Frame frame;
        std::size_t start = at + HOME.size();
        while (frame.lines.size() < 12) {
            const std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) {
                return frames;
            }
            frame.lines.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// What followed the last prompt in `text` (line feeds only): the operator's echoed typing and
// the program's answer to it. The frame under way when the prompt came may still finish after
// it: the rest of that frame is left out (see frames_after_prompt).
std::string after_prompt(std::string_view text) {
    const auto at = text.rfind(PROMPT);
    if (at == std::string_view::npos) {
        return "<no prompt>";
    }
    std::string_view tail = text.substr(at + PROMPT.size());
    if (const auto end = tail.rfind(FRAME_END); end != std::string_view::npos) {
        if (const auto line_end = tail.find('\n', end); line_end != std::string_view::npos) {
            tail.remove_prefix(line_end + 1);
        }
    }
    return std::string(tail);
}

// How many frames began after the last prompt in `text`: at most the one whose cycle had looked
// at the operator's flag before the prompt raised it.
std::size_t frames_after_prompt(std::string_view text) {
    const auto at = text.rfind(PROMPT);
    return at == std::string_view::npos ? 0 : count_of(text.substr(at), HOME);
}

// The AO line of a frame in which the first 8 AO channels all hold `value`.
std::string ao_line_holding(std::int16_t value) {
    return "\x1b[KAO[0..8]: " + repeat(fmt::format("{:>6} ", value), 7) +
           fmt::format("{:>6}", value) + "\x1b[K";
}

// The voltage of a raw count, as fixed text with 5 decimals.
std::string volts_text(int raw) {
    return fmt::format("{:.5f}", static_cast<double>(raw) / 819.1);
}

// Mean and population standard deviation of the `window` newest of the last 100 raw counts in
// `samples` (oldest first), in volts, summed newest first: what the row must show.
std::pair<std::string, std::string> expected_stats(const std::vector<int>& samples,
                                                   std::size_t window) {
    const std::size_t n = std::min({window, samples.size(), std::size_t{100}});
    std::vector<double> values;
    for (std::size_t i = 0; i < n; ++i) {
        values.push_back(static_cast<double>(samples[samples.size() - 1 - i]) / 819.1);
    }
    double sum = 0.0;
    for (const double v : values) {
        sum += v;
    }
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (const double v : values) {
        squares += (v - mean) * (v - mean);
    }
    return {fmt::format("{:.5f}", mean),
            fmt::format("{:.5f}", std::sqrt(squares / static_cast<double>(n)))};
}

// Checks every row of `frame` against the samples of each channel so far (this frame's last),
// oldest first.
void expect_rows(const Frame& frame, const std::array<std::vector<int>, CHANNELS>& samples) {
    for (std::size_t c = 0; c < CHANNELS; ++c) {
        SCOPED_TRACE(fmt::format("AI_{:02}", c));
        const auto row = frame.row(c);
        ASSERT_TRUE(row) << ::testing::PrintToString(frame.lines[1 + c]);
        EXPECT_EQ(row->label, fmt::format("AI_{:02}", c));
        EXPECT_EQ(row->raw, samples[c].back());
        EXPECT_EQ(row->now, volts_text(samples[c].back()));
        for (std::size_t w = 0; w < WINDOWS.size(); ++w) {
            EXPECT_EQ(row->stats[w], expected_stats(samples[c], WINDOWS[w]))
                << "window " << WINDOWS[w];
        }
    }
}

// The first definition file `kmvsh` without the lines that `drop` matches, with `extra` lines at
// its end.
std::string definitions_with(const std::string& kmvsh, const std::regex& drop,
                             const std::string& extra) {
    return std::regex_replace(kmvsh, drop, "") + "\n" + extra;
}

class MonitorE2eTest : public ::testing::Test {
  protected:
    void lay_out_root() {
        driver_.reset();
        root_ = ProgramRoot::ready();
    }

    // Attaches the test driver with the root's definition files, before the program starts.
    TestDriver& attach() {
        driver_.emplace(root_);
        return *driver_;
    }

    // The test's environment without the variables the logger reads.
    static ProcessOptions options(ProcessOptions base = {}) {
        base.env = {
            {"QUIMBREL_LOG", std::nullopt}, {"NO_COLOR", std::nullopt}, {"TERM", std::nullopt}};
        return base;
    }

    // The operator's console: standard input and output on the terminal, the log records on a
    // pipe of their own so that they never mix with the frames.
    static ProcessOptions console() {
        ProcessOptions o = options(ProcessOptions::in_terminal());
        o.stderr_ = Stream::pipe();
        return o;
    }

    static std::unique_ptr<Process> start(const ProcessOptions& o) {
        return std::make_unique<Process>(ProgramRoot::program(), o);
    }

    // Waits until `which` holds `n` complete frames.
    static void wait_frames(Process& p, Output which, std::size_t n) {
        const bool drawn = eventually(
            [&] { return count_of(p.text(which), FRAME_END) >= n || !p.running(); }, 30s);
        ASSERT_TRUE(drawn && p.running())
            << "no " << n << " frames: " << p.wait(1s) << "\nstderr:\n"
            << p.text(Output::stderr_);
    }

    // Waits until the program has drawn `n` complete frames after the last screen clear.
    static void wait_frames_after_clear(Process& p, std::size_t clears, std::size_t n) {
        const bool drawn = eventually(
            [&] {
                const std::string text = p.text(Output::terminal);
                if (count_of(text, CLEAR) < clears) {
                    return false;
                }
                return count_of(std::string_view(text).substr(text.rfind(CLEAR)), FRAME_END) >= n;
            },
            30s);
        const std::string text = p.text(Output::terminal);
        ASSERT_TRUE(drawn) << "no " << n << " frames after clear " << clears << " ("
                           << count_of(text, CLEAR) << " clears); the end:\n"
                           << ::testing::PrintToString(text.substr(
                                  text.size() - std::min<std::size_t>(text.size(), 600)));
    }

    // Waits until no frame that the test can see is half written, so that what it types next is
    // echoed between frames on the screen. A frame may still begin meanwhile and take the echo;
    // no check depends on where the echo of a line typed while the table runs lands.
    static void wait_between_frames(Process& p) {
        EXPECT_TRUE(eventually(
            [&] {
                const std::string text = p.text(Output::terminal);
                return count_of(text, HOME) == count_of(text, FRAME_END);
            },
            10s));
    }

    // Waits until the loop has paused for the prompt that is on the screen: it has looked at the
    // operator's flag, which the input thread raised before it wrote the prompt, and found it
    // raised. The loop's main thread sleeps at the end of every cycle and after every look at
    // the flag; a sleep that it is seen in after the prompt is visible ends with a look at the
    // raised flag, so from then on it samples and draws nothing until the answer, and once it
    // is seen in a later sleep it has also seen the pause, which then ends with the clear that
    // removes the prompt.
    static void wait_paused(Process& p) {
        ASSERT_TRUE(p.wait_for_main_thread_sleeps(2, 30s))
            << "the loop was not seen pausing: " << p.wait(1s);
    }

    // Presses Enter on an empty line and waits for the prompt, then for the loop to have paused.
    static void open_prompt(Process& p) {
        wait_between_frames(p);
        const std::size_t prompts = count_of(p.text(Output::terminal), PROMPT);
        p.type("\n");
        ASSERT_TRUE(
            eventually([&] { return count_of(p.text(Output::terminal), PROMPT) > prompts; }, 10s));
        wait_paused(p);
    }

    // Waits for the program to end; kills it when it does not.
    static ExitStatus finish(Process& p) { return wait_or_kill(p, 20s); }

    // The terminal's output with line feeds only and without the "^C" that the terminal echoes.
    static std::string screen_text(const Process& p) {
        std::string text = without_cr(p.text(Output::terminal));
        for (auto at = text.find("^C"); at != std::string::npos; at = text.find("^C")) {
            text.erase(at, 2);
        }
        return text;
    }

    std::vector<LogRecord> log_records() const { return parse_log(root_.log_text()); }

    ProgramRoot root_ = ProgramRoot::ready();
    std::optional<TestDriver> driver_;
};

TEST_F(MonitorE2eTest, FirstFrameShowsTheInputsAndTheOutputsAsTheyAre) {
    // Everything on the terminal, as the operator starts it: the start-up records, then the
    // clear that wipes them, then the frames drawn in place.
    TestDriver& driver = attach();
    driver.set_ai(EDGE_AI);
    for (std::size_t i = 0; i < CHANNELS; ++i) {
        driver.set_ao(i, EDGE_AO[i]);
    }
    auto p = start(options(ProcessOptions::in_terminal()));
    wait_frames(*p, Output::terminal, 3);
    // The stop that Ctrl+C raises, sent as the signal: typed on the terminal it would also make
    // the terminal drop the output not read yet, part of a frame among it.
    p->send_signal(SIGINT);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

    const std::string text = screen_text(*p);
    const std::size_t clear = text.find(CLEAR);
    ASSERT_NE(clear, std::string::npos) << text;
    EXPECT_THAT(messages(parse_log(text.substr(0, clear))),
                ElementsAreArray({std::string(40, '*'), std::string("starting quimbrel v1.0.0"),
                                  std::string("reading 8 analog inputs at 10 Hz")}));
    EXPECT_EQ(count_of(text, CLEAR), 1u);

    // After the clear: frames only, then the stop's line feed; the records of the stop are lines
    // of their own between them, or follow a frame's cursor-home, which has no line end.
    std::string screen;
    std::istringstream lines(text.substr(clear + CLEAR.size()));
    for (std::string line; std::getline(lines, line);) {
        if (!parse_log(line).empty()) {
            continue;
        }
        if (line.starts_with(HOME) && !parse_log(line.substr(HOME.size())).empty()) {
            screen += HOME;
            continue;
        }
        screen += line + "\n";
    }
    const std::size_t n = count_of(screen, HOME);
    EXPECT_GE(n, 3u);
    EXPECT_EQ(screen, repeat(EDGE_FRAME, n) + "\n");

    // The program never writes the outputs or the relay on its own.
    EXPECT_THAT(driver.ao_values(), ElementsAreArray(EDGE_AO));
    EXPECT_EQ(driver.relay(), 0);
}

TEST_F(MonitorE2eTest, DriverThatStopsCountingIsToldOnceAndItsReturnOnce) {
    // The driver freezes for longer than two stalls would take, then counts again: one WARN,
    // one INFO, in the file and on standard error alike, and the frames as they always are.
    const std::string still =
        "the driver's watchdog has not changed for 2 s: the values shown are not live";
    const std::string moves = "the driver's watchdog moves again: the values shown are live";
    TestDriver& driver = attach();
    driver.set_ai(EDGE_AI);
    for (std::size_t i = 0; i < CHANNELS; ++i) {
        driver.set_ao(i, EDGE_AO[i]);
    }
    auto p = start(console());
    wait_frames(*p, Output::terminal, 3);
    const auto logged = [&](const std::string& message) {
        const auto all = messages(log_records());
        return std::count(all.begin(), all.end(), message);
    };
    const auto wait_logged = [&](const std::string& message) {
        ASSERT_TRUE(eventually([&] { return logged(message) > 0 || !p->running(); }, 30s) &&
                    p->running())
            << "not logged: " << message << "\n"
            << root_.log_text();
    };
    EXPECT_EQ(logged(still), 0) << "a counting driver is live";

    driver.pause_watchdog();
    const std::uint16_t stood_at = driver.watchdog();
    wait_logged(still);
    // Longer than another stall: a watch that told every stall of 20 cycles would tell again.
    wait_frames(*p, Output::terminal, count_of(p->text(Output::terminal), FRAME_END) + 25);
    EXPECT_EQ(logged(still), 1);
    EXPECT_EQ(logged(moves), 0);
    EXPECT_EQ(driver.watchdog(), stood_at) << "the paused driver counted";

    driver.resume_watchdog();
    wait_logged(moves);
    wait_frames(*p, Output::terminal, count_of(p->text(Output::terminal), FRAME_END) + 5);
    p->send_signal(SIGINT);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

    const std::vector<std::string> expected = {STARS, STARTING, LOOP_START, still,
                                               moves, CTRL_C,   "exit"};
    EXPECT_THAT(messages(log_records()), ElementsAreArray(expected));
    const auto terminal = parse_log(without_cr(p->text(Output::stderr_)));
    EXPECT_THAT(messages(terminal), ElementsAreArray(expected));
    EXPECT_THAT(messages(terminal, "WARN"), ElementsAre(still));
    EXPECT_THAT(messages(log_records(), "WARN"), ElementsAre(still));
    EXPECT_THAT(messages(log_records(), "INFO"), ::testing::Contains(moves));
    // Nothing but frames, each the one constant inputs give, between the clear and the stop.
    const std::string text = screen_text(*p);
    EXPECT_EQ(text, CLEAR + repeat(EDGE_FRAME, count_of(text, HOME)) + "\n");
}

TEST_F(MonitorE2eTest, StatisticsFollowTheSamplesThroughEveryWindow) {
    // Channels 0 to 6 hold one value, then switch to another; channel 7 changes faster than the
    // monitor samples. The raw column of each frame tells which sample the monitor took, so every
    // statistic of every frame can be predicted from the frames before it.
    const std::array<std::int16_t, 7> before = {100, -100, 4096, 0, -4096, 32767, -32768};
    const std::array<std::int16_t, 7> after = {-100, 100, 4100, 7, -4090, -32768, 32767};
    constexpr std::size_t SWITCH_AFTER = 60;
    // Enough of the new value for the 5 s window to hold nothing else, and more than a full
    // history in all, so that the first samples have been dropped.
    constexpr std::size_t NEW_SAMPLES = 55;

    TestDriver& driver = attach();
    driver.set_ai(before);
    driver.set_ai(7, 0);
    std::jthread wobble([&driver](const std::stop_token& stop) {
        for (int k = 0; !stop.stop_requested(); ++k) {
            driver.set_ai(7, static_cast<std::int16_t>((k * 97) % 4001 - 2000));
            std::this_thread::sleep_for(7ms);
        }
    });
    auto p = start(console());
    wait_frames(*p, Output::terminal, SWITCH_AFTER);
    driver.set_ai(after);
    // Complete frames only: the row of a frame still being written says nothing about the
    // frame's end.
    const auto new_frames = [&](const std::vector<Frame>& frames) {
        return std::count_if(frames.begin(), frames.end(), [&](const Frame& f) {
            const auto row = f.row(0);
            return row && row->raw == after[0];
        });
    };
    ASSERT_TRUE(eventually(
        [&] {
            return new_frames(frames_of(screen_text(*p))) >=
                       static_cast<std::ptrdiff_t>(NEW_SAMPLES) ||
                   !p->running();
        },
        30s));
    // The signal, not a typed Ctrl+C, which would make the terminal drop the output not read
    // yet: the loop ends after the frame under way, and every frame drawn reaches the test.
    p->send_signal(SIGINT);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
    wobble.request_stop();

    const auto frames = frames_of(screen_text(*p));
    ASSERT_GE(frames.size(), SWITCH_AFTER + NEW_SAMPLES);
    std::array<std::vector<int>, CHANNELS> samples;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(fmt::format("frame {}", f + 1));
        const Frame& frame = frames[f];
        ASSERT_EQ(frame.lines[0], HEADER_LINE);
        ASSERT_EQ(frame.lines[9], "\x1b[K");
        ASSERT_EQ(frame.lines[11], BANNER_LINE);
        for (std::size_t c = 0; c < CHANNELS; ++c) {
            const auto row = frame.row(c);
            ASSERT_TRUE(row) << ::testing::PrintToString(frame.lines[1 + c]);
            samples[c].push_back(row->raw);
        }
        expect_rows(frame, samples);

        // Until a window is full it covers every sample there is.
        for (std::size_t c = 0; c < CHANNELS; ++c) {
            const auto row = frame.row(c);
            if (f < 10) {
                EXPECT_EQ(row->stats[0], row->stats[1]);
            }
            if (f < 50) {
                EXPECT_EQ(row->stats[1], row->stats[2]);
            }
        }
    }

    // The held channels took the old value, then the new one, and nothing else.
    for (std::size_t c = 0; c < before.size(); ++c) {
        SCOPED_TRACE(fmt::format("AI_{:02}", c));
        const auto& s = samples[c];
        const auto first_new = std::find(s.begin(), s.end(), after[c]);
        EXPECT_GE(first_new - s.begin(), static_cast<std::ptrdiff_t>(SWITCH_AFTER));
        EXPECT_TRUE(std::all_of(s.begin(), first_new, [&](int v) { return v == before[c]; }));
        EXPECT_TRUE(std::all_of(first_new, s.end(), [&](int v) { return v == after[c]; }));
    }
    // In the frame of the last new sample waited for, the 1 s and 5 s windows hold only the new
    // value, the 10 s window both. (How many frames follow it depends on when the stop lands.)
    const auto& s0 = samples[0];
    const auto first_new = std::find(s0.begin(), s0.end(), after[0]) - s0.begin();
    ASSERT_GE(frames.size(), static_cast<std::size_t>(first_new) + NEW_SAMPLES);
    const auto last = frames[static_cast<std::size_t>(first_new) + NEW_SAMPLES - 1].row(0);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->stats[0], std::make_pair(std::string("-0.12209"), std::string("0.00000")));
    EXPECT_EQ(last->stats[1], std::make_pair(std::string("-0.12209"), std::string("0.00000")));
    EXPECT_NE(last->stats[2].second, "0.00000");
}

TEST_F(MonitorE2eTest, OperatorSetsEveryAoChannelWhileTheTableStandsStill) {
    const std::array<std::int16_t, CHANNELS> before = {1000, 1010, 1020, 1030,
                                                       1040, 1050, 1060, 1070};
    const std::array<std::int16_t, CHANNELS> after = {-2000, -2010, -2020, -2030,
                                                      -2040, -2050, -2060, -2070};
    TestDriver& driver = attach();
    driver.set_ai(before);
    auto p = start(console());
    wait_frames(*p, Output::terminal, 12);
    wait_between_frames(*p);

    // Enter on an empty line: the prompt, and the table stops. A frame that was under way when
    // the prompt came may still finish.
    p->type("\n");
    ASSERT_TRUE(p->wait_for_text(Output::terminal, PROMPT, 10s));
    // Every frame that began before the prompt came is on the screen with it.
    const std::size_t at_prompt = count_of(p->text(Output::terminal), HOME);
    wait_paused(*p);
    // Inputs that change now are not sampled while the operator types, however many cycles the
    // loop looks at the flag meanwhile.
    driver.set_ai(after);
    ASSERT_TRUE(p->wait_for_main_thread_sleeps(5, 30s)) << p->wait(1s);

    p->type("4096\n");
    wait_frames_after_clear(*p, 2, 12);
    EXPECT_THAT(driver.ao_values(), Each(4096));
    EXPECT_EQ(driver.relay(), 1);
    p->send_signal(SIGINT);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

    // One clear at start, one when the loop resumes: it removes the prompt and the typing.
    const std::string text = screen_text(*p);
    ASSERT_EQ(count_of(text, CLEAR), 2u);
    const std::size_t resumed = text.rfind(CLEAR);
    const std::string until_resumed = text.substr(0, resumed);
    EXPECT_EQ(after_prompt(until_resumed), "4096\n")
        << ::testing::PrintToString(text.substr(resumed - std::min<std::size_t>(resumed, 200)));
    const std::size_t paused = count_of(until_resumed, HOME);
    EXPECT_LE(paused, at_prompt + 1) << "a frame was drawn while paused";

    // The samples from before the pause stay in the history: the windows span the pause.
    std::array<std::vector<int>, CHANNELS> samples;
    for (std::size_t c = 0; c < CHANNELS; ++c) {
        samples[c].assign(paused, before[c]);
    }
    const auto frames = frames_of(text.substr(resumed));
    ASSERT_GE(frames.size(), 12u);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(fmt::format("frame {} after the pause", f + 1));
        for (std::size_t c = 0; c < CHANNELS; ++c) {
            samples[c].push_back(after[c]);
        }
        expect_rows(frames[f], samples);
        EXPECT_EQ(frames[f].ao_line(), "\x1b[KAO[0..8]: " + repeat("  4096 ", 7) + "  4096\x1b[K");
    }
}

TEST_F(MonitorE2eTest, TypedValuesAreCheckedBeforeTheyAreApplied) {
    TestDriver& driver = attach();
    for (std::size_t i = 0; i < CHANNELS; ++i) {
        driver.set_ao(i, 111);
    }
    auto p = start(console());
    wait_frames(*p, Output::terminal, 2);

    // A line typed without Enter on an empty line first is dropped: the empty line after it
    // opens the prompt, and the value after that is taken.
    wait_between_frames(*p);
    p->type("123\n\n77\n");
    ASSERT_TRUE(eventually([&] { return driver.ao(0) == 77 && driver.relay() == 1; }, 10s));
    // A frame that shows the value was sampled after the prompt was written, so the prompt and
    // whatever else the input thread wrote are on the screen before it.
    const std::string holds_77 = ao_line_holding(77);
    ASSERT_TRUE(eventually(
        [&] {
            const auto frames = frames_of(screen_text(*p));
            return !frames.empty() && frames.back().ao_line() == holds_77;
        },
        30s));
    EXPECT_EQ(count_of(screen_text(*p), PROMPT), 1u);
    EXPECT_EQ(count_of(screen_text(*p), REJECTED_LINE), 0u);

    struct Case {
        std::string line;
        std::optional<std::int16_t> value;
    };
    const Case cases[] = {
        {"  -5  ", -5},
        {"32767", 32767},
        {"32768", std::nullopt},
        {"-32768", -32768},
        {"-32769", std::nullopt},
        {"0004096", 4096},
        {"", std::nullopt},
        {"+-5", std::nullopt},
        {"1 2", std::nullopt},
        {"1e3", std::nullopt},
        {"\xef\xbc\x91\xef\xbc\x92", std::nullopt},  // full-width digits
        {"+0", 0},
    };
    std::int16_t holds = 77;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        driver.set_relay(0);
        const std::size_t rejections = count_of(screen_text(*p), REJECTED_LINE);
        const std::size_t clears = count_of(screen_text(*p), CLEAR);
        open_prompt(*p);
        p->type(c.line + "\n");
        wait_frames_after_clear(*p, clears + 1, 1);

        const std::string text = screen_text(*p);
        const std::string until_resumed = text.substr(0, text.rfind(CLEAR));
        EXPECT_LE(frames_after_prompt(until_resumed), 1u);
        const std::string answer = after_prompt(until_resumed);
        if (c.value) {
            holds = *c.value;
            EXPECT_EQ(answer, c.line + "\n");
            EXPECT_EQ(driver.relay(), 1);
        } else {
            EXPECT_EQ(answer, c.line + "\n" + REJECTED_LINE);
            EXPECT_EQ(driver.relay(), 0) << "nothing is written for a rejected value";
        }
        EXPECT_EQ(count_of(text, REJECTED_LINE), rejections + (c.value ? 0 : 1));
        EXPECT_THAT(driver.ao_values(), Each(holds));
        EXPECT_EQ(frames_of(text).back().ao_line(), ao_line_holding(holds));
    }
    p->send_signal(SIGINT);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));
}

TEST_F(MonitorE2eTest, ValuesQueuedFromRedirectedInputAreAllAppliedInOrder) {
    // Lines arrive faster than the loop cycles: a dropped line, three prompts (one opened by a
    // line of blanks), one rejected value; the last accepted value is what the outputs hold.
    const std::string input_path = root_.dir() + "/input.txt";
    write_file(input_path, "55\n\n300\n\nabc\n   \n100\n");
    TestDriver& driver = attach();
    ProcessOptions o = console();
    o.stdin_ = Stream::file(input_path);
    auto p = start(o);
    ASSERT_TRUE(eventually([&] { return driver.ao(0) == 100 && driver.relay() == 1; }, 20s));
    // The input has ended, which the input thread says once; the display goes on.
    const std::string ended = "standard input has ended: AO values can no longer be set";
    ASSERT_TRUE(eventually(
        [&] { return messages(log_records()).size() == 4 && messages(log_records())[3] == ended; },
        20s));
    const std::size_t drawn = count_of(p->text(Output::terminal), FRAME_END);
    wait_frames(*p, Output::terminal, drawn + 5);
    p->send_signal(SIGINT);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

    EXPECT_THAT(driver.ao_values(), Each(100));
    const std::string text = screen_text(*p);
    EXPECT_EQ(count_of(text, PROMPT), 3u);
    EXPECT_EQ(count_of(text, REJECTED_LINE), 1u);
    const auto frames = frames_of(text);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().ao_line(), "\x1b[KAO[0..8]: " + repeat("   100 ", 7) + "   100\x1b[K");
    EXPECT_THAT(
        messages(log_records()),
        ElementsAreArray({std::string(40, '*'), std::string("starting quimbrel v1.0.0"),
                          std::string("reading 8 analog inputs at 10 Hz"), ended,
                          std::string("Ctrl+C received, exiting..."), std::string("exit")}));
}

TEST_F(MonitorE2eTest, EndOfInputEndsTheOperatorInputButNotTheDisplay) {
    // Ctrl+D on an empty line is the end of the terminal's input.
    struct Case {
        const char* name;
        bool at_prompt;
    };
    for (const Case c : {Case{"at the first read", false}, Case{"right after the prompt", true}}) {
        SCOPED_TRACE(c.name);
        lay_out_root();
        TestDriver& driver = attach();
        driver.set_ao(0, 5);
        auto p = start(console());
        wait_frames(*p, Output::terminal, 2);
        if (c.at_prompt) {
            open_prompt(*p);
        } else {
            wait_between_frames(*p);
        }
        p->type("\x04");
        if (c.at_prompt) {
            // No message; the display resumes with a clear.
            wait_frames_after_clear(*p, 2, 2);
        }
        // The input thread has ended: an empty line opens no prompt, and the display goes on.
        const std::size_t prompts = count_of(p->text(Output::terminal), PROMPT);
        p->type("\n");
        const std::size_t drawn = count_of(p->text(Output::terminal), FRAME_END);
        wait_frames(*p, Output::terminal, drawn + 5);
        p->send_signal(SIGINT);
        EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

        const std::string text = screen_text(*p);
        EXPECT_EQ(count_of(text, PROMPT), prompts);
        EXPECT_EQ(count_of(text, REJECTED_LINE), 0u);
        EXPECT_EQ(count_of(text, CLEAR), c.at_prompt ? 2u : 1u);
        EXPECT_EQ(driver.ao(0), 5);
        EXPECT_EQ(driver.relay(), 0);
    }
}

TEST_F(MonitorE2eTest, CtrlCWhilePromptingStopsWithoutApplyingTheValue) {
    TestDriver& driver = attach();
    for (std::size_t i = 0; i < CHANNELS; ++i) {
        driver.set_ao(i, 222);
    }
    auto p = start(console());
    wait_frames(*p, Output::terminal, 2);
    open_prompt(*p);
    p->type("123");
    // The terminal echoes the typing after everything the program wrote before it, and the
    // paused program writes nothing more: with the echo, every frame drawn is on the screen, and
    // the Ctrl+C typed next finds no output of the program left to drop.
    ASSERT_TRUE(eventually([&] { return after_prompt(screen_text(*p)) == "123"; }, 10s))
        << ::testing::PrintToString(after_prompt(screen_text(*p)));
    const std::size_t drawn = count_of(p->text(Output::terminal), HOME);
    p->type("\x03");
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

    EXPECT_THAT(driver.ao_values(), Each(222));
    EXPECT_EQ(driver.relay(), 0);
    const std::string text = screen_text(*p);
    EXPECT_EQ(count_of(text, CLEAR), 1u) << "the loop did not resume";
    EXPECT_EQ(count_of(text, HOME), drawn) << "a frame was drawn after the pause began";
    EXPECT_LE(frames_after_prompt(text), 1u);
    EXPECT_EQ(after_prompt(text), "123\n") << ::testing::PrintToString(
        text.substr(text.size() - std::min<std::size_t>(text.size(), 200)));
    const auto records = messages(log_records());
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2], "Ctrl+C received, exiting...");
    EXPECT_EQ(records.back(), "exit");
}

TEST_F(MonitorE2eTest, RedirectedStandardOutputHoldsTheRawFrames) {
    TestDriver& driver = attach();
    driver.set_ai(EDGE_AI);
    for (std::size_t i = 0; i < CHANNELS; ++i) {
        driver.set_ao(i, EDGE_AO[i]);
    }
    const std::string out_path = root_.dir() + "/frames.txt";
    ProcessOptions o = options();
    o.stdin_ = Stream::null();
    o.stdout_ = Stream::file(out_path);
    auto p = start(o);
    ASSERT_TRUE(eventually([&] { return count_of(read_file(out_path), FRAME_END) >= 4; }, 20s));
    p->send_signal(SIGINT);
    EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

    const std::string file = read_file(out_path);
    const std::size_t n = count_of(file, HOME);
    EXPECT_GE(n, 4u);
    EXPECT_EQ(file, CLEAR + repeat(EDGE_FRAME, n) + "\n");
    const std::string err = p->text(Output::stderr_);
    EXPECT_EQ(err.find("Error"), std::string::npos) << err;
    EXPECT_EQ(messages(parse_log(err)).back(), "exit");
}

TEST_F(MonitorE2eTest, FewerThanEightAiChannelsIsFatal) {
    // The AI family ends at its first missing index.
    struct Case {
        const char* drop;  // definition lines left out
        std::size_t present;
    };
    const Case cases[] = {{R"(AI_07=W\r?\n)", 7}, {R"(AI_03=W\r?\n)", 3}, {R"(AI_\d\d=W\r?\n)", 0}};
    const std::string sample = read_file(ProgramRoot::data_dir() + "/kmvsh.mem");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drop);
        lay_out_root();
        root_.write_kmvsh(definitions_with(sample, std::regex(c.drop), ""));
        // Standard input stays open: the input thread has nothing to say before the fatal error.
        auto p = start(options());
        EXPECT_EQ(finish(*p), ExitStatus::exited_with(101));

        EXPECT_EQ(p->text(Output::stdout_), CLEAR) << "nothing is drawn";
        const auto records = log_records();
        ASSERT_EQ(records.size(), 4u) << root_.log_text();
        EXPECT_EQ(messages(records)[2], "reading 8 analog inputs at 10 Hz");
        const LogRecord& fatal = records.back();
        EXPECT_EQ(fatal.level, "ERROR");
        const std::string first = fatal.body.substr(0, fatal.body.find('\n'));
        EXPECT_TRUE(std::regex_match(
            first, std::regex(fmt::format(R"(thread 'main' panicked at 'AI channel {} does not )"
                                          R"(exist: the table has {} AI channels': )"
                                          R"(src/calib/calib_loop\.cpp:\d+)",
                                          c.present, c.present))))
            << first;
        EXPECT_NE(fatal.body.find("\n   0: "), std::string::npos) << "no stack trace";
        EXPECT_FALSE(root_.region_exists()) << "the region was not released";
    }
}

TEST_F(MonitorE2eTest, AoLineAndWritesFollowTheNumberOfAoItems) {
    struct Case {
        std::size_t items;
        std::string line_before;  // the AO line with every item holding 7
        std::string line_after;   // after the operator has set -1234
    };
    const Case cases[] = {
        {0, "\x1b[KAO[0..0]: \x1b[K", "\x1b[KAO[0..0]: \x1b[K"},
        {3, "\x1b[KAO[0..3]:      7      7      7\x1b[K",
         "\x1b[KAO[0..3]:  -1234  -1234  -1234\x1b[K"},
        {12, "\x1b[KAO[0..8]: " + repeat("     7 ", 7) + "     7\x1b[K",
         "\x1b[KAO[0..8]: " + repeat(" -1234 ", 7) + " -1234\x1b[K"},
    };
    const std::string sample = read_file(ProgramRoot::data_dir() + "/kmvsh.mem");
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} AO items", c.items));
        lay_out_root();
        std::string extra;
        for (std::size_t i = 0; i < c.items; ++i) {
            extra += fmt::format("AO_{:02}=W\n", i);
        }
        root_.write_kmvsh(definitions_with(sample, std::regex(R"(AO_\d\d=W\r?\n)"), extra));
        TestDriver& driver = attach();
        ASSERT_EQ(driver.ao_count(), c.items);
        for (std::size_t i = 0; i < c.items; ++i) {
            driver.set_ao(i, 7);
        }
        auto p = start(console());
        wait_frames(*p, Output::terminal, 1);
        open_prompt(*p);
        p->type("-1234\n");
        wait_frames_after_clear(*p, 2, 1);
        p->send_signal(SIGINT);
        EXPECT_EQ(finish(*p), ExitStatus::exited_with(0));

        EXPECT_EQ(driver.relay(), 1);
        std::vector<std::int16_t> expected(c.items, 7);
        std::fill_n(expected.begin(), std::min<std::size_t>(c.items, 8), std::int16_t{-1234});
        EXPECT_THAT(driver.ao_values(), ElementsAreArray(expected));
        const std::string text = screen_text(*p);
        const auto frames = frames_of(text);
        ASSERT_GE(frames.size(), 2u);
        EXPECT_EQ(frames.front().ao_line(), c.line_before);
        EXPECT_EQ(frames.back().ao_line(), c.line_after);
    }
}

}  // namespace
}  // namespace quimbrel::testing
