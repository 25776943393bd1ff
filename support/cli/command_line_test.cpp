/*
 * Checks the command-line helpers from the inside out: edit distances, then the suggestions built
 * on them, then whole command lines parsed by a small two-level program, then its help text. Tool
 * builds that program with the helpers under test, run parses one argument list with a new Tool
 * and hands back the status and both output texts as an Outcome, and lines_of splits those texts
 * for comparison line by line. The expected strings repeat Tool's names and descriptions, so a
 * change there has to be matched in the tables.
 */
#include "support/cli/command_line.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include "support/cli/options.h"
#include "support/columns.h"
#include "testing/argv.h"

namespace support {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CliEditDistanceTest, CountsEditsAndSwapsOfNeighbours) {
    struct Case {
        std::string_view a;
        std::string_view b;
        std::size_t distance;
    };
    const Case cases[] = {
        {"", "", 0},
        {"list", "list", 0},
        {"lsit", "list", 1},     // a swap of neighbours is one edit
        {"staus", "status", 1},  // one left out
        {"sweeep", "sweep", 1},  // one too many
        {"gte", "get", 1},
        {"get", "set", 1},  // one replaced
        {"ca", "abc", 3},   // optimal string alignment: no edit of a swapped pair
        {"", "record", 6},
        {"kitten", "sitting", 3},
        {"--nosie", "--noise", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(edit_distance(c.a, c.b), c.distance);
        EXPECT_EQ(edit_distance(c.b, c.a), c.distance);
    }
}

TEST(CliClosestTest, TheNearestCandidatesWithinALimitForTheWordsLength) {
    const std::vector<std::string> commands = {"list", "get", "set", "watch", "record", "status"};
    struct Case {
        std::string_view word;
        std::vector<std::string> closest;
    };
    // "recrods" has 7 bytes and so a limit of 2: a swap makes it "records", and dropping the s
    // makes it record. "wathc" has 5 bytes, a limit of 1, and one swap makes it watch.
    // "frobnicate" may take 3 edits, yet no command is that near or begins with it.
    const Case cases[] = {
        {"lsit", {"list"}},       {"gt", {}},               // two bytes: only what begins with them
        {"st", {"status"}},       {"xet", {"get", "set"}},  // equally close: both, in their order
        {"rcord", {"record"}},    {"recrods", {"record"}},  // 7 bytes: 2 edits
        {"wathc", {"watch"}},     {"frobnicate", {}},
        {"re", {"record"}},  // nothing within the limit: those that begin with it
        {"s", {"set", "status"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(closest(c.word, commands), c.closest);
    }
}

// A command line of two levels as the tools build theirs: "tool [--root DIR] COMMAND", and
// "tool records init|import PATH...".
struct Tool {
    // The options below hold references to these fields, so a Tool has to stay in place for as
    // long as app is used. The values set here are also what capture_default_str puts into the
    // help.
    CLI::App app;
    std::string root = ".";
    double noise = 1.5;
    std::vector<std::string> paths;
    std::string out;
    int period = 10;
    int repeat = 1;

    explicit Tool(int width) {
        prepare_command_line(app, "tool", width);
        app.description(
            "tool: does what the tests want of it, and says so in a description long "
            "enough to wrap at any width a terminal has.");
        app.require_subcommand(1);
        // CLI11 copies this setting into a subcommand when it is made, so it has to come before
        // the first add_subcommand. Otherwise "sweep --rot=." would not be answered with --root,
        // as option_names stops at a command that does not fall through.
        app.fallthrough();
        app.add_option("--root", root, "Folder holding the table")
            ->check(CLI::ExistingDirectory)
            ->capture_default_str();
        CLI::App* sweep = app.add_subcommand("sweep", "Sweeps");
        sweep
            ->add_option("--noise", noise,
                         "Standard deviation of the input noise, in counts, which is a long "
                         "enough description to wrap at 80 columns")
            ->check(finite_number({.lo = 0.0}, "must be a finite number, 0 or more", "COUNTS"))
            ->capture_default_str();
        sweep->add_option("--period-ms", period, "Cycle period")
            ->check(CLI::Range(1, 60'000))
            ->option_text("MS")
            ->capture_default_str();
        // No check and no captured default: "ten" therefore meets CLI11's own conversion error,
        // and the help line for --repeat ends without a default.
        sweep->add_option("--repeat", repeat, "Times")->option_text("N");
        sweep->add_option("--out", out, "File to write")->check(output_name("FILE"))->required();
        CLI::App* records = app.add_subcommand("records", "The records");
        records->require_subcommand(1);
        records->add_subcommand("init", "Makes them");
        records->add_subcommand("import", "Adds to them")
            ->add_option("PATH", paths, "Files to add")
            ->required();
        app.add_subcommand("restore", "Gives the outputs back");
    }
};

struct Outcome {
    std::optional<ExitStatus> status;
    std::string out;
    std::string err;
};

Outcome run(std::vector<std::string> args, int width = 80) {
    // A new Tool for each run, since parsing leaves its marks in the app and the bound fields. The
    // path in argv differs from the name, so messages that start with "tool:" show that the name
    // set beforehand is used.
    Tool tool(width);
    const qtest::Argv argv("/usr/bin/tool", std::move(args));
    std::ostringstream out;
    std::ostringstream err;
    const auto status = parse_command_line(tool.app, argv.argc(), argv.argv(), out, err);
    return {status, out.str(), err.str()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A bad command line is said in the program's name, its first line "tool: error: ...", then
// what may help, then where to read more; an unknown command or option names the closest.
TEST(CliParseTest, BadCommandLinesAreSaidInTheProgramsNameWithTheClosestWords) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> err;
    };
    // Which command is named follows how far parsing got: "improt" is sought among the commands of
    // records and the last line points to 'tool records --help', while "recrods" never reaches
    // records and is answered by tool. "restore now" gives CLI11's own message, since restore has
    // no commands to suggest. "--nosie" has 7 bytes, a limit of 2, and is one swap from "--noise".
    const Case cases[] = {
        {{"sweeep"},
         {"tool: error: unknown command 'sweeep'", "tool: did you mean 'sweep'?",
          "Run 'tool --help' for more information."}},
        {{"--root", ".", "recrods", "init"},
         {"tool: error: unknown command 'recrods'", "tool: did you mean 'records'?",
          "Run 'tool --help' for more information."}},
        {{"records", "improt", "a"},
         {"tool: error: unknown command 'improt'", "tool: did you mean 'import'?",
          "Run 'tool records --help' for more information."}},
        {{"frobnicate"},
         {"tool: error: unknown command 'frobnicate'",
          "tool: the commands of tool are 'sweep', 'records' and 'restore'",
          "Run 'tool --help' for more information."}},
        {{},
         {"tool: error: tool needs a command: 'sweep', 'records' or 'restore'",
          "Run 'tool --help' for more information."}},
        {{"records"},
         {"tool: error: tool records needs a command: 'init' or 'import'",
          "Run 'tool records --help' for more information."}},
        {{"sweep", "--nosie", "2", "--out", "x"},
         {"tool: error: unknown option '--nosie'", "tool: did you mean '--noise'?",
          "Run 'tool sweep --help' for more information."}},
        // The table's options fall through from a command: they are near too.
        {{"sweep", "--rot=.", "--out", "x"},
         {"tool: error: unknown option '--rot'", "tool: did you mean '--root'?",
          "Run 'tool sweep --help' for more information."}},
        {{"sweep", "--out", "x", "--noise", "nan"},
         {"tool: error: --noise: must be a finite number, 0 or more",
          "Run 'tool sweep --help' for more information."}},
        {{"sweep"},
         {"tool: error: --out is required", "Run 'tool sweep --help' for more information."}},
        // CLI11's own words for a missing or unreadable value, in plain ones.
        {{"sweep", "--out"},
         {"tool: error: --out needs a value (FILE)",
          "Run 'tool sweep --help' for more information."}},
        {{"sweep", "--out", "x", "--repeat", "ten"},
         {"tool: error: --repeat: \"ten\" is not a value it takes",
          "Run 'tool sweep --help' for more information."}},
        {{"restore", "now"},
         {"tool: error: the following argument was not expected: now",
          "Run 'tool restore --help' for more information."}},
        // A control character typed is shown by its code.
        {{"\x1B[2J"},
         {"tool: error: unknown command 'U+001B[2J'",
          "tool: the commands of tool are 'sweep', 'records' and 'restore'",
          "Run 'tool --help' for more information."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, ExitStatus::usage);
        EXPECT_EQ(lines_of(outcome.err), c.err);
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(CliParseTest, VersionAndHelpEndWithSuccessOnTheOutputStream) {
    // Succeeds although a command is required, and the help below although PATH is: CLI11 answers
    // these flags before it checks what is missing.
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.status, ExitStatus::success);
    EXPECT_EQ(version.out, "tool " QUIMBREL_VERSION "\n");
    EXPECT_EQ(version.err, "");

    const Outcome help = run({"records", "import", "--help"});
    EXPECT_EQ(help.status, ExitStatus::success);
    EXPECT_THAT(help.out, HasSubstr("Usage: tool records import [OPTIONS] PATH...\n"));
    EXPECT_EQ(help.err, "");

    const Outcome goes_on = run({"sweep", "--out", "x"});
    EXPECT_EQ(goes_on.status, std::nullopt);
    EXPECT_EQ(goes_on.out + goes_on.err, "");
}

// Help fits its width, each option's value named by a plain word and its default in words.
TEST(CliHelpTest, HelpFitsItsWidthWithPlainHints) {
    for (const int width : {80, 40}) {
        SCOPED_TRACE(width);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--help"}, {"sweep", "--help"}, {"records", "--help"}}) {
            const Outcome help = run(args, width);
            ASSERT_EQ(help.status, ExitStatus::success);
            for (const std::string& line : lines_of(help.out)) {
                // size() counts bytes, which equal columns here because Tool's names and
                // descriptions are plain ASCII.
                EXPECT_LE(line.size(), static_cast<std::size_t>(width)) << line;
                // On a blank line find_last_not_of returns npos, and adding 1 wraps to 0, the
                // line's size; a line made of blanks only would also give 0 and fail.
                EXPECT_EQ(line.find_last_not_of(' ') + 1, line.size())
                    << "trailing blank: " << line;
            }
            // CLI11's own names for value types. The search minds case, so the "int" in "Print"
            // does not count as INT.
            EXPECT_THAT(help.out, Not(HasSubstr("FLOAT")));
            EXPECT_THAT(help.out, Not(HasSubstr("TEXT")));
            EXPECT_THAT(help.out, Not(HasSubstr("INT")));
        }
    }
    const std::vector<std::string> sweep = lines_of(run({"sweep", "--help"}).out);
    // The descriptions start after 18 columns: two blanks, the 14 of "--noise COUNTS" and two
    // more. The first noise line is 78 columns long; "long" would take it to 83, past 80, so it
    // moves down.
    const std::vector<std::string> expected = {
        "Usage: tool sweep [OPTIONS]",
        "",
        "Sweeps",
        "",
        "Options:",
        "  -h, --help      Print this help and exit",
        "  --noise COUNTS  Standard deviation of the input noise, in counts, which is a",
        "                  long enough description to wrap at 80 columns (default 1.5)",
        "  --period-ms MS  Cycle period (default 10)",
        "  --repeat N      Times",
        "  --out FILE      File to write (required)",
        "",
        "Also takes tool's options: --root (see tool --help).",
    };
    EXPECT_EQ(sweep, expected);
    const std::string top = run({"--help"}).out;
    // The leading newline pins the text to the start of a line. DIR comes from the directory
    // check, as --root has no option text of its own.
    EXPECT_THAT(top, HasSubstr("\n  --root DIR  Folder holding the table (default .)\n"));
    EXPECT_THAT(top, HasSubstr("\nCommands:\n  sweep       Sweeps\n"));
    EXPECT_THAT(top, HasSubstr("Run 'tool COMMAND --help' for the options of a command."));
}

// Help is laid out in columns, not bytes: a description with characters of several bytes
// ("±", "µ") fills its lines as a plain one of the same length does.
TEST(CliHelpTest, DescriptionsWrapByColumns) {
    auto help_of = [](const std::string& description) {
        CLI::App app;
        // At 40 columns the 36 of the description do not fit beside the flag, so it has to wrap.
        prepare_command_line(app, "tool", 40);
        app.add_flag("--x", description);
        std::ostringstream out;
        std::ostringstream err;
        const qtest::Argv argv("/usr/bin/tool", {"--help"});
        (void)parse_command_line(app, argv.argc(), argv.argv(), out, err);
        return lines_of(out.str());
    };
    const std::vector<std::string> plain = help_of("a reading of x1 uV at one, then more");
    // "±" and "µ" take two bytes and one column each in UTF-8, so this text is two bytes longer
    // than the plain one but equally wide; wrapping by bytes could break its lines earlier.
    const std::vector<std::string> wide = help_of("a reading of ±1 µV at one, then more");
    // Stops here on a mismatch, since the loop indexes wide by plain's length.
    ASSERT_EQ(wide.size(), plain.size());
    for (std::size_t k = 0; k < plain.size(); ++k) {
        EXPECT_EQ(support::text_width(wide[k]), support::text_width(plain[k])) << wide[k];
    }
}

}  // namespace
}  // namespace support
