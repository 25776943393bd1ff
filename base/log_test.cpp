/*
 * Drives the logging macros against a sink that stores what it receives. Each test installs that
 * sink through a guard object, logs, and reads the stored records back. The registry is shared by
 * the whole process, so the guard takes the sink out again at the end of its scope, and loggers
 * made by one test are still there for the next.
 */
#include "base/log.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "base/log_sinks.h"

namespace base::log {
namespace {

// What a sink saw of one record.
struct Seen {
    Level level;
    std::string target;
    std::string message;
    std::string file;
    int line;
    std::string function;
};

class Capture final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<Seen> seen;

  private:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Everything is copied into strings, since the record holds only views and pointers that
        // may not outlive the call. An absent file or function is stored as an empty string.
        seen.push_back({from_spdlog(msg.level),
                        std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size()),
                        msg.source.filename != nullptr ? msg.source.filename : "", msg.source.line,
                        msg.source.funcname != nullptr ? msg.source.funcname : ""});
    }
    void flush_() override {}
};

// Installs a capturing sink that takes every level, with the global level at `global`; puts
// back an empty set of sinks when it goes.
struct Installed {
    // `sink` is declared further down but is initialized before this body runs, as members are.
    explicit Installed(Level global) {
        sink->set_level(spdlog::level::trace);
        install({sink}, global);
    }
    ~Installed() { install({}, Level::off); }
    std::shared_ptr<Capture> sink = std::make_shared<Capture>();
};

TEST(LogFacadeTest, ArgumentsAndLoggerAreEvaluatedOnlyWhenTheLevelPasses) {
    struct Case {
        Level global;
        Level level;
        bool passes;
    } cases[] = {
        {Level::info, Level::error, true},  {Level::info, Level::info, true},
        {Level::info, Level::debug, false}, {Level::debug, Level::trace, false},
        {Level::trace, Level::trace, true}, {Level::off, Level::error, false},
    };
    for (const Case& c : cases) {
        // Made anew for each case and gone at the end of the pass, so `seen` starts out empty.
        Installed installed(c.global);
        int loggers = 0;
        int arguments = 0;
        // Counts how often the macro evaluates its logger argument: once when the level passes,
        // otherwise not at all.
        const auto logger = [&]() -> Logger& {
            ++loggers;
            return target("quimbrel");
        };
        // The increment shows whether arguments are evaluated. When the level passes it runs once
        // and yields 1, hence "value 1 of x".
        QLOG(logger(), c.level, "value {} of {}", ++arguments, "x");
        EXPECT_EQ(loggers, c.passes ? 1 : 0);
        EXPECT_EQ(arguments, c.passes ? 1 : 0);
        // ASSERT leaves the test on a mismatch, so the index below cannot go past the end.
        ASSERT_EQ(installed.sink->seen.size(), c.passes ? 1u : 0u);
        if (c.passes) {
            EXPECT_EQ(installed.sink->seen[0].level, c.level);
            EXPECT_EQ(installed.sink->seen[0].message, "value 1 of x");
        }
    }
}

TEST(LogFacadeTest, RecordsCarryTheTargetAndTheStatementsSourcePosition) {
    Installed installed(Level::trace);
    Logger& log = target("ulvlibsh");
    // Names the line of the statement that follows, so the two must stay adjacent; the later `- 1`
    // forms look back in the same way.
    const int line = __LINE__ + 1;
    QLOG_WARN(log, "{:#x} {}", 255u, std::string("text"));
    const auto pieces = [](const PieceWriter& out) {
        out("MEM ");
        out("[]");
    };
    // One line: compilers differ on the __LINE__ of a macro call spread over several.
    QLOG_STREAMED(target("quimbrel::calib"), Level::debug, pieces);
    const int streamed_line = __LINE__ - 1;
    // A message without arguments is taken as it stands, braces and all.
    QLOG_ERROR(log, "braces {{ stay {}");
    const int literal_line = __LINE__ - 1;
    ASSERT_EQ(installed.sink->seen.size(), 3u);
    const Seen& first = installed.sink->seen[0];
    EXPECT_EQ(first.level, Level::warn);
    EXPECT_EQ(first.target, "ulvlibsh");
    EXPECT_EQ(first.message, "0xff text");
    EXPECT_EQ(first.file, "base/log_test.cpp");
    EXPECT_EQ(first.line, line);
    // GoogleTest puts the body of a TEST into a member function of this name, which is what
    // `__func__` gives.
    EXPECT_EQ(first.function, "TestBody");
    const Seen& streamed = installed.sink->seen[1];
    EXPECT_EQ(streamed.level, Level::debug);
    EXPECT_EQ(streamed.target, "quimbrel::calib");
    EXPECT_EQ(streamed.message, "MEM []") << "a sink that does not stream gets the message whole";
    EXPECT_EQ(streamed.line, streamed_line);
    const Seen& literal = installed.sink->seen[2];
    // Formatting would have turned `{{` into `{`; the overload without arguments leaves both in
    // place.
    EXPECT_EQ(literal.message, "braces {{ stay {}");
    EXPECT_EQ(literal.line, literal_line);
}

TEST(LogFacadeTest, TheSameTargetIsTheSameLoggerAndTakesSinksInstalledLater) {
    // Asked for before the sink is installed, so the record below arrives only if install() also
    // updates existing loggers.
    Logger& before = target("kmvsim");
    Installed installed(Level::info);
    EXPECT_EQ(&target("kmvsim"), &before);
    QLOG_INFO(before, "attached");
    ASSERT_EQ(installed.sink->seen.size(), 1u);
    EXPECT_EQ(installed.sink->seen[0].target, "kmvsim");
}

}  // namespace
}  // namespace base::log
