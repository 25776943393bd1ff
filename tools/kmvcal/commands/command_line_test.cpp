/*
 * Checks how kmvcal's command line becomes an Invocation, or an exit status when parsing ends by
 * itself. The tests send arguments through parse(), which uses the standard streams, or through
 * said(), which collects the written text in string streams. The request is then taken out of its
 * variant and compared field by field, while error texts are read from captured standard error or
 * from Said. The list parsers, the command table and run_points are also called directly.
 * KMVCAL_RECORDS is shared by the whole process, so the test that sets it removes it again.
 */
#include "tools/kmvcal/commands/command_line.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cli/command_line.h"
#include "testing/argv.h"
#include "testing/temp_files.h"

namespace kmvcal {
namespace {

using namespace std::chrono_literals;
using support::ExitStatus;
using ::testing::StartsWith;

/// Sets the environment variable `name` to `value`, or removes it for null.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
    // The Windows C runtime has no unsetenv; _putenv_s removes a variable when its value is empty,
    // so null is turned into that.
    _putenv_s(name, value != nullptr ? value : "");
#else
    // The last argument of setenv, 1, replaces a value that is already there; with 0 the old value
    // would stay and a case would run against the wrong environment.
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

/// parse_command_line of kmvcal with `args`.
std::expected<Invocation, ExitStatus> parse(const std::vector<std::string>& args) {
    // Kept in a named local so that it outlives the call: parse_command_line reads the arguments
    // through the pointer argv() returns.
    const qtest::Argv argv("kmvcal", args);
    return parse_command_line(argv.argc(), argv.argv());
}

// --root and --region stand before the command's name, as they belong to kmvcal itself; the
// temporary root keeps the default place of the records tied to a directory of this test.
TEST(CommandLineTest, ASweepWithItsDefaults) {
    const qtest::TempDir root;
    const auto parsed = parse({"--root", root.path().string(), "--region", "bench", "sweep"});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->command->name, "sweep");
    const auto& r = std::get<SweepRequest>(parsed->request);
    EXPECT_EQ(r.table.root, root.path().string());
    EXPECT_EQ(r.table.region, "bench");
    // The default set points are compared with a fresh SweepSettings, so changing the list there
    // needs no change here. The literals below, such as 0.1 and 30s, do pin their defaults and
    // must be changed along with them.
    const SweepSettings defaults;
    EXPECT_EQ(r.sweep.points, defaults.points);
    EXPECT_TRUE(r.sweep.channels.empty());
    EXPECT_EQ(r.sweep.samples, std::nullopt);
    EXPECT_EQ(r.sweep.sem_target, 0.1);
    EXPECT_FALSE(r.sweep.updown);
    EXPECT_EQ(r.sweep.settle_timeout, 30s);
    EXPECT_EQ(r.sweep.park, std::nullopt);
    // Only the start of the default name is compared; the rest is left open.
    EXPECT_THAT(r.out.path, StartsWith("kmvcal-2"));
    EXPECT_FALSE(r.out.force);
    // The bench's default is what remains when neither --records nor KMVCAL_RECORDS names a place,
    // so this part expects the variable to be unset.
    const RecordsPlace bench = default_records_place(root.path().string());
    EXPECT_EQ(r.records.place.engine, bench.engine);
    // absolute() works from the current directory and lexically_normal() tidies the text alone, so
    // the expected path can be formed without the file existing.
    EXPECT_EQ(r.records.place.target,
              std::filesystem::absolute(bench.target).lexically_normal().string());
    EXPECT_TRUE(r.records.warnings.empty());
    EXPECT_EQ(r.tolerances.max_gain_error_ppm, Tolerances{}.max_gain_error_ppm);
    EXPECT_EQ(r.tolerances.max_hysteresis_counts, 2.0);
}

TEST(CommandLineTest, EveryOptionOfASweepReachesItsSettings) {
    // --reference is a flag: the word after it is the next option and not its value. The -100 and
    // -7 show that a negative number is taken as an option's value and not as another option.
    const auto parsed = parse({"sweep",
                               "--from",
                               "-100",
                               "--to",
                               "100",
                               "--steps",
                               "3",
                               "--channels",
                               "3,1-2",
                               "--samples",
                               "50",
                               "--rate",
                               "20",
                               "--updown",
                               "--settle-timeout",
                               "2.5",
                               "--reference",
                               "--reference-file",
                               "meter.json",
                               "--park",
                               "-7",
                               "--max-gain-error",
                               "100",
                               "--max-offset",
                               "3",
                               "--max-nonlinearity",
                               "1.5",
                               "--max-hysteresis",
                               "0.5",
                               "--allow-unsettled",
                               "--out",
                               "run",
                               "--force",
                               "--history",
                               "h.jsonl"});
    ASSERT_TRUE(parsed.has_value());
    const auto& r = std::get<SweepRequest>(parsed->request);
    // Three steps leave two gaps over the 200 counts from -100 to 100, so the points lie 100
    // apart: -100, 0, 100.
    EXPECT_EQ(r.sweep.points, (std::vector<std::int16_t>{-100, 0, 100}));
    EXPECT_TRUE(r.sweep.updown);
    // The list was typed as 3,1-2; the range is opened and the result sorted, which gives 1, 2, 3.
    EXPECT_EQ(r.sweep.channels, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(r.sweep.samples, 50u);
    EXPECT_EQ(r.sweep.rate_hz, 20.0);
    // Seconds may have a fraction: 2.5 has to arrive as 2500 ms, not cut to 2 s.
    EXPECT_EQ(r.sweep.settle_timeout, 2500ms);
    EXPECT_TRUE(r.sweep.reference);
    EXPECT_EQ(r.certificate.reference_file, "meter.json");
    EXPECT_EQ(r.sweep.park, -7);
    EXPECT_EQ(r.tolerances.max_gain_error_ppm, 100.0);
    EXPECT_EQ(r.tolerances.max_offset_counts, 3.0);
    EXPECT_EQ(r.tolerances.max_nonlinearity_counts, 1.5);
    EXPECT_EQ(r.tolerances.max_hysteresis_counts, 0.5);
    EXPECT_TRUE(r.tolerances.allow_unsettled);
    EXPECT_EQ(r.out.path, "run");
    EXPECT_TRUE(r.out.force);
    EXPECT_EQ(r.records.place.engine, RecordsPlace::Engine::history_file);
    EXPECT_EQ(r.records.place.target,
              std::filesystem::absolute("h.jsonl").lexically_normal().string());

    // A second command line is needed because --sem and --samples refuse each other. Its points
    // also show that a typed list keeps its order: 5 stays before -5, unlike channels, which are
    // sorted.
    const auto sem = parse({"sweep", "--points", "5,-5", "--sem", "0.02", "--min-samples", "30",
                            "--max-samples", "40"});
    ASSERT_TRUE(sem.has_value());
    const auto& s = std::get<SweepRequest>(sem->request).sweep;
    EXPECT_EQ(s.points, (std::vector<std::int16_t>{5, -5}));
    EXPECT_EQ(s.sem_target, 0.02);
    EXPECT_EQ(s.min_samples, 30u);
    EXPECT_EQ(s.max_samples, 40u);
}

TEST(CommandLineTest, FitAndHistory) {
    // The points file is a plain argument without an option name. The tolerance options are shared
    // with sweep and fill the same fields.
    const auto fit =
        parse({"fit", "runs/a/points.csv", "--max-offset", "4", "--max-hysteresis", "1.25"});
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(fit->command->name, "fit");
    const auto& f = std::get<FitRequest>(fit->request);
    EXPECT_EQ(f.points_file, "runs/a/points.csv");
    EXPECT_EQ(f.tolerances.max_offset_counts, 4.0);
    EXPECT_EQ(f.tolerances.max_hysteresis_counts, 1.25);
    EXPECT_THAT(f.out.path, StartsWith("kmvcal-fit-2"));

    const auto history = parse({"history", "--history", "/runs/h.jsonl"});
    ASSERT_TRUE(history.has_value());
    EXPECT_EQ(history->command->name, "history");
    const RecordsChoice& choice = std::get<HistoryRequest>(history->request).records;
    EXPECT_EQ(choice.place.engine, RecordsPlace::Engine::history_file);
    EXPECT_EQ(choice.place.target,
              std::filesystem::absolute("/runs/h.jsonl").lexically_normal().string());
    // Deprecated where the records have a database; the Windows build's way to keep its runs.
    ASSERT_EQ(choice.warnings.size(), has_records_databases() ? 1u : 0u);
    // The guard matters for the index: without databases the list of warnings is empty and element
    // 0 does not exist. With them, the ASSERT above has already made sure that there is one.
    if (has_records_databases()) {
        EXPECT_THAT(choice.warnings[0], ::testing::HasSubstr("--history is deprecated"));
    }
}

// Where the records are: --records over KMVCAL_RECORDS over the bench's default; a password on
// the command line is warned of, one in the environment is not; a file's path made absolute.
TEST(CommandLineTest, TheRecordsOfACommand) {
    const qtest::TempDir root;
    const RecordsPlace bench = default_records_place(root.path().string());
    // Forms the expected path of a record file. A relative name such as r.sqlite is resolved
    // against the current directory, which has to be the same here as during the parse.
    const auto absolute = [](const std::string& path) {
        return std::filesystem::absolute(path).lexically_normal().string();
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* env;  // KMVCAL_RECORDS; null: not set
        RecordsPlace::Engine engine;
        std::string target;
        bool warned;
    };
    // A database address has to come through letter for letter, while the sqlite: prefix is taken
    // off and the rest made absolute. The last case puts --records before the command's name, the
    // third one after it; both positions are accepted.
    const Case cases[] = {
        {"the default",
         {"--root", root.path().string(), "history"},
         nullptr,
         bench.engine,
         absolute(bench.target),
         false},
        {"the environment",
         {"history"},
         "postgresql://lab@db.example/kmv?password=pw",
         RecordsPlace::Engine::postgresql,
         "postgresql://lab@db.example/kmv?password=pw",
         false},
        {"--records over the environment",
         {"history", "--records", "sqlite:r.sqlite"},
         "postgresql://db/kmv",
         RecordsPlace::Engine::sqlite,
         absolute("r.sqlite"),
         false},
        {"a password on the command line",
         {"--records", "postgres://lab:secret@db/kmv", "sweep"},
         nullptr,
         RecordsPlace::Engine::postgresql,
         "postgres://lab:secret@db/kmv",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for every case, with null removing it, so that a value from the shell running the
        // tests cannot decide a case that expects the default.
        set_env("KMVCAL_RECORDS", c.env);
        const auto parsed = parse(c.args);
        // Removed before the first ASSERT: a failing ASSERT leaves the function at once, and the
        // variable would otherwise stay set for the tests that follow in this process.
        set_env("KMVCAL_RECORDS", nullptr);
        ASSERT_TRUE(parsed.has_value());
        // Reads the records from whichever request the variant holds. The return type is spelled
        // out because the branches return different things, one a member and the other an empty
        // pair of braces.
        const RecordsChoice choice = std::visit(
            [](const auto& r) -> RecordsChoice {
                // Asks at compile time whether this request has a records member. A request
                // without one gives an empty choice instead of failing to compile, so the same
                // visitor serves every alternative of the variant.
                if constexpr (requires { r.records; }) {
                    return r.records;
                } else {
                    return {};
                }
            },
            parsed->request);
        EXPECT_EQ(choice.place.engine, c.engine);
        EXPECT_EQ(choice.place.target, c.target);
        EXPECT_EQ(choice.warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            // The warning may say that there was a password but must not repeat it, since warnings
            // are shown and may be kept in logs. It has to name the environment variable, which is
            // the way to pass one without a warning.
            EXPECT_EQ(choice.warnings[0].find("secret"), std::string::npos);
            EXPECT_THAT(choice.warnings[0], ::testing::HasSubstr("KMVCAL_RECORDS"));
        }
    }
}

// The records' own commands, the register and the devices reach their requests; a --since is a
// local date or a UTC time.
TEST(CommandLineTest, RecordsReferenceAndDeviceCommands) {
    // Several paths may follow import, here a file and a directory name; they are kept in the
    // order typed.
    const auto import = parse({"records", "import", "old.jsonl", "runs"});
    ASSERT_TRUE(import.has_value());
    EXPECT_EQ(import->command->name, "records");
    const auto& i = std::get<RecordsRequest>(import->request);
    EXPECT_EQ(i.action, RecordsRequest::Action::import);
    EXPECT_EQ(i.paths, (std::vector<std::string>{"old.jsonl", "runs"}));

    // The format flag chooses the action itself: --csv becomes export_csv. Export with neither
    // flag, or with both, is among the refused lines below.
    const auto exported = parse({"records", "export", "--csv", "--out", "all.csv"});
    ASSERT_TRUE(exported.has_value());
    EXPECT_EQ(std::get<RecordsRequest>(exported->request).action,
              RecordsRequest::Action::export_csv);
    EXPECT_EQ(std::get<RecordsRequest>(exported->request).out, "all.csv");

    // The serial number stays text although it looks like a number, and the interval becomes a
    // count of months. 6 is taken, while 0 and 121 are refused further down.
    const auto interval = parse({"device", "interval", "4711", "6"});
    ASSERT_TRUE(interval.has_value());
    const auto& d = std::get<DeviceRequest>(interval->request);
    EXPECT_EQ(d.action, DeviceRequest::Action::interval);
    EXPECT_EQ(d.serial, "4711");
    EXPECT_EQ(d.months, 6);

    const auto added = parse({"reference", "add", "meter.json"});
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(std::get<ReferenceRequest>(added->request).file, "meter.json");

    const auto query = parse({"history", "--device", "4711", "--channel", "3", "--since",
                              "2026-12-01T08:00:00Z", "--json"});
    ASSERT_TRUE(query.has_value());
    const auto& h = std::get<HistoryRequest>(query->request);
    EXPECT_EQ(h.device_serial, "4711");
    EXPECT_EQ(h.channel, 3u);
    // A UTC time is brought to one form with milliseconds, so 08:00:00Z becomes 08:00:00.000Z.
    // Times of one fixed width sort as text in the order of time.
    EXPECT_EQ(h.since, "2026-12-01T08:00:00.000Z");
    EXPECT_TRUE(h.json);

    // --reference needs to know which instrument was used, by a registered id as here or by a
    // file. Neither of them, or both at once, is refused below.
    const auto registered =
        parse({"sweep", "--reference", "--reference-id", "MM-1", "--device-serial", "4711"});
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(std::get<SweepRequest>(registered->request).certificate.reference_id, "MM-1");

    // Each line breaks one rule: a missing action, format or path, a value out of range, a date
    // that cannot be read, or options that exclude each other. February 30 has the right form but
    // is no day of the calendar, so checking the digits alone would not do.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"records"},
             {"records", "export"},
             {"records", "export", "--json", "--csv"},
             {"records", "import"},
             {"device", "interval", "4711", "0"},
             {"device", "interval", "4711", "121"},
             {"history", "--since", "yesterday"},
             {"history", "--since", "2026-02-30"},
             {"history", "--records", "x.sqlite", "--history", "h.jsonl"},
             {"sweep", "--reference"},
             {"sweep", "--reference", "--reference-id", "A", "--reference-file", "a.json"},
         }) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(bad, " ")));
        ::testing::internal::CaptureStderr();
        const auto parsed = parse(bad);
        ::testing::internal::GetCapturedStderr();
        // Comes after the capture has been closed: an ASSERT that returned earlier would leave
        // standard error captured, and the next CaptureStderr would then abort the test program.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), ExitStatus::usage);
    }
}

// What a certificate names reaches the request; the decision rule is guarded unless asked; an
// as-left run's factor tightens every tolerance it is given with.
TEST(CommandLineTest, CertificateOptionsAndTheDecisionRule) {
    // Gives one sweep everything a certificate can name, together with the as-left pair:
    // --as-left-of says which run it follows, and the factor scales the limits.
    const auto sweep = parse({"sweep",    "--device-serial",
                              "4711",     "--operator",
                              "Zoë",      "--customer",
                              "Acme",     "--certificate",
                              "C-1",      "--lab",
                              "lab.json", "--temperature",
                              "23.5",     "--humidity",
                              "40",       "--as-left-of",
                              "found",    "--as-left-limit-factor",
                              "0.8",      "--max-offset",
                              "10",       "--decision-rule",
                              "simple"});
    ASSERT_TRUE(sweep.has_value());
    const auto& r = std::get<SweepRequest>(sweep->request);
    EXPECT_EQ(r.certificate.device_serial, "4711");
    EXPECT_EQ(r.certificate.operator_name, "Zoë");
    EXPECT_EQ(r.certificate.customer, "Acme");
    EXPECT_EQ(r.certificate.certificate, "C-1");
    EXPECT_EQ(r.certificate.lab_file, "lab.json");
    EXPECT_EQ(r.certificate.temperature_c, 23.5);
    EXPECT_EQ(r.certificate.humidity_percent, 40.0);
    EXPECT_EQ(r.certificate.as_left_of, "found");
    EXPECT_EQ(r.certificate.as_left_limit_factor, 0.8);
    EXPECT_EQ(r.tolerances.decision_rule, DecisionRule::simple);
    // The factor 0.8 applies to given and default tolerances alike. The offset given as 10 becomes
    // 8, and the default hysteresis of 2 becomes 1.6; 16,000 ppm and 4 counts come from defaults
    // of 20,000 and 5. The products are compared with EXPECT_DOUBLE_EQ because 0.8 has no exact
    // binary form.
    EXPECT_DOUBLE_EQ(r.tolerances.max_offset_counts, 8.0);
    EXPECT_DOUBLE_EQ(r.tolerances.max_gain_error_ppm, 16'000.0);
    EXPECT_DOUBLE_EQ(r.tolerances.max_nonlinearity_counts, 4.0);
    EXPECT_DOUBLE_EQ(r.tolerances.max_hysteresis_counts, 1.6);

    const auto fit = parse({"fit", "p.csv", "--reference-file", "m.json", "--device-serial", "9"});
    ASSERT_TRUE(fit.has_value());
    const auto& f = std::get<FitRequest>(fit->request);
    EXPECT_EQ(f.certificate.reference_file, "m.json");
    EXPECT_EQ(f.certificate.device_serial, "9");
    EXPECT_EQ(f.tolerances.decision_rule, DecisionRule::guarded);

    // Options that do not go together, and texts a certificate cannot show.
    const std::vector<std::vector<std::string>> refused = {
        {"sweep", "--reference"},
        {"sweep", "--reference-file", "m.json"},
        {"sweep", "--decision-rule", "lenient"},
        {"sweep", "--as-left-limit-factor", "0.8"},
        {"sweep", "--as-left-of", "found"},
        {"sweep", "--device-serial", "47\x1b[2J11"},
        {"sweep", "--device-serial", ""},
        {"sweep", "--operator", std::string(201, 'a')},
        {"sweep", "--humidity", "101"},
        {"sweep", "--as-left-of", "f", "--device-serial", "1", "--as-left-limit-factor", "1.5"},
        {"fit", "p.csv", "--as-left-of", "found"},
    };
    // The line with the factor 1.5 also has --as-left-of and a device serial, so nothing but the
    // factor is left to refuse: above 1 it would loosen the tolerances instead of tightening them.
    // In the same way, 101 is just past a full 100 percent of humidity.
    for (const auto& args : refused) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        // Comparing with std::unexpected looks at the error alone, so Invocation needs no equality
        // operator; a line that was accepted by mistake compares unequal and fails.
        EXPECT_EQ(parse(args), std::unexpected(ExitStatus::usage));
    }
}

TEST(CommandLineTest, RestoreTakesTheTableOnly) {
    const qtest::TempDir dir;
    const auto restore = parse({"--root", dir.path().string(), "--region", "bench", "restore"});
    ASSERT_TRUE(restore.has_value());
    EXPECT_EQ(restore->command->name, "restore");
    const auto& r = std::get<RestoreRequest>(restore->request);
    EXPECT_EQ(r.table.root, dir.path().string());
    EXPECT_EQ(r.table.region, "bench");
    // --force is an option of sweep. After restore it has to be an error and not be passed over
    // silently.
    EXPECT_FALSE(parse({"restore", "--force"}).has_value());
}

// Help and the version end with success; anything wrong with usage, before any command runs.
TEST(CommandLineTest, HelpVersionAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        ExitStatus status;
    };
    // Values that parse as numbers still have to be refused: nan and inf are valid floating-point
    // text, and 32768 is one more than a 16-bit count can hold. From 3 to 3 in 4 steps gives a
    // single distinct point. The fit line with nan names its points file, so that a missing file
    // is not the reason.
    const Case cases[] = {
        {{"--help"}, ExitStatus::success},
        {{"--version"}, ExitStatus::success},
        {{"sweep", "--help"}, ExitStatus::success},
        {{}, ExitStatus::usage},
        {{"nothing"}, ExitStatus::usage},
        {{"fit"}, ExitStatus::usage},
        {{"sweep", "--points", "5"}, ExitStatus::usage},
        {{"sweep", "--channels", "3-1"}, ExitStatus::usage},
        {{"sweep", "--from", "3", "--to", "3", "--steps", "4"}, ExitStatus::usage},
        {{"sweep", "--min-samples", "50", "--max-samples", "20"}, ExitStatus::usage},
        {{"sweep", "--sem", "0.1", "--samples", "50"}, ExitStatus::usage},
        {{"sweep", "--rate", "nan"}, ExitStatus::usage},
        {{"sweep", "--park", "32768"}, ExitStatus::usage},
        {{"sweep", "--max-hysteresis", "-0.1"}, ExitStatus::usage},
        {{"sweep", "--max-hysteresis", "inf"}, ExitStatus::usage},
        {{"fit", "--max-hysteresis", "nan", "points.csv"}, ExitStatus::usage},
        {{"sweep", "--settle-window", "0.1"}, ExitStatus::usage},  // gone with the old rule
    };
    for (const Case& c : cases) {
        // back() on an empty vector is undefined, and one case has no arguments at all, so that
        // case gets a label of its own.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        const auto parsed = parse(c.args);
        // Help and the version have no value either: the caller is told to stop, with success as
        // the status, and no command runs.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.status);
    }
}

// A name to write (or read the history from) with a control character is refused before any
// command runs: it would break the lines that show it and is hardly the name meant.
TEST(CommandLineTest, NamesWithControlCharactersAreRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // on standard error
    };
    // Each control character is written out as its code point, so a line feed between a and b is
    // shown as aU+000Ab and the message stays on one line. Where a name holds two of them, as in
    // the second case, the one in parentheses is the first.
    const Case cases[] = {
        {{"sweep", "--out", "a\nb"},
         "--out: the name \"aU+000Ab\" holds a control character (U+000A)"},
        {{"sweep", "--out", "\x1B]0;PWNED\x07"},
         "--out: the name \"U+001B]0;PWNEDU+0007\" holds a control character (U+001B)"},
        {{"sweep", "--history", "h\x1B[2J.jsonl"},
         "--history: the name \"hU+001B[2J.jsonl\" holds a control character (U+001B)"},
        {{"fit", "--out", "refit\r", "points.csv"},
         "--out: the name \"refitU+000D\" holds a control character (U+000D)"},
        {{"history", "--history", "h\tx"},
         "--history: the name \"hU+0009x\" holds a control character (U+0009)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ::testing::internal::CaptureStderr();
        const auto parsed = parse(c.args);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), ExitStatus::usage);
        EXPECT_THAT(err, ::testing::HasSubstr(c.message));
        // The raw escape character must not reach the terminal by any part of the message, not
        // just the part compared above.
        EXPECT_EQ(err.find('\x1B'), std::string::npos);
    }
    // Names of any other bytes pass.
    ASSERT_TRUE(parse({"sweep", "--out", "run \xC3\xA9 \xFF", "--history", "h.jsonl"}));
}

// A sweep that would write more rows than kmvcal fit reads back is refused: set points times
// the channels named, or times the 8 a sweep takes at most without --channels.
TEST(CommandLineTest, ARunLargerThanFitReadsIsRefused) {
    // Builds a list of `count` consecutive whole numbers around zero, so that all are distinct and
    // within 16 bits. For 12,500 they run from -6250 to 6249, and for 6,251 from -3125 to 3125.
    const auto points = [](int count) {
        std::string list;
        for (int k = 0; k < count; ++k) {
            list += fmt::format("{}{}", k == 0 ? "" : ",", k - count / 2);
        }
        return list;
    };
    struct Case {
        std::vector<std::string> args;
        std::string message;  // empty: taken
    };
    // The limit itself is allowed: 1000 points on 100 channels, or 12,500 on 8, make exactly
    // 100,000 rows. With --updown, n points are written 2n - 1 times: 6,250 become 12,499, or
    // 99,992 rows on 8 channels, while 6,251 become 12,501, or 100,008 rows. The message names
    // --channels when channels were given, and otherwise --points.
    const Case cases[] = {
        {{"sweep", "--channels", "0-99", "--from", "-8000", "--to", "8000", "--steps", "1000"}, ""},
        {{"sweep", "--channels", "0-100", "--from", "-8000", "--to", "8000", "--steps", "991"},
         "--channels: 991 set points on 101 channels make 100091 rows of points, more than the "
         "100000 a run may have (the most kmvcal fit reads back)"},
        {{"sweep", "--points", points(12'500)}, ""},
        {{"sweep", "--points", points(12'501)},
         "--points: 12501 set points on 8 channels (the most taken without --channels) make "
         "100008 rows of points, more than the 100000 a run may have (the most kmvcal fit reads "
         "back)"},
        {{"sweep", "--channels", "0", "--points", points(12'501)}, ""},
        // Up and down: every set point twice but the turning point.
        {{"sweep", "--updown", "--points", points(6'250)}, ""},
        {{"sweep", "--updown", "--points", points(6'251)},
         "--points: 6251 set points up and down (12501 written) on 8 channels (the most taken "
         "without --channels) make 100008 rows of points, more than the 100000 a run may have"},
        {{"sweep", "--updown", "--channels", "0-100", "--from", "-8000", "--to", "8000", "--steps",
          "496"},
         "--channels: 496 set points up and down (991 written) on 101 channels make 100091 rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ::testing::internal::CaptureStderr();
        const auto parsed = parse(c.args);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.message.empty()) {
            // A line that should have been taken prints what the parser said, which shows the
            // reason for the failure.
            EXPECT_TRUE(parsed.has_value()) << err;
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), ExitStatus::usage);
            EXPECT_THAT(err, ::testing::HasSubstr(c.message));
        }
    }
}

// --updown and the hysteresis's tolerance: the set points are kept as given (the sweep turns
// them back itself), and the tolerance is a number of counts from 0.
TEST(CommandLineTest, UpAndDownAndTheHysteresisTolerance) {
    struct Case {
        std::vector<std::string> args;
        bool updown;
        double max_hysteresis;
        std::vector<std::int16_t> written;  // run_points of the settings
    };
    // With --updown the way back leaves out the turning point, so -10, 0, 10 is written as five
    // points and not six. A point may also be typed twice, as in 0,10,0, since the rule asks for
    // two distinct values and not for all to differ.
    const Case cases[] = {
        {{"sweep", "--points", "-10,0,10"}, false, 2.0, {-10, 0, 10}},
        {{"sweep", "--points", "-10,0,10", "--updown"}, true, 2.0, {-10, 0, 10, 0, -10}},
        {{"sweep", "--updown", "--from", "10", "--to", "-10", "--steps", "2"},
         true,
         2.0,
         {10, -10, 10}},
        // A list out of order goes back the way it came.
        {{"sweep", "--updown", "--points", "0,10,-10"}, true, 2.0, {0, 10, -10, 10, 0}},
        {{"sweep", "--points", "0,10,0"}, false, 2.0, {0, 10, 0}},
        {{"sweep", "--points", "-10,10", "--max-hysteresis", "0"}, false, 0.0, {-10, 10}},
        {{"sweep", "--points", "-10,10", "--updown", "--max-hysteresis", "7.5"},
         true,
         7.5,
         {-10, 10, -10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const auto parsed = parse(c.args);
        ASSERT_TRUE(parsed.has_value());
        const auto& r = std::get<SweepRequest>(parsed->request);
        EXPECT_EQ(r.sweep.updown, c.updown);
        EXPECT_EQ(r.tolerances.max_hysteresis_counts, c.max_hysteresis);
        // run_points works out the written order from the settings, which still hold the points as
        // typed. Storing the way back in the settings as well would double it here.
        EXPECT_EQ(run_points(r.sweep), c.written);
    }
}

TEST(CommandLineTest, CommandsComeFromTheTable) {
    std::vector<std::string_view> names;
    for (const Command& command : command_table()) {
        names.push_back(command.name);
        // Compares addresses, not contents: find_command has to return the entry of the table
        // itself. The loop variable must stay a reference, as the address of a copy would never
        // match.
        EXPECT_EQ(find_command(command.name), &command);
        EXPECT_FALSE(command.summary.empty());
    }
    // The order is part of the check, so a new command has to be added here at the same place as
    // in the table.
    EXPECT_EQ(names, (std::vector<std::string_view>{"sweep", "fit", "history", "records",
                                                    "reference", "device", "restore"}));
    EXPECT_EQ(find_command("nothing"), nullptr);
}

TEST(CommandLineTest, SetPoints) {
    using Points = std::vector<std::int16_t>;
    EXPECT_EQ(parse_points("-8191,-4096,0,4096,8191"), (Points{-8191, -4096, 0, 4096, 8191}));
    // Spaces around a number and a plus sign are accepted, and both ends of the 16-bit range are
    // included. One step further on either side, 32768 or -32769, is refused below.
    EXPECT_EQ(parse_points(" -32768, +32767 "), (Points{-32768, 32767}));
    for (const char* bad : {"", "1", "1,1", "1,,2", "1,2x", "0,32768", "-32769,0", "1.5,2"}) {
        EXPECT_FALSE(parse_points(bad).has_value()) << bad;
    }
    // Four gaps over 16,382 counts are 4095.5 each, so the second and fourth points fall on
    // -4095.5 and 4095.5. Halves are rounded away from zero, which gives -4096 and 4096 and keeps
    // the list symmetric.
    EXPECT_EQ(spaced_points(-8191, 8191, 5), (Points{-8191, -4096, 0, 4096, 8191}));
    EXPECT_EQ(spaced_points(0, 10, 3), (Points{0, 5, 10}));
    EXPECT_EQ(spaced_points(10, -10, 2), (Points{10, -10}));
    EXPECT_FALSE(spaced_points(3, 3, 4).has_value());
}

TEST(CommandLineTest, Channels) {
    using Channels = std::vector<std::size_t>;
    EXPECT_EQ(parse_channels("0-7"), (Channels{0, 1, 2, 3, 4, 5, 6, 7}));
    // Channel 3 is named twice, by the range 2-3 and alone, and appears once in the sorted result.
    EXPECT_EQ(parse_channels("5,0,2-3,3"), (Channels{0, 2, 3, 5}));
    EXPECT_EQ(parse_channels(" 4 "), (Channels{4}));
    // A range needs both ends, in ascending order: -1 lacks its start, 1- lacks its end and 3-1
    // runs backwards. 0-100000 is well formed but reaches too far.
    for (const char* bad : {"", "a", "-1", "3-1", "1-", "0-100000", "1,,2"}) {
        EXPECT_FALSE(parse_channels(bad).has_value()) << bad;
    }
}

/// What kmvcal's command line wrote when it ended by itself.
struct Said {
    // Taken from the error side of the result, which also carries success when help or the version
    // was printed.
    ExitStatus status = ExitStatus::success;
    std::string out;
    std::string err;
};

Said said(const std::vector<std::string>& args) {
    const qtest::Argv argv("kmvcal", args);
    std::ostringstream out;
    std::ostringstream err;
    const auto parsed = parse_command_line(argv.argc(), argv.argv(), out, err);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_FALSE(parsed.has_value());
    // error() may be read only when there is no value, hence the test first. A command line that
    // was accepted has already failed the EXPECT above.
    return {parsed ? ExitStatus::success : parsed.error(), out.str(), err.str()};
}

std::string first_line(const std::string& text) {
    // Without a line feed, find gives npos and substr then returns the whole text.
    return text.substr(0, text.find('\n'));
}

// A bad command line is said in kmvcal's name, a mistyped command of any level or a mistyped
// option answered with the closest ones; its last line points to the help of the command it
// reached.
TEST(CommandLineTest, ErrorsAreSaidInKmvcalsNameWithTheClosestWords) {
    struct Case {
        std::vector<std::string> args;
        std::string first;
        std::string second;
    };
    // A word close to a known one gets a suggestion, looked up among the commands of the level
    // reached: improt is matched within records. A word close to none, such as frobnicate, is
    // answered with the list of that level's commands. Other errors go straight on to the line
    // about help.
    const Case cases[] = {
        {{"sweeep"}, "kmvcal: error: unknown command 'sweeep'", "kmvcal: did you mean 'sweep'?"},
        {{"histroy"},
         "kmvcal: error: unknown command 'histroy'",
         "kmvcal: did you mean 'history'?"},
        {{"records", "improt", "h.jsonl"},
         "kmvcal: error: unknown command 'improt'",
         "kmvcal: did you mean 'import'?"},
        {{"reference", "lst"},
         "kmvcal: error: unknown command 'lst'",
         "kmvcal: did you mean 'list'?"},
        {{"device", "intervals", "S1", "12"},
         "kmvcal: error: unknown command 'intervals'",
         "kmvcal: did you mean 'interval'?"},
        {{"device", "frobnicate"},
         "kmvcal: error: unknown command 'frobnicate'",
         "kmvcal: the commands of kmvcal device are 'list' and 'interval'"},
        {{"records"},
         "kmvcal: error: kmvcal records needs a command: 'init', 'import' or 'export'",
         "Run 'kmvcal records --help' for more information."},
        {{"sweep", "--chanels", "0-3"},
         "kmvcal: error: unknown option '--chanels'",
         "kmvcal: did you mean '--channels'?"},
        {{"sweep", "--park", "32768"},
         "kmvcal: error: --park: value 32768 not in range -32768 to 32767",
         "Run 'kmvcal sweep --help' for more information."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Said s = said(c.args);
        EXPECT_EQ(s.status, ExitStatus::usage);
        // The first two lines are compared whole, so an extra prefix or a changed order fails. If
        // a line is missing, getline leaves its string empty and the comparison shows that.
        std::istringstream lines(s.err);
        std::string first;
        std::string second;
        std::getline(lines, first);
        std::getline(lines, second);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        EXPECT_EQ(s.out, "");
    }
    const Said version = said({"--version"});
    EXPECT_EQ(version.status, ExitStatus::success);
    EXPECT_EQ(version.out, "kmvcal " + std::string(support::program_version()) + "\n");
}

// Every help of kmvcal, each command's and each action's, fits 80 columns and names each
// option's value in a plain word.
TEST(CommandLineTest, EveryHelpFitsEightyColumnsWithPlainHints) {
    const std::vector<std::vector<std::string>> helps = {
        {"--help"},
        {"sweep", "--help"},
        {"fit", "--help"},
        {"history", "--help"},
        {"records", "--help"},
        {"records", "init", "--help"},
        {"records", "import", "--help"},
        {"records", "export", "--help"},
        {"reference", "--help"},
        {"reference", "add", "--help"},
        {"reference", "list", "--help"},
        {"device", "--help"},
        {"device", "list", "--help"},
        {"device", "interval", "--help"},
        {"restore", "--help"},
    };
    // A new command or action has to be added to the list above by hand; its help is not looked at
    // otherwise.
    for (const std::vector<std::string>& args : helps) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Said help = said(args);
        ASSERT_EQ(help.status, ExitStatus::success);
        EXPECT_THAT(first_line(help.out), StartsWith("Usage: kmvcal "));
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);) {
            // size() counts bytes, which equals columns as long as the help is plain ASCII; an
            // accented letter in UTF-8 would count as two.
            EXPECT_LE(line.size(), 80u) << line;
            if (line.starts_with("  -")) {
                // Cuts off the description: the search starts after the two spaces of indent and
                // stops at the next double space, leaving the option and its hint, such as --sem
                // COUNTS. With no double space the whole line is checked.
                const std::string left = line.substr(0, line.find("  ", 2));
                // These are marks of CLI11's own type hints and lists of choices. The search takes
                // parts of words and minds the case, so a hint named POINTS would fail for the INT
                // inside it, while the option --points passes.
                for (const char* cli11_word : {"FLOAT", "TEXT", "INT", "VALUE", ":", "=", "{"}) {
                    EXPECT_EQ(left.find(cli11_word), std::string::npos) << line;
                }
            }
        }
    }
    const std::string sweep = said({"sweep", "--help"}).out;
    // The space after each hint marks the end of the word, so that a longer hint beginning the
    // same way does not match.
    for (const char* shown : {"  --sem COUNTS ", "  --rate HZ ", "  --points LIST ", "  --out DIR ",
                              "  --decision-rule RULE ", "(default guarded)", "(default 0.1)"}) {
        EXPECT_THAT(sweep, ::testing::HasSubstr(shown));
    }
}

}  // namespace
}  // namespace kmvcal
