#include "tools/kmvsim/command_line.h"

#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "support/cli/command_line.h"
#include "testing/argv.h"
#include "testing/temp_files.h"

namespace kmvsim {
namespace {

using support::ExitStatus;
using ::testing::HasSubstr;

struct Parsed {
    std::expected<Settings, ExitStatus> result;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> args) {
    const qtest::Argv argv("kmvsim", std::move(args));
    std::ostringstream out;
    std::ostringstream err;
    auto result = parse_command_line(argv.argc(), argv.argv(), out, err);
    return {std::move(result), out.str(), err.str()};
}

auto fields(const Settings& s) {
    return std::tie(s.root, s.region, s.device.noise, s.device.gain_spread, s.device.offset_spread,
                    s.device.tau_ms, s.device.nonlinearity, s.device.noise_tau_ms, s.device.drift,
                    s.device.hysteresis, s.seed, s.period_ms, s.print_model, s.device_name,
                    s.firmware);
}

// Every option lands in its setting; what is not given keeps the device model's default, the
// table's options the build's settings, and the seed stays to be drawn.
TEST(KmvsimCommandLineTest, OptionsBecomeTheRunsSettings) {
    const qtest::TempDir dir;
    const std::string root = dir.path().string();
    struct Case {
        std::vector<std::string> args;
        std::function<void(Settings&)> given;
    };
    const Case cases[] = {
        {{}, [](Settings&) {}},
        {{"--seed", "18446744073709551615", "--noise", "0", "--gain-spread", "0.5",
          "--offset-spread", "3"},
         [](Settings& s) {
             s.seed = 18446744073709551615u;
             s.device.noise = 0;
             s.device.gain_spread = 0.5;
             s.device.offset_spread = 3;
         }},
        {{"--root", root, "--region", "bench", "--period-ms", "60000", "--print-model"},
         [&](Settings& s) {
             s.root = root;
             s.region = "bench";
             s.period_ms = 60000;
             s.print_model = true;
         }},
        {{"--tau-ms", "20", "--nonlinearity", "-37.5", "--period-ms", "1"},
         [](Settings& s) {
             s.device.tau_ms = 20;
             s.device.nonlinearity = -37.5;
             s.period_ms = 1;
         }},
        {{"--noise-tau-ms", "40", "--drift", "0.5", "--hysteresis", "2"},
         [](Settings& s) {
             s.device.noise_tau_ms = 40;
             s.device.drift = 0.5;
             s.device.hysteresis = 2;
         }},
        {{"--noise-tau-ms", "0", "--drift", "0", "--hysteresis", "0"}, [](Settings&) {}},
        {{"--device-name", "KMV-16 Zoë", "--firmware", "65535"},
         [](Settings& s) {
             s.device_name = "KMV-16 Zoë";
             s.firmware = 65535;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Parsed parsed = parse(c.args);
        ASSERT_TRUE(parsed.result) << parsed.err;
        Settings expected;
        expected.root = base::build::ulvane_root();
        expected.region = base::build::region_name();
        c.given(expected);
        EXPECT_EQ(fields(*parsed.result), fields(expected));
        EXPECT_EQ(parsed.out + parsed.err, "");
    }
}

// A bad option or value ends with the usage status and a message naming the option on the error
// stream; --help with success and the options on the output stream.
TEST(KmvsimCommandLineTest, BadOptionsAreUsageErrorsAndHelpEndsWithSuccess) {
    struct Case {
        std::vector<std::string> args;
        ExitStatus status;
        std::string message;
    };
    const Case cases[] = {
        {{"--frobnicate"}, ExitStatus::usage, "--frobnicate"},
        {{"stray"}, ExitStatus::usage, "stray"},
        {{"--seed", "x"}, ExitStatus::usage, "--seed"},
        {{"--noise", "-1"}, ExitStatus::usage, "--noise"},
        {{"--gain-spread", "nan"}, ExitStatus::usage, "--gain-spread"},
        {{"--offset-spread", "inf"}, ExitStatus::usage, "--offset-spread"},
        {{"--tau-ms", "-0.5"}, ExitStatus::usage, "--tau-ms"},
        {{"--nonlinearity", "nan"}, ExitStatus::usage, "--nonlinearity"},
        {{"--noise-tau-ms", "-1"}, ExitStatus::usage, "--noise-tau-ms"},
        {{"--noise-tau-ms", "inf"}, ExitStatus::usage, "--noise-tau-ms"},
        {{"--drift", "-0.5"}, ExitStatus::usage, "--drift"},
        {{"--drift", "nan"}, ExitStatus::usage, "--drift"},
        {{"--hysteresis", "-1"}, ExitStatus::usage, "--hysteresis"},
        {{"--hysteresis", "inf"}, ExitStatus::usage, "--hysteresis"},
        {{"--device-name", "a\x1b[2Jb"}, ExitStatus::usage, "--device-name"},
        {{"--device-name", std::string(64, 'a')}, ExitStatus::usage, "--device-name"},
        {{"--firmware", "65536"}, ExitStatus::usage, "--firmware"},
        {{"--period-ms", "0"}, ExitStatus::usage, "--period-ms"},
        {{"--period-ms", "60001"}, ExitStatus::usage, "--period-ms"},
        {{"--region", "a/b"}, ExitStatus::usage, "--region"},
        {{"--root", "/nonexistent/folder"}, ExitStatus::usage, "--root"},
        {{"--help"}, ExitStatus::success, "--print-model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Parsed parsed = parse(c.args);
        ASSERT_FALSE(parsed.result);
        EXPECT_EQ(parsed.result.error(), c.status);
        EXPECT_THAT(c.status == ExitStatus::usage ? parsed.err : parsed.out, HasSubstr(c.message));
        EXPECT_EQ(c.status == ExitStatus::usage ? parsed.out : parsed.err, "");
    }
}

// kmvsim says a bad command line as the other tools do: its first line "kmvsim: error: ...",
// a mistyped option answered with the closest; --version names the program and its version.
TEST(KmvsimCommandLineTest, ErrorsInKmvsimsNameAndTheVersion) {
    struct Case {
        std::vector<std::string> args;
        ExitStatus status;
        std::string first;  // of the error stream for usage, else of the output stream
    };
    const Case cases[] = {
        {{"--version"}, ExitStatus::success, "kmvsim " + std::string(support::program_version())},
        {{"--nosie", "2"}, ExitStatus::usage, "kmvsim: error: unknown option '--nosie'"},
        {{"--period-ms", "0"},
         ExitStatus::usage,
         "kmvsim: error: --period-ms: value 0 not in range 1 to 60000"},
        {{"--noise", "-1"},
         ExitStatus::usage,
         "kmvsim: error: --noise: must be a finite number, 0 or more"},
        {{"stray"},
         ExitStatus::usage,
         "kmvsim: error: the following argument was not expected: stray"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Parsed parsed = parse(c.args);
        ASSERT_FALSE(parsed.result);
        EXPECT_EQ(parsed.result.error(), c.status);
        const std::string& text = c.status == ExitStatus::usage ? parsed.err : parsed.out;
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first);
    }
    EXPECT_EQ(parse({"--nosie", "2"}).err,
              "kmvsim: error: unknown option '--nosie'\n"
              "kmvsim: did you mean '--noise'?\n"
              "Run 'kmvsim --help' for more information.\n");
}

// kmvsim's help fits 80 columns and names each option's value in a word of its unit.
TEST(KmvsimCommandLineTest, HelpFitsEightyColumnsWithPlainHints) {
    const Parsed help = parse({"--help"});
    ASSERT_FALSE(help.result);
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
        if (line.starts_with("  --")) {
            const std::string left = line.substr(0, line.find("  ", 2));
            for (const char* cli11_word : {"FLOAT", "TEXT", "INT", "VALUE", ":", "="}) {
                EXPECT_EQ(left.find(cli11_word), std::string::npos) << line;
            }
        }
    }
    for (const char* shown : {"--noise COUNTS ", "--period-ms MS ", "--root DIR ", "--seed SEED ",
                              "--tau-ms MS ", "(default 1.5)"}) {
        EXPECT_THAT(help.out, HasSubstr(shown));
    }
}

}  // namespace
}  // namespace kmvsim
