#include "tools/ulvsh/command_line.h"

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "testing/argv.h"
#include "testing/temp_files.h"

namespace ulvsh {
namespace {

using support::ExitStatus;
using ::testing::HasSubstr;

// What a parse ended with: the invocation or the status, and what it wrote.
struct Parsed {
    std::expected<Invocation, ExitStatus> result;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> args) {
    const qtest::Argv argv("ulvsh", std::move(args));
    std::ostringstream out;
    std::ostringstream err;
    auto result = parse_command_line(argv.argc(), argv.argv(), out, err);
    return {std::move(result), out.str(), err.str()};
}

auto fields(const Settings& s) {
    return std::tie(s.root, s.region, s.patterns, s.names, s.pairs, s.json, s.raw, s.force, s.rate,
                    s.duration, s.out);
}

// Every argument lands in its setting; what is not given keeps its default, the table's options
// the build's settings.
TEST(UlvshCommandLineTest, ArgumentsBecomeTheSettingsOfTheirCommand) {
    const qtest::TempDir dir;
    const std::string root = dir.path().string();
    struct Case {
        std::vector<std::string> args;
        std::string_view command;
        std::function<void(Settings&)> given;
    };
    const Case cases[] = {
        {{"list"}, "list", [](Settings&) {}},
        {{"list", "--json", "--raw", "KMVSH_AI_*", "X"},
         "list",
         [](Settings& s) {
             s.patterns = {"KMVSH_AI_*", "X"};
             s.json = s.raw = true;
         }},
        {{"--root", root, "--region", "bench", "get", "A", "B"},
         "get",
         [&](Settings& s) {
             s.root = root;
             s.region = "bench";
             s.names = {"A", "B"};
         }},
        // The table's options may follow the command.
        {{"get", "--json", "A", "--region", "late"},
         "get",
         [](Settings& s) {
             s.names = {"A"};
             s.json = true;
             s.region = "late";
         }},
        {{"set", "--raw", "A", "00f0", "B", "-1"},
         "set",
         [](Settings& s) {
             s.pairs = {"A", "00f0", "B", "-1"};
             s.raw = true;
         }},
        {{"watch", "--rate", "50", "X*"},
         "watch",
         [](Settings& s) {
             s.patterns = {"X*"};
             s.rate = 50;
         }},
        {{"record", "X*", "--rate", "10000", "--duration", "0", "--out", "a.csv"},
         "record",
         [](Settings& s) {
             s.patterns = {"X*"};
             s.rate = 10000;
             s.duration = 0.0;
             s.out = "a.csv";
         }},
        {{"status", "--json"}, "status", [](Settings& s) { s.json = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Parsed parsed = parse(c.args);
        ASSERT_TRUE(parsed.result) << parsed.err;
        ASSERT_NE(parsed.result->command, nullptr);
        EXPECT_EQ(parsed.result->command->name, c.command);
        Settings expected;
        expected.root = base::build::ulvane_root();
        expected.region = base::build::region_name();
        c.given(expected);
        EXPECT_EQ(fields(parsed.result->settings), fields(expected));
        EXPECT_EQ(parsed.out + parsed.err, "");
    }
}

TEST(UlvshCommandLineTest, EveryCommandOfTheTableIsOnTheCommandLine) {
    // The fewest arguments each command takes.
    const std::vector<std::string> least[] = {
        {"list"},  {"get", "A"}, {"set", "A", "1"}, {"watch"}, {"record", "A", "--rate", "1"},
        {"status"}};
    std::vector<std::string_view> parsed_names;
    for (const std::vector<std::string>& args : least) {
        const Parsed parsed = parse(args);
        ASSERT_TRUE(parsed.result) << parsed.err;
        parsed_names.push_back(parsed.result->command->name);
    }
    std::vector<std::string_view> table_names;
    for (const Command& command : commands()) {
        table_names.push_back(command.name);
        EXPECT_EQ(find_command(command.name), &command);
    }
    EXPECT_EQ(parsed_names, table_names);
    EXPECT_EQ(find_command("frobnicate"), nullptr);

    const Parsed help = parse({"--help"});
    ASSERT_FALSE(help.result);
    EXPECT_EQ(help.result.error(), ExitStatus::success);
    // Each summary, wrapped to the width of the help.
    std::string words;
    std::istringstream help_words(help.out);
    for (std::string word; help_words >> word;) {
        words += word + " ";
    }
    for (const Command& command : commands()) {
        EXPECT_THAT(words, HasSubstr(std::string(command.summary)));
    }
}

// record's --out with a control character is refused before anything is recorded: the name,
// escaped, on the error stream and not a byte of its escape sequence.
TEST(UlvshCommandLineTest, RecordOutNamesWithControlCharactersAreRefused) {
    struct Case {
        std::string out;
        std::string message;  // empty: taken
    };
    const Case cases[] = {
        {"a\nb", "--out: the name \"aU+000Ab\" holds a control character (U+000A)"},
        {"\x1B]0;PWNED\x07.csv",
         "--out: the name \"U+001B]0;PWNEDU+0007.csv\" holds a control character (U+001B)"},
        {"rec \xC3\xA9.csv", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Parsed parsed = parse({"record", "A", "--rate", "1", "--out", c.out});
        if (c.message.empty()) {
            ASSERT_TRUE(parsed.result) << parsed.err;
            EXPECT_EQ(parsed.result->settings.out, c.out);
            continue;
        }
        ASSERT_FALSE(parsed.result);
        EXPECT_EQ(parsed.result.error(), ExitStatus::usage);
        EXPECT_THAT(parsed.err, HasSubstr(c.message));
        EXPECT_EQ(parsed.err.find('\x1B'), std::string::npos);
    }
}

// A bad command line ends with the usage status and a message on the error stream; --help and
// --version end with success and their text on the output stream.
TEST(UlvshCommandLineTest, BadArgumentsAreUsageErrorsAndHelpEndsWithSuccess) {
    struct Case {
        std::vector<std::string> args;
        ExitStatus status;
        std::string message;  // on the error stream for a usage error, else on the output stream
    };
    const Case cases[] = {
        {{"get"}, ExitStatus::usage, "NAME is required"},
        {{"set", "A"}, ExitStatus::usage, "PAIRS"},
        {{"set", "A", "1", "B"}, ExitStatus::usage, "every name needs a value"},
        {{"watch", "--rate", "0"}, ExitStatus::usage, "must be a number above 0"},
        {{"watch", "--rate", "nan"}, ExitStatus::usage, "must be a number above 0"},
        {{"watch", "--rate", "10001"}, ExitStatus::usage, "at most 10000"},
        {{"record", "A"}, ExitStatus::usage, "--rate is required"},
        {{"record", "--rate", "1"}, ExitStatus::usage, "PATTERN is required"},
        {{"record", "A", "--rate", "1", "--duration", "-1"},
         ExitStatus::usage,
         "must be a finite number of seconds"},
        {{"record", "A", "--rate", "1", "--duration", "inf"},
         ExitStatus::usage,
         "must be a finite number of seconds"},
        {{"list", "--rate", "5"}, ExitStatus::usage, "--rate"},
        {{"status", "--raw"}, ExitStatus::usage, "--raw"},
        {{"--region", "a/b", "list"}, ExitStatus::usage, "without '/'"},
        {{"--root", "/nonexistent/folder", "list"}, ExitStatus::usage, "--root"},
        {{"--help"}, ExitStatus::success, "--region"},
        {{"record", "--help"}, ExitStatus::success, "--duration"},
        {{"--version"}, ExitStatus::success, "ulvsh " QUIMBREL_VERSION "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Parsed parsed = parse(c.args);
        ASSERT_FALSE(parsed.result);
        EXPECT_EQ(parsed.result.error(), c.status);
        if (c.status == ExitStatus::usage) {
            EXPECT_THAT(parsed.err, HasSubstr(c.message));
            EXPECT_EQ(parsed.out, "");
        } else {
            EXPECT_THAT(parsed.out, HasSubstr(c.message));
            EXPECT_EQ(parsed.err, "");
        }
    }
}

// A bad command line is said as ulvsh's other errors are, its first line "ulvsh: error: ...",
// its last the pointer to the help of the command it reached; a mistyped command or option is
// answered with the closest ones.
TEST(UlvshCommandLineTest, ErrorsAreSaidInUlvshsNameWithTheClosestWords) {
    struct Case {
        std::vector<std::string> args;
        std::string first;
        std::string second;  // the line after the first, or the last when there are two
    };
    const Case cases[] = {
        {{"lsit"}, "ulvsh: error: unknown command 'lsit'", "ulvsh: did you mean 'list'?"},
        {{"staus", "--json"},
         "ulvsh: error: unknown command 'staus'",
         "ulvsh: did you mean 'status'?"},
        {{"xet", "A", "1"},
         "ulvsh: error: unknown command 'xet'",
         "ulvsh: did you mean 'get' or 'set'?"},
        {{"frobnicate"},
         "ulvsh: error: unknown command 'frobnicate'",
         "ulvsh: the commands of ulvsh are 'list', 'get', 'set', 'watch', 'record' and 'status'"},
        {{},
         "ulvsh: error: ulvsh needs a command: 'list', 'get', 'set', 'watch', 'record' or 'status'",
         "Run 'ulvsh --help' for more information."},
        {{"watch", "--rtae", "5"},
         "ulvsh: error: unknown option '--rtae'",
         "ulvsh: did you mean '--rate'?"},
        // Equally close: both.
        {{"watch", "--rat", "5"},
         "ulvsh: error: unknown option '--rat'",
         "ulvsh: did you mean '--rate' or '--raw'?"},
        {{"record", "A", "--rate", "1", "--durration", "2"},
         "ulvsh: error: unknown option '--durration'",
         "ulvsh: did you mean '--duration'?"},
        {{"watch", "--rate", "0"},
         "ulvsh: error: --rate: must be a number above 0 and at most 10000",
         "Run 'ulvsh watch --help' for more information."},
        {{"status", "now"},
         "ulvsh: error: the following argument was not expected: now",
         "Run 'ulvsh status --help' for more information."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Parsed parsed = parse(c.args);
        ASSERT_FALSE(parsed.result);
        EXPECT_EQ(parsed.result.error(), ExitStatus::usage);
        std::istringstream lines(parsed.err);
        std::string first;
        std::string second;
        std::getline(lines, first);
        std::getline(lines, second);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        EXPECT_THAT(parsed.err, ::testing::EndsWith(" --help' for more information.\n"));
        EXPECT_EQ(parsed.out, "");
    }
}

// Every help of ulvsh fits 80 columns (the width of help not written to a terminal) and names
// each option's value in a plain word.
TEST(UlvshCommandLineTest, EveryHelpFitsEightyColumnsWithPlainHints) {
    std::vector<std::vector<std::string>> helps = {{"--help"}};
    for (const Command& command : commands()) {
        helps.push_back({std::string(command.name), "--help"});
    }
    for (const std::vector<std::string>& args : helps) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Parsed parsed = parse(args);
        ASSERT_FALSE(parsed.result);
        ASSERT_EQ(parsed.result.error(), ExitStatus::success);
        std::istringstream lines(parsed.out);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), 80u) << line;
            for (const char* cli11_word : {"FLOAT", "TEXT", "INT", "VALUE", ":"}) {
                if (line.starts_with("  -")) {
                    EXPECT_EQ(line.substr(0, line.find("  ", 2)).find(cli11_word),
                              std::string::npos)
                        << line;
                }
            }
        }
    }
    const std::string record = parse({"record", "--help"}).out;
    const std::size_t rate = record.find("\n  --rate HZ ");
    ASSERT_NE(rate, std::string::npos) << record;
    EXPECT_EQ(record.substr(record.find_first_not_of(' ', rate + 12), 30),
              "Samples per second (required)\n");
    EXPECT_THAT(parse({"--help"}).out, HasSubstr("  --root DIR "));
}

// set takes its options before the first NAME; from it on every word is a name or a value, so
// negative numbers and texts that start with '-' need no "--" (which still works).
TEST(UlvshCommandLineTest, SetTakesEveryWordFromTheFirstNameOnAsANameOrAValue) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> pairs;
        bool raw = false;
        bool force = false;
        std::string region = std::string(base::build::region_name());
    };
    const Case cases[] = {
        {{"set", "X", "-5"}, {"X", "-5"}},
        {{"set", "X", "-.5"}, {"X", "-.5"}},
        {{"set", "X", "-32768", "Y", "-1e-3"}, {"X", "-32768", "Y", "-1e-3"}},
        {{"set", "T", "-rf"}, {"T", "-rf"}},
        {{"set", "T", "--force"}, {"T", "--force"}},
        {{"set", "T", "--"}, {"T", "--"}},
        {{"set", "--force", "X", "1"}, {"X", "1"}, false, true},
        {{"set", "--raw", "--force", "X", "ffff", "T", "--raw"},
         {"X", "ffff", "T", "--raw"},
         true,
         true},
        {{"set", "--", "X", "-5"}, {"X", "-5"}},
        {{"--region", "r", "set", "X", "-5"}, {"X", "-5"}, false, false, "r"},
        {{"set", "--region", "r", "X", "-5"}, {"X", "-5"}, false, false, "r"},
        // After the first NAME even the table's options are names and values.
        {{"set", "X", "1", "--region", "late"}, {"X", "1", "--region", "late"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Parsed parsed = parse(c.args);
        ASSERT_TRUE(parsed.result) << parsed.err;
        EXPECT_EQ(parsed.result->command->name, "set");
        EXPECT_EQ(parsed.result->settings.pairs, c.pairs);
        EXPECT_EQ(parsed.result->settings.raw, c.raw);
        EXPECT_EQ(parsed.result->settings.force, c.force);
        EXPECT_EQ(parsed.result->settings.region, c.region);
        EXPECT_EQ(parsed.out + parsed.err, "");
    }
    // Before the first NAME a word such as --frobnicate is an option, and a pair still needs its
    // value.
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{"set", "--frobnicate", "X", "1"}, "--frobnicate"},
        {{"set", "X", "-5", "Y"}, "every name needs a value"},
    };
    for (const auto& [args, message] : bad) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Parsed parsed = parse(args);
        ASSERT_FALSE(parsed.result);
        EXPECT_EQ(parsed.result.error(), ExitStatus::usage);
        EXPECT_THAT(parsed.err, HasSubstr(message));
    }
}

}  // namespace
}  // namespace ulvsh
