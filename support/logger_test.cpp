/*
 * Checks the logging layer from the inside out: first the pure functions that pick a filter, a
 * time stamp, a record's text and a colour mode, then the terminal and file sinks, and last the
 * installation of both as the process-wide logger. Sinks are mostly driven through a real spdlog
 * logger, so each record passes the same formatting and error handling as in use. Where exact text
 * is compared, a fixed clock and offset make the stamp a constant, and in-memory writers or files
 * in a temporary folder hold the output. The final test changes global state and has to put it
 * back.
 */
#include "support/logger.h"

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "base/os_error.h"
#include "base/output_file.h"
#include "base/thread.h"
#include "testing/temp_files.h"

namespace support::logging {
namespace {

using base::log::Level;
using namespace std::chrono;
using namespace std::chrono_literals;
using qtest::read_file;
using qtest::TempDir;
using qtest::write_file;

// Has to agree with AT and OFFSET below: 12:03:27 UTC plus 2 h is 14:03:27. Change one of the
// three and the others must follow.
constexpr std::string_view STAMP = "2024-05-06 14:03:27.125634";

// 2024-05-06 14:03:27.125634 local time, with the local offset +2 h.
constexpr seconds OFFSET = 2h;
// The odd 999 ns tell cutting from rounding: the stamp must keep .125634, while rounding would
// give .125635.
constexpr Instant AT = Instant(sys_days(2024y / 5 / 6)) + 12h + 3min + 27s + 125634us + 999ns;

// Returns the same instant at each call, so all records of a test carry STAMP however long the
// test runs.
Instant fixed_clock() {
    return AT;
}

// A logger of our own over `sinks`, admitting every level; it records what spdlog would report.
struct TestLogger {
    // The logger copies the sink pointers out of the vector, so it shares ownership of the sinks
    // with whoever else holds them.
    explicit TestLogger(std::string name, std::vector<spdlog::sink_ptr> sinks)
        : logger(std::move(name), sinks.begin(), sinks.end()) {
        // A new spdlog logger admits only info and above. Without this line debug and trace
        // records would be dropped before a sink's own filter could be tested.
        logger.set_level(spdlog::level::trace);
        // spdlog catches what a sink throws and hands the text to this handler, so an empty
        // `errors` means that no sink threw. The handler keeps `this`; a moved or copied
        // TestLogger would go on filling the old object's vector.
        logger.set_error_handler([this](const std::string& e) { errors.push_back(e); });
    }
    spdlog::logger logger;
    std::vector<std::string> errors;
};

// Collects what a terminal sink writes, one entry per write; fails while `fail` is set.
struct Writes {
    std::vector<std::string> writes;
    bool fail = false;
    // The returned function refers to this object, so a Writes must outlive the sink that uses it.
    // The tests declare it before the sink and logger, which destroys it after them.
    TerminalSink::Writer writer() {
        return [this](std::string_view bytes) {
            // A failed write leaves no entry, so the length of `writes` counts the successful ones
            // alone.
            if (fail) {
                return false;
            }
            writes.emplace_back(bytes);
            return true;
        };
    }
};

TEST(TerminalFilterTest, WholeTextComparedCaseSensitively) {
    // Only the exact lower-case words trace, info, warn and error move the filter away from debug.
    // An absent value, a stray space, another case, a longer word, bytes that are not UTF-8 and
    // even "off" all end at debug, so the variable cannot silence the terminal.
    const struct {
        const char* value;
        Level filter;
    } cases[] = {
        {nullptr, Level::debug},   {"trace", Level::trace},  {"info", Level::info},
        {"warn", Level::warn},     {"error", Level::error},  {"debug", Level::debug},
        {"off", Level::debug},     {"INFO", Level::debug},   {"Info", Level::debug},
        {"info ", Level::debug},   {" trace", Level::debug}, {"", Level::debug},
        {"warning", Level::debug}, {"tr\xff", Level::debug}, {"\xc3\x28", Level::debug},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::terminal_filter(c.value), c.filter)
            << (c.value != nullptr ? c.value : "(absent)");
    }
}

TEST(TimeStampTest, LocalTimeCutToMicroseconds) {
    const sys_days may6 = sys_days(2024y / 5 / 6);
    // Each stamp is the UTC instant plus the offset, cut to microseconds. 07:05:07 with 2 h gives
    // 09:05:07; 02:00 on 1 March less 5 h 30 min gives 20:30 on 29 February; one second past
    // midnight plus 25:59:59 is exactly 26 h, so it reads 02:00:00 on the next day, which is also
    // the next year.
    const struct {
        Instant utc;
        seconds offset;
        std::string_view stamp;
    } cases[] = {
        // 0.9 us after 09:05:07 local time.
        {Instant(may6) + 7h + 5min + 7s + 900ns, 2h, "2024-05-06 09:05:07.000000"},
        // Cut off at the last microsecond of the day, never carried into the next.
        {Instant(may6) + 23h + 59min + 59s + 999'999'900ns, 0s, "2024-05-06 23:59:59.999999"},
        {AT, OFFSET, STAMP},
        // The offset moves the date forward and back, across a leap day.
        {Instant(may6) + 22h + 30min, 2h, "2024-05-07 00:30:00.000000"},
        {Instant(sys_days(2024y / 3 / 1)) + 2h, -(5h + 30min), "2024-02-29 20:30:00.000000"},
        {Instant(sys_days(2023y / 12 / 31)) + 1s, 25h + 59min + 59s, "2024-01-01 02:00:00.000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time_stamp(c.utc, c.offset), c.stamp);
    }
}

TEST(TimeStampTest, OffsetRangeIsPlusMinus25h59m59s) {
    // The bound itself is still allowed on both sides: 93599 s passes and 93600 s does not. The
    // last case shows that a negative offset need not be a whole number of hours.
    const seconds limit = 25h + 59min + 59s;
    const struct {
        seconds offset;
        bool in_range;
    } cases[] = {{0s, true},          {limit, true},        {-limit, true},
                 {limit + 1s, false}, {-limit - 1s, false}, {-(5h + 30min), true}};
    for (const auto& c : cases) {
        EXPECT_EQ(offset_in_range(c.offset), c.in_range) << c.offset.count();
    }
}

TEST(LayoutTest, ElementsShownPerLevel) {
    // The fields are level, target, message, source file, line and thread number. Error, warn and
    // info show only the level and message, debug adds the thread and target, and trace adds the
    // position as well. A null file and a line of 0 are each replaced by <unknown> on their own,
    // without hiding the other half.
    const struct {
        RecordFields fields;
        std::string_view line;
    } cases[] = {
        {{Level::error, "panic", "boom", "src/x.cpp", 3, 7}, "[ERROR] boom\n"},
        {{Level::warn, "quimbrel", "careful", "src/x.cpp", 3, 7}, "[WARN] careful\n"},
        {{Level::info, "quimbrel", "starting quimbrel v1.0.0", nullptr, 0, 1},
         "[INFO] starting quimbrel v1.0.0\n"},
        {{Level::debug, "quimbrel::calib", "cycle", "src/x.cpp", 3, 1},
         "[DEBUG] (1) quimbrel::calib: cycle\n"},
        {{Level::trace, "ulvlibsh", "THE_COUNT 42", "ulvlibsh/allocation.cpp", 42, 1},
         "[TRACE] (1) ulvlibsh: [ulvlibsh/allocation.cpp:42] THE_COUNT 42\n"},
        {{Level::trace, "ulvlibsh", "x", nullptr, 42, 12},
         "[TRACE] (12) ulvlibsh: [<unknown>:42] x\n"},
        {{Level::trace, "ulvlibsh", "x", "a.cpp", 0, 2},
         "[TRACE] (2) ulvlibsh: [a.cpp:<unknown>] x\n"},
        // The message is written as it is, line feeds and braces included.
        {{Level::info, "panic", "a {}\nb\n", nullptr, 0, 1}, "[INFO] a {}\nb\n\n"},
        {{Level::info, "quimbrel", "", nullptr, 0, 1}, "[INFO] \n"},
    };
    for (const auto& c : cases) {
        // The table holds only what follows the stamp, so the stamp and its one space are put in
        // front here.
        std::string expected(STAMP);
        expected += ' ';
        expected += c.line;
        EXPECT_EQ(render(STAMP, c.fields), expected);
    }
}

TEST(LayoutTest, RefusedElementEndsTheRecord) {
    // Trace is the level that shows the position, so each of the three refused elements really is
    // offered to the callback.
    const RecordFields fields{Level::trace, "ulvlibsh", "m", "f.cpp", 1, 1};
    for (const Element refused : {Element::stamp, Element::level, Element::position}) {
        std::vector<Element> seen;
        // The callback's result steers lay_out: false stops it at once and becomes its own result.
        // The refused element being the last one seen proves that nothing was offered after it.
        const bool whole = lay_out(STAMP, fields, [&](Element e, std::string_view) {
            seen.push_back(e);
            return e != refused;
        });
        EXPECT_FALSE(whole);
        EXPECT_EQ(seen.back(), refused);
    }
}

TEST(ColourTest, DecisionTable) {
    // `vt_asked` is as much a part of the contract as the colour: the console may be asked to take
    // escape sequences only when the answer can matter. An unset TERM is nullopt, which on a
    // refusing console leads to attributes, while "xterm-256color" leads to ANSI. "Dumb" does not
    // count as "dumb", as case matters.
    const struct {
        bool no_color = false;
        std::optional<std::string_view> term;
        bool console = false;
        bool vt_works = false;
        Colour colour = Colour::none;
        bool vt_asked = false;
    } cases[] = {
        // NO_COLOR and TERM=dumb rule colour out before anything is switched on.
        {true, "xterm", true, true, Colour::none, false},
        {true, std::nullopt, false, true, Colour::none, false},
        {false, "dumb", true, true, Colour::none, false},
        {false, "dumb", false, true, Colour::none, false},
        // A console that takes escape sequences.
        {false, std::nullopt, true, true, Colour::ansi, true},
        // A console that refuses them: TERM decides between ANSI and attributes.
        {false, "xterm-256color", true, false, Colour::ansi, true},
        {false, "cygwin", true, false, Colour::attributes, true},
        {false, std::nullopt, true, false, Colour::attributes, true},
        {false, "", true, false, Colour::ansi, true},
        // Not a console (a file or a pipe): ANSI, whatever TERM says apart from "dumb".
        {false, std::nullopt, false, true, Colour::ansi, false},
        {false, "cygwin", false, false, Colour::ansi, false},
        {false, "Dumb", false, false, Colour::ansi, false},
    };
    for (const auto& c : cases) {
        bool asked = false;
        // The last argument stands in for switching the console over. It notes that it was called
        // and answers with the row's `vt_works`.
        const Colour colour = choose_colour({c.no_color, c.term, c.console}, [&] {
            asked = true;
            return c.vt_works;
        });
        EXPECT_EQ(colour, c.colour) << c.no_color << " " << c.term.value_or("(unset)") << " "
                                    << c.console << " " << c.vt_works;
        EXPECT_EQ(asked, c.vt_asked);
    }
}

TEST(TerminalSinkTest, AnsiSequencesAroundTheLevelElementOnly) {
    const struct {
        Level level;
        std::string_view colour;
    } cases[] = {{Level::error, "\x1b[31m"},
                 {Level::warn, "\x1b[33m"},
                 {Level::info, "\x1b[34m"},
                 {Level::debug, "\x1b[36m"},
                 {Level::trace, "\x1b[37m"}};
    for (const auto& c : cases) {
        Writes out;
        auto sink = std::make_shared<TerminalSink>(Level::trace, Colour::ansi, OFFSET, out.writer(),
                                                   fixed_clock);
        TestLogger log("ulvlibsh", {sink});
        log.logger.log(spdlog::source_loc{"ulvlibsh/region.cpp", 9, "f"},
                       base::log::to_spdlog(c.level), "value {}", 42);
        // Logging runs on the calling thread, so this thread's number is the one in the record. It
        // shows at debug and trace only, but is filled in for every level.
        const RecordFields fields{c.level,    "ulvlibsh",
                                  "value 42", "ulvlibsh/region.cpp",
                                  9,          base::current_thread_number()};
        std::string plain = render(STAMP, fields);
        const std::string element = fmt::format("[{}] ", level_text(c.level));
        // The expected text is the plain record with its level element swapped for a coloured one.
        // The stamp has 26 characters, so the element starts at 27, after the space. Its own
        // trailing space lies inside the colour, with a reset before and after.
        const std::string expected =
            plain.replace(STAMP.size() + 1, element.size(),
                          "\x1b[0m" + std::string(c.colour) + element + "\x1b[0m");
        // The escape sequences must travel in the same write as the text, so that other output
        // cannot come between them.
        ASSERT_EQ(out.writes.size(), 1u);
        EXPECT_EQ(out.writes[0], expected);
    }
}

TEST(TerminalSinkTest, ExactRecordInEachColourMode) {
    const struct {
        Colour colour;
        // One entry per expected write, so the table fixes where a record is split as well as its
        // text. Joined, the three pieces of the attribute mode are the plain record.
        std::vector<std::string> writes;
    } cases[] = {
        {Colour::ansi,
         {"2024-05-06 14:03:27.125634 \x1b[0m\x1b[34m[INFO] \x1b[0mstarting quimbrel v1.0.0\n"}},
        {Colour::none, {"2024-05-06 14:03:27.125634 [INFO] starting quimbrel v1.0.0\n"}},
        // Console attributes colour what is written after them: the level element goes alone.
        {Colour::attributes,
         {"2024-05-06 14:03:27.125634 ", "[INFO] ", "starting quimbrel v1.0.0\n"}},
    };
    for (const auto& c : cases) {
        Writes out;
        TestLogger log("quimbrel", {std::make_shared<TerminalSink>(Level::debug, c.colour, OFFSET,
                                                                   out.writer(), fixed_clock)});
        // Info records show neither thread nor target, which lets the table spell out the whole
        // text.
        log.logger.info("starting quimbrel v{}", "1.0.0");
        EXPECT_EQ(out.writes, c.writes);
    }
}

TEST(TerminalSinkTest, FilterAdmitsUpToItsLevel) {
    for (const Level filter : {Level::off, Level::error, Level::info, Level::trace}) {
        Writes out;
        TestLogger log("quimbrel", {std::make_shared<TerminalSink>(filter, Colour::none, OFFSET,
                                                                   out.writer(), fixed_clock)});
        std::vector<std::string> expected;
        for (const Level level :
             {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
            log.logger.log(base::log::to_spdlog(level), "m");
            // Levels grow with verbosity from off to trace, so a filter admits everything up to
            // itself: none for off, one for error, three for info and five for trace.
            if (level <= filter) {
                expected.push_back(fmt::format("[{}]", level_text(level)));
            }
        }
        // Must be fatal, since the loop below indexes `out.writes` by the expected count.
        ASSERT_EQ(out.writes.size(), expected.size()) << static_cast<int>(filter);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NE(out.writes[i].find(expected[i]), std::string::npos);
        }
    }
}

TEST(TerminalSinkTest, OneWritePerRecordBeyondTheBufferAndFailuresAreSilent) {
    Writes out;
    TestLogger log("quimbrel", {std::make_shared<TerminalSink>(Level::debug, Colour::ansi, OFFSET,
                                                               out.writer(), fixed_clock)});
    // Longer than the terminal sink's buffer, yet a message that is already whole must still go
    // out in a single write.
    const std::string long_message(20000, 'x');
    log.logger.error("{}", long_message);
    out.fail = true;
    // This record is simply dropped: it is not retried with the next one, and no error reaches the
    // logger. That leaves two writes, the long one and "next".
    log.logger.error("lost");
    out.fail = false;
    log.logger.warn("next");
    ASSERT_EQ(out.writes.size(), 2u);
    EXPECT_TRUE(out.writes[0].ends_with(long_message + "\n"));
    EXPECT_TRUE(out.writes[1].ends_with("next\n"));
    EXPECT_TRUE(log.errors.empty());
}

TEST(FormatterTest, MarksTheLevelElementAsColourRange) {
    RecordFormatter formatter(OFFSET, fixed_clock);
    const spdlog::details::log_msg msg("quimbrel", spdlog::level::warn, "careful");
    spdlog::memory_buf_t out;
    formatter.format(msg, out);
    const std::string text(out.data(), out.size());
    EXPECT_EQ(text, std::string(STAMP) + " [WARN] careful\n");
    // spdlog's own colour sinks take the coloured part from these two members, which `format` can
    // set although the message is const because they are mutable. Here the range runs from 27 to
    // 34, the seven characters of "[WARN] ".
    EXPECT_EQ(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start),
              "[WARN] ");
}

TEST(FileSinkTest, AppendsAfterEarlierRunsAndStopsAtDebug) {
    TempDir dir;
    const auto path = dir / "quimbrel.log";
    write_file(path, "earlier run\n");
    {
        // The sink lives only in this block, so it and its logger are gone before the file is read
        // back.
        auto sink = FileSink::open(path.string(), OFFSET, fixed_clock);
        ASSERT_TRUE(sink.has_value()) << sink.error().text();
        TestLogger log("ulvlibsh", {*sink});
        log.logger.info("one");
        // The logger admits trace, so it is the file sink's own limit that keeps this record out.
        log.logger.trace("never in the file");
        log.logger.debug("two");
        EXPECT_TRUE(log.errors.empty());
    }
    const auto thread = base::current_thread_number();
    // {0} is the stamp and {1} the thread number, which the info line leaves out.
    EXPECT_EQ(read_file(path), fmt::format("earlier run\n{0} [INFO] one\n"
                                           "{0} [DEBUG] ({1}) ulvlibsh: two\n",
                                           STAMP, thread));
    // A second opening appends as well.
    {
        auto sink = FileSink::open(path.string(), OFFSET, fixed_clock);
        ASSERT_TRUE(sink.has_value());
        TestLogger log("quimbrel", {*sink});
        log.logger.warn("three");
    }
    EXPECT_TRUE(read_file(path).ends_with("two\n" + std::string(STAMP) + " [WARN] three\n"));
}

TEST(FileSinkTest, CreatesTheFileButNeverItsFolder) {
    TempDir dir;
    const auto created = dir / "new.log";
    ASSERT_TRUE(FileSink::open(created.string(), OFFSET).has_value());
    EXPECT_TRUE(std::filesystem::exists(created));

    const auto missing = dir / "log";
    // Opening creates a file but not the folders above it, so a missing folder is an error for the
    // caller.
    const auto failed = FileSink::open((missing / "quimbrel.log").string(), OFFSET);
    ASSERT_FALSE(failed.has_value());
    // The wording before the bracket comes from the system and differs between platforms, so only
    // the form and a nonzero error number are checked.
    EXPECT_TRUE(
        std::regex_match(failed.error().text(), std::regex(R"(.+ \(os error [1-9][0-9]*\))")))
        << failed.error().text();
    EXPECT_TRUE(failed.error().causes().empty());
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// A refusal of base::OutputFile (its cases are base's tests) is the sink's failure, in its
// words: a folder is no regular file on POSIX, and cannot be opened for writing on Windows.
TEST(FileSinkTest, RefusalIsTheOutputFilesInItsWords) {
    TempDir dir;
    const std::string folder = dir.path().string();
    // The expected text is taken from a live refusal of the same folder, so the comparison holds
    // on each platform without spelling out its message.
    const auto expected = base::OutputFile::open(folder, base::OutputFile::Mode::append);
    ASSERT_FALSE(expected.has_value());
    const auto refused = FileSink::open(folder, OFFSET);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), expected.error().text(folder));
    EXPECT_TRUE(refused.error().causes().empty());
}

// A file that takes the first `room` bytes written to it and refuses the rest with ENOSPC (28),
// as a full file system does; `room` may be raised again, as when space is freed.
struct FullDisk {
    std::string content;
    // Counts the total size the file may reach, not the bytes still free.
    std::size_t room = 0;
    FileSink::Writer writer() {
        return [this](std::string_view bytes) {
            // The inner min keeps the unsigned subtraction from wrapping when `room` is set below
            // what is already stored. With room 50 and 40 bytes held, a longer record gets 10
            // bytes in.
            const std::size_t n = std::min(bytes.size(), room - std::min(room, content.size()));
            content.append(bytes.substr(0, n));
            // A partial write reports both the count taken and the error; the error is 0 only if
            // every byte went in.
            return base::WriteResult{n, n == bytes.size() ? 0 : 28};
        };
    }
};

// A record the file cannot take whole is reported once on the terminal, not at every record,
// until a record goes whole again; the record after a cut one starts on a line of its own.
TEST(FileSinkTest, RecordNotWrittenWholeIsReportedOnceAndTheNextStartsANewLine) {
    FullDisk disk;
    std::vector<std::string> reports;
    auto sink = std::make_shared<FileSink>(
        disk.writer(), true, "/ulvane/log/quimbrel.log", OFFSET, fixed_clock,
        [&](std::string_view message) { reports.emplace_back(message); });
    TestLogger log("quimbrel", {sink});
    const std::string first = std::string(STAMP) + " [INFO] first\n";
    // The first record has 40 bytes and fits. The second is cut after 10, which are just the date,
    // and the next two find no room at all.
    disk.room = first.size() + 10;
    log.logger.info("first");
    log.logger.info("second is cut");
    log.logger.info("third is lost");
    log.logger.info("so is fourth");
    // Three records in a row failed, but only the first of them is reported.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0],
              "the log file /ulvane/log/quimbrel.log could not take a whole record: " +
                  base::os_error_text(28) +
                  "; further failures are not reported until a record is written whole again");
    EXPECT_EQ(disk.content, first + std::string(STAMP).substr(0, 10));

    disk.room = 1 << 20;  // space again
    log.logger.info("fifth");
    // The cut date stays in the file, and the sink ends that line before it writes the next
    // record, so the fragment spoils no later line.
    EXPECT_EQ(disk.content, first + std::string(STAMP).substr(0, 10) + "\n" + std::string(STAMP) +
                                " [INFO] fifth\n");
    // Once a record has gone whole, the next failure is reported again.
    disk.room = disk.content.size();
    // With `room` equal to the current size, not one byte is taken. The whole fifth record has
    // rearmed the report, so this failure makes the second one.
    log.logger.info("sixth");
    EXPECT_EQ(reports.size(), 2u);
    // A failure that wrote nothing of the record leaves the file at a line's start.
    disk.room = 1 << 20;
    log.logger.info("seventh");
    // The sixth record left nothing behind, so the file still ends with a line feed and the
    // seventh needs no extra one.
    EXPECT_TRUE(disk.content.ends_with("fifth\n" + std::string(STAMP) + " [INFO] seventh\n"));
    EXPECT_TRUE(log.errors.empty());
}

TEST(FileSinkTest, FileNotEndingWithALineFeedGetsOneBeforeTheFirstRecord) {
    TempDir dir;
    const auto path = dir / "quimbrel.log";
    // Covers a file left mid-line by an earlier run: "cut short" gains a line feed before the new
    // record, while "whole\n" is continued as it is.
    for (const std::string earlier : {"cut short", "whole\n", ""}) {
        write_file(path, earlier);
        {
            auto sink = FileSink::open(path.string(), OFFSET, fixed_clock);
            ASSERT_TRUE(sink.has_value());
            TestLogger log("quimbrel", {*sink});
            log.logger.info("next");
        }
        const std::string between = earlier.empty() || earlier.ends_with('\n') ? "" : "\n";
        EXPECT_EQ(read_file(path), earlier + between + std::string(STAMP) + " [INFO] next\n")
            << earlier;
    }
}

TEST(FileSinkTest, FailingDestinationLeavesTheOtherSink) {
    // `room` stays 0, so every write to the file fails.
    FullDisk disk;
    Writes out;
    auto terminal = std::make_shared<TerminalSink>(Level::debug, Colour::none, OFFSET, out.writer(),
                                                   fixed_clock);
    // No receiver is given for failure reports, and the sink must cope with that while it fails.
    auto file = std::make_shared<FileSink>(disk.writer(), true, "log", OFFSET, fixed_clock,
                                           FileSink::FailureReport());
    TestLogger log("quimbrel", {terminal, file});
    log.logger.info("first");
    log.logger.error("second");
    // The second record shows that the logger goes on serving the terminal after the file sink has
    // failed once.
    EXPECT_EQ(out.writes.size(), 2u);
    EXPECT_TRUE(log.errors.empty());
}

// A message produced in pieces (the trace of a whole table) is never held whole: the terminal
// passes it on a buffer at a time, the file piece by piece, and both records read as one.
TEST(StreamedRecordTest, PiecesGoOutAsTheyComeAndReadAsOneRecord) {
    Writes out;
    auto terminal = std::make_shared<TerminalSink>(Level::trace, Colour::ansi, OFFSET, out.writer(),
                                                   fixed_clock);
    FullDisk disk;
    // 16 MiB, far above the record of about 100 kB, so the disk never cuts it.
    disk.room = 1 << 24;
    auto file = std::make_shared<FileSink>(disk.writer(), true, "log", OFFSET, fixed_clock,
                                           FileSink::FailureReport());
    TestLogger log("ulvlibsh", {terminal, file});
    const std::string piece(1000, 'p');
    int produced = 0;
    // The callback produces the message by calling `write` for each piece. It runs once per sink,
    // so a producer must be repeatable and give the same pieces every time.
    base::log::Logger(log.logger)
        .log_streamed(Level::debug, {"f.cpp", 7, "f"}, [&](const base::log::PieceWriter& write) {
            ++produced;
            write("MEM [");
            for (int i = 0; i < 100; ++i) {
                write(piece);
            }
            write("] success");
        });
    EXPECT_EQ(produced, 2) << "once for each sink";
    const auto thread = base::current_thread_number();
    std::string whole = "MEM [";
    for (int i = 0; i < 100; ++i) {
        whole += piece;
    }
    whole += "] success";
    const std::string head = fmt::format("{} [DEBUG] ({}) ulvlibsh: ", STAMP, thread);
    EXPECT_EQ(disk.content, head + whole + "\n");
    std::string terminal_text;
    for (const std::string& w : out.writes) {
        // 8192 bytes is the most the terminal may pass on at once, so a long message cannot grow
        // its buffer.
        EXPECT_LE(w.size(), 8192u);
        terminal_text += w;
    }
    // The message has 5 + 100 * 1000 + 9 = 100014 bytes, which takes at least 13 writes of 8192
    // bytes.
    EXPECT_GT(out.writes.size(), 10u);
    EXPECT_EQ(terminal_text, std::string(STAMP) + " \x1b[0m\x1b[36m[DEBUG] \x1b[0m(" +
                                 std::to_string(thread) + ") ulvlibsh: " + whole + "\n");
}

// At a forced end the record goes only where it can go without waiting.
TEST(TerminalSinkTest, RecordWithoutWaitingOnlyWhenTheStreamTakesItNow) {
    for (const bool ready : {true, false}) {
        Writes out;
        // The last argument tells whether the stream would take a write at this moment. If not,
        // log_without_waiting drops the record instead of blocking a process that is ending.
        TerminalSink sink(Level::debug, Colour::none, OFFSET, out.writer(), fixed_clock,
                          [ready] { return ready; });
        const spdlog::details::log_msg msg("quimbrel", spdlog::level::warn, "ending now");
        sink.log_without_waiting(msg);
        EXPECT_EQ(out.writes,
                  ready ? std::vector<std::string>{std::string(STAMP) + " [WARN] ending now\n"}
                        : std::vector<std::string>{});
    }
}

TEST(FileSinkTest, ConcurrentRecordsStayWholeLines) {
    TempDir dir;
    const auto path = dir / "quimbrel.log";
    constexpr int RECORDS = 3000;
    {
        // Uses the real clock, so the stamps are matched by form only.
        auto sink = FileSink::open(path.string(), OFFSET);
        ASSERT_TRUE(sink.has_value());
        TestLogger log("quimbrel::calib", {*sink});
        const auto body = [&](char name) {
            for (int n = 0; n < RECORDS; ++n) {
                // The tail repeats the thread's letter n % 50 times, so records differ in length
                // and bytes mixed in from the other thread would show up. For n = 50 it is empty,
                // which the pattern's last group allows.
                log.logger.debug("{} {} {}", name, n,
                                 std::string(static_cast<std::size_t>(n % 50), name));
            }
        };
        std::thread a(body, 'a');
        std::thread b(body, 'b');
        // Both threads use the logger by reference, so they must be done before the block destroys
        // it.
        a.join();
        b.join();
    }
    std::istringstream lines(read_file(path));
    const std::regex form(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[DEBUG\] \(\d+\) quimbrel::calib: ([ab]) (\d+) ([ab]*))");
    // Holds the next number due from each thread. The two may interleave freely, but the records
    // of one must come in order, with none lost or repeated.
    std::map<std::string, int> next{{"a", 0}, {"b", 0}};
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        const int n = std::stoi(m[2]);
        EXPECT_EQ(n, next[m[1]]++);
        EXPECT_EQ(m[3].str(), std::string(static_cast<std::size_t>(n % 50), m[1].str()[0]));
        ++count;
    }
    // Catches records missing at the end of a thread's sequence, which the check of the numbers
    // alone would not notice.
    EXPECT_EQ(count, 2 * RECORDS);
}

TEST(InstallLoggerTest, InstallsBothSinksWithTheMoreVerboseFilterAsGlobalLevel) {
    TempDir dir;
    const auto path = dir / "quimbrel.log";
    const struct {
        Level terminal;
        // The global level must let through whatever either sink wants. The file takes debug, so a
        // terminal at error still gives debug, and only a terminal at trace raises it further.
        Level global;
    } cases[] = {{Level::error, Level::debug}, {Level::trace, Level::trace}};
    for (const auto& c : cases) {
        // Colour off and filter ERROR keep the test's own standard error quiet.
        ASSERT_TRUE(install_logger(c.terminal, Colour::none, path.string(), 0s).has_value());
        EXPECT_EQ(base::log::global_level(), c.global);
        // Logs only in the first pass: with the terminal at trace, the same records would also
        // appear on standard error.
        if (c.terminal == Level::error) {
            QLOG_INFO(base::log::target("quimbrel"), "announced {}", 1);
            QLOG_DEBUG(base::log::target("quimbrel"), "detail");
        }
    }
    // Takes the sinks out of the process-wide logger so that later tests do not write to this
    // folder, and sets the level that the last check relies on.
    base::log::install({}, Level::off);
    const std::string content = read_file(path);
    EXPECT_THAT(content, ::testing::HasSubstr("[INFO] announced 1\n"));
    // Starts after the thread number, which this test does not need to know.
    EXPECT_THAT(content, ::testing::HasSubstr(") quimbrel: detail\n"));

    const auto failed =
        install_logger(Level::info, Colour::none, (dir / "missing/quimbrel.log").string(), 0s);
    EXPECT_FALSE(failed.has_value());
    // A failed installation must change nothing: the level is still the off set above, not the
    // info or debug of the attempt.
    EXPECT_EQ(base::log::global_level(), Level::off);
}

}  // namespace
}  // namespace support::logging
