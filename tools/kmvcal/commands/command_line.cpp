#include "tools/kmvcal/commands/command_line.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/utf8.h"
#include "support/cli/command_line.h"
#include "support/cli/options.h"
#include "tools/kmvcal/commands/records_access.h"
#include "tools/kmvcal/files/run_files.h"
#include "ulvlibsh/value.h"

namespace kmvcal {
namespace {

using quimbrel::Error;

constexpr const char* DESCRIPTION =
    "kmvcal: the calibration sweep. Steps the analog outputs through set points, waits until the "
    "inputs settle, fits gain and offset per channel, writes a report and a certificate, and "
    "keeps the records of runs, devices and reference instruments.";

/// The command line as typed: each option's value as CLI11 read it, before the values are
/// checked together and become a command's settings.
struct Typed {
    TablePlace table;  // --root, --region
    // sweep
    std::string points;  // --points, as typed
    std::optional<int> from, to, steps;
    bool updown = false;
    std::string channels;  // --channels, as typed
    std::optional<std::uint64_t> samples;
    double sem = SweepSettings{}.sem_target;
    std::uint64_t min_samples = SweepSettings{}.min_samples;
    std::uint64_t max_samples = SweepSettings{}.max_samples;
    std::optional<double> rate_hz;
    std::optional<double> settle_timeout_s;
    bool reference = false;
    std::optional<int> park;
    // sweep and fit
    Tolerances tolerances;
    std::string out;  // empty: a new folder named after the time
    bool force = false;
    // every command with records: --records, else KMVCAL_RECORDS, else the bench's default
    std::string records;
    // sweep and history: a history file instead of the records (deprecated where there are)
    std::string history;
    // history
    std::optional<std::string> device;
    std::optional<std::size_t> channel;
    std::string since;
    bool json = false;
    // records, reference, device
    std::vector<std::string> import_paths;
    bool export_json = false;
    bool export_csv = false;
    std::optional<std::string> export_out;
    std::string reference_file;
    std::string serial;
    int months = DEFAULT_INTERVAL_MONTHS;
    // fit
    std::string points_file;
    // sweep and fit: what the certificate names
    CertificateRequest certificate;
    std::string decision_rule = "guarded";
};

/// The subcommands, to tell which one was given.
struct Subcommands {
    CLI::App* sweep = nullptr;
    CLI::App* fit = nullptr;
    CLI::App* history = nullptr;
    CLI::App* records_init = nullptr;
    CLI::App* records_import = nullptr;
    CLI::App* records_export = nullptr;
    CLI::App* reference_add = nullptr;
    CLI::App* reference_list = nullptr;
    CLI::App* device_list = nullptr;
    CLI::App* device_interval = nullptr;
    CLI::App* restore = nullptr;
};

std::optional<long long> whole_number(std::string_view text) {
    const auto value = ulvlibsh::parse_integer(base::utf8::trim_blanks(text),
                                               std::numeric_limits<long long>::min() + 1,
                                               std::numeric_limits<long long>::max());
    if (!value) {
        return std::nullopt;
    }
    return *value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

// A finite number within [lo, hi].
CLI::Validator number_within(double lo, double hi, std::string name) {
    return support::finite_number({.lo = lo, .hi = hi},
                                  fmt::format("must be a number from {} to {}", lo, hi),
                                  std::move(name));
}

/// The subcommand of the command `name`, with its line of help from the table of commands.
CLI::App* add_command(CLI::App& app, std::string_view name) {
    const Command* command = find_command(name);
    return app.add_subcommand(std::string(command->name), std::string(command->summary));
}

// The tolerances, which sweep and fit both take.
void add_tolerances(CLI::App& cmd, Typed& typed) {
    cmd.add_option("--max-gain-error", typed.tolerances.max_gain_error_ppm,
                   "Largest |gain - 1| that passes, in ppm")
        ->check(number_within(0, 1e6, "PPM"))
        ->capture_default_str();
    cmd.add_option("--max-offset", typed.tolerances.max_offset_counts,
                   "Largest |offset| that passes, in counts")
        ->check(number_within(0, 65536, "COUNTS"))
        ->capture_default_str();
    cmd.add_option("--max-nonlinearity", typed.tolerances.max_nonlinearity_counts,
                   "Largest |residual| of the line that passes, in counts")
        ->check(number_within(0, 65536, "COUNTS"))
        ->capture_default_str();
    cmd.add_option("--max-hysteresis", typed.tolerances.max_hysteresis_counts,
                   "Largest |later - earlier| of the means of a set point measured twice (as "
                   "--updown does) that passes, in counts")
        ->check(number_within(0, 65536, "COUNTS"))
        ->capture_default_str();
    cmd.add_flag("--allow-unsettled", typed.tolerances.allow_unsettled,
                 "A point that did not settle does not fail its channel");
}

/// A text a certificate shows: not empty, valid UTF-8 of at most 200 bytes, no control
/// character.
CLI::Validator certificate_text(std::string name) {
    return {[](std::string& text) -> std::string {
                if (text.empty() || text.size() > 200) {
                    return "must be 1 to 200 bytes";
                }
                if (!base::utf8::is_valid(text)) {
                    return "must be valid UTF-8";
                }
                for (const char c : text) {
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                        return "must not hold a control character";
                    }
                }
                return "";
            },
            std::move(name)};
}

// The decision rule and what the certificate names, which sweep and fit both take.
void add_certificate(CLI::App& cmd, Typed& typed) {
    cmd.add_option("--decision-rule", typed.decision_rule,
                   "How a verdict is decided: guarded (PASS only when the error and its "
                   "expanded uncertainty U lie within the tolerance, FAIL when wholly outside, "
                   "CONDITIONAL PASS or CONDITIONAL FAIL between) or simple (the error alone "
                   "against the tolerance)")
        ->check(CLI::IsMember({"guarded", "simple"}))
        ->capture_default_str()
        ->option_text("RULE");
    cmd.add_option("--device-serial", typed.certificate.device_serial,
                   "The serial number of the device under test (the certificate's number is "
                   "made from it and a per-device sequence)")
        ->check(certificate_text("SERIAL"));
    cmd.add_option("--operator", typed.certificate.operator_name,
                   "Who measured (default: MEMSH_BenchOperator, when the table has it)")
        ->check(certificate_text("NAME"));
    cmd.add_option("--customer", typed.certificate.customer, "The customer the device belongs to")
        ->check(certificate_text("NAME"));
    cmd.add_option("--certificate", typed.certificate.certificate,
                   "The certificate's number (default: DEVICE-SERIAL-NNNN, the device's next)")
        ->check(certificate_text("NUMBER"));
    cmd.add_option("--lab", typed.certificate.lab_file,
                   "JSON file of the issuing lab: name, address, accreditation")
        ->check(certificate_text("FILE"));
    cmd.add_option("--temperature", typed.certificate.temperature_c,
                   "The ambient temperature during the measurement, in degrees Celsius")
        ->check(number_within(-60, 100, "CELSIUS"));
    cmd.add_option("--humidity", typed.certificate.humidity_percent,
                   "The relative humidity during the measurement, in %")
        ->check(number_within(0, 100, "PERCENT"));
}

void add_output(CLI::App& cmd, Typed& typed, std::string_view default_name) {
    cmd.add_option("--out", typed.out,
                   fmt::format("Folder for the run's files (default: a new {}-DATE-TIME here)",
                               default_name))
        ->check(support::output_name("DIR"));
    cmd.add_flag("--force", typed.force, "Write into an --out folder that already holds files");
}

// The set points and the channels of a sweep.
void add_sweep_plan(CLI::App& sweep, Typed& typed) {
    sweep
        .add_option("--points", typed.points,
                    "Set points in raw counts, comma-separated (default -8191,-4096,0,4096,8191)")
        ->option_text("LIST");
    CLI::Option* from =
        sweep.add_option("--from", typed.from, "First set point of an even spacing, counts")
            ->check(CLI::Range(-32768, 32767))
            ->option_text("COUNTS");
    CLI::Option* to =
        sweep.add_option("--to", typed.to, "Last set point of an even spacing, counts")
            ->check(CLI::Range(-32768, 32767))
            ->option_text("COUNTS");
    CLI::Option* steps =
        sweep.add_option("--steps", typed.steps, "Number of evenly spaced set points")
            ->check(CLI::Range(2, 1000))
            ->option_text("N");
    from->needs(to, steps);
    to->needs(from, steps);
    steps->needs(from, to);
    sweep.get_option("--points")->excludes(from)->excludes(to)->excludes(steps);
    sweep.add_flag("--updown", typed.updown,
                   "Run the set points up and then down again, in reverse order without repeating "
                   "the last, and judge each channel's hysteresis");
    sweep
        .add_option("--channels", typed.channels,
                    "Channels, e.g. 0-7 or 0,2,4-5: AO i is written and AI i read (default: "
                    "the first 8 pairs the table holds)")
        ->option_text("LIST");
}

// When a point of a sweep has samples enough, and how fast they are taken.
void add_sampling(CLI::App& sweep, Typed& typed) {
    CLI::Option* sem = sweep
                           .add_option("--sem", typed.sem,
                                       "Collect at each point until every channel's type A "
                                       "standard uncertainty of the mean, sd / sqrt(n_eff) "
                                       "(n_eff: the effective independent samples under "
                                       "correlated noise), is at most this, in counts")
                           ->check(number_within(1e-6, 1e6, "COUNTS"))
                           ->capture_default_str();
    sweep.add_option("--samples", typed.samples, "A fixed number of samples per point instead")
        ->check(CLI::Range(std::uint64_t{2}, std::uint64_t{10'000'000}))
        ->excludes(sem)
        ->option_text("N");
    sweep.add_option("--min-samples", typed.min_samples, "Fewest samples per point with --sem")
        ->check(CLI::Range(std::uint64_t{2}, std::uint64_t{10'000'000}))
        ->capture_default_str()
        ->option_text("N");
    sweep.add_option("--max-samples", typed.max_samples, "Most samples per point with --sem")
        ->check(CLI::Range(std::uint64_t{2}, std::uint64_t{10'000'000}))
        ->capture_default_str()
        ->option_text("N");
    sweep
        .add_option("--rate", typed.rate_hz,
                    "Most samples per second (default: every update of the driver, whose rate "
                    "is measured at the start)")
        ->check(number_within(0.01, 100'000, "HZ"));
}

// Settling, reference readings and the outputs' end.
void add_settling_and_end(CLI::App& sweep, Typed& typed) {
    sweep
        .add_option("--settle-timeout", typed.settle_timeout_s,
                    "After this long unsettled, a point is marked \"not settled\" and collected "
                    "anyway, in seconds (default 30)")
        ->check(number_within(0.01, 3600, "SECONDS"));
    CLI::Option* reference =
        sweep.add_flag("--reference", typed.reference,
                       "Ask at each point for a reference instrument's reading of every channel, "
                       "and fit the output's and the input's errors apart (needs "
                       "--reference-file)");
    CLI::Option* reference_file =
        sweep
            .add_option("--reference-file", typed.certificate.reference_file,
                        "JSON file of the reference instrument: make, model, serial, "
                        "certificate, calibrated_on, due_on and its accuracy (a reference past "
                        "its due date is refused)")
            ->check(certificate_text("FILE"));
    CLI::Option* reference_id =
        sweep
            .add_option("--reference-id", typed.certificate.reference_id,
                        "The serial of a reference instrument in the register (kmvcal reference "
                        "add), instead of --reference-file; refused past its due date as well")
            ->check(certificate_text("SERIAL"));
    reference_file->needs(reference);
    reference_id->needs(reference)->excludes(reference_file);
    sweep
        .add_option("--park", typed.park,
                    "Leave the outputs at this raw count at the end, instead of giving them "
                    "their values back")
        ->check(CLI::Range(-32768, 32767))
        ->option_text("COUNTS");
}

/// --history FILE: a history file as the records (the Windows build's, deprecated elsewhere).
void add_history_file(CLI::App& cmd, Typed& typed, std::string_view what) {
    cmd.add_option("--history", typed.history,
                   fmt::format("History file {} instead of the records{}", what,
                               has_records_databases()
                                   ? " (deprecated: kmvcal records import FILE moves it in)"
                                   : " (default ROOT/log/kmvcal-history.jsonl)"))
        ->check(support::output_name("FILE"));
}

// The query of kmvcal history.
void add_history_query(CLI::App& history, Typed& typed) {
    history.add_option("--device", typed.device, "Only the runs of the device of this serial")
        ->check(certificate_text("SERIAL"));
    history.add_option("--channel", typed.channel, "Only this channel of the runs that have it")
        ->check(CLI::Range(std::size_t{0}, std::size_t{9999}))
        ->option_text("N");
    history
        .add_option("--since", typed.since,
                    "Only the runs started since this local date (2026-12-01) or UTC time "
                    "(2026-12-01T08:00:00Z)")
        ->option_text("DATE");
    history.add_flag("--json", typed.json, "The runs as JSON, every member of each");
}

// kmvcal records, reference and device, each with its actions.
void add_records_commands(CLI::App& app, Typed& typed, Subcommands& subcommands) {
    CLI::App* records = add_command(app, "records");
    records->require_subcommand(1);
    subcommands.records_init = records->add_subcommand(
        "init",
        "Makes the records' schema, or migrates an older one (the rights to change the "
        "schema are needed once)");
    subcommands.records_import = records->add_subcommand(
        "import",
        "Adds the runs of history files and run folders; a run already there is "
        "not added again");
    subcommands.records_import
        ->add_option("PATH", typed.import_paths,
                     "A history file, a run's folder, or a folder of run folders")
        ->required();
    CLI::App* export_ = records->add_subcommand(
        "export",
        "Writes every run, device and reference instrument as JSON, or the runs' "
        "channels as CSV");
    subcommands.records_export = export_;
    CLI::Option* as_json = export_->add_flag("--json", typed.export_json, "As JSON");
    CLI::Option* as_csv = export_->add_flag("--csv", typed.export_csv,
                                            "As CSV, a row per run "
                                            "and channel");
    as_json->excludes(as_csv);
    export_->require_option(1, 2);
    export_->add_option("--out", typed.export_out, "The file to write (default: standard output)")
        ->check(support::output_name("FILE"));

    CLI::App* reference = add_command(app, "reference");
    reference->require_subcommand(1);
    subcommands.reference_add = reference->add_subcommand(
        "add", "Adds a reference file's instrument (or its new calibration) to the register");
    subcommands.reference_add
        ->add_option("FILE", typed.reference_file, "The reference file, as --reference-file takes")
        ->required()
        ->check(certificate_text("FILE"));
    subcommands.reference_list = reference->add_subcommand(
        "list", "The register: each instrument's latest calibration and when it is due");

    CLI::App* device = add_command(app, "device");
    device->require_subcommand(1);
    subcommands.device_list = device->add_subcommand(
        "list", "Each device: its interval, last calibration and next due date");
    subcommands.device_interval =
        device->add_subcommand("interval", "Sets a device's calibration interval");
    subcommands.device_interval->add_option("SERIAL", typed.serial, "The device's serial")
        ->required()
        ->check(certificate_text("SERIAL"));
    subcommands.device_interval
        ->add_option("MONTHS", typed.months, "The interval in months (1 to 120)")
        ->required()
        ->check(CLI::Range(1, 120))
        ->option_text("MONTHS");
}

/// Adds the global options and the subcommands with their options to `app`.
Subcommands add_options(CLI::App& app, Typed& typed) {
    app.require_subcommand(1);
    app.fallthrough();
    support::add_table_options(app, typed.table.root, typed.table.region);
    app.add_option("--records", typed.records,
                   has_records_databases()
                       ? "Where the records are: a SQLite file (default ROOT/log/kmvcal.sqlite), "
                         "or a PostgreSQL database, postgresql://USER@HOST/DB (default: "
                         "KMVCAL_RECORDS; give a password there or in PGPASSFILE, not here)"
                       : "Where the records are (this build keeps the history file alone)")
        ->check(support::output_name("PLACE"));

    Subcommands subcommands;
    CLI::App* sweep = add_command(app, "sweep");
    subcommands.sweep = sweep;
    add_sweep_plan(*sweep, typed);
    add_sampling(*sweep, typed);
    add_settling_and_end(*sweep, typed);
    add_tolerances(*sweep, typed);
    add_certificate(*sweep, typed);
    CLI::Option* as_left =
        sweep
            ->add_option("--as-left-of", typed.certificate.as_left_of,
                         "Record this run as the as-left run of the as-found run in this folder "
                         "(the same device: needs --device-serial); the certificate shows both")
            ->check(certificate_text("DIR"));
    CLI::Option* factor =
        sweep
            ->add_option("--as-left-limit-factor", typed.certificate.as_left_limit_factor,
                         "Tighten the tolerances of an as-left run by this factor (0.8: 80 % of "
                         "each)")
            ->check(number_within(0.01, 1, "FACTOR"));
    factor->needs(as_left);
    add_output(*sweep, typed, "kmvcal");
    add_history_file(*sweep, typed, "to append the run to");

    CLI::App* fit = add_command(app, "fit");
    subcommands.fit = fit;
    fit->add_option("FILE", typed.points_file, "points.csv of an earlier run")->required();
    add_tolerances(*fit, typed);
    add_certificate(*fit, typed);
    fit->add_option("--reference-file", typed.certificate.reference_file,
                    "JSON file of the reference instrument the points' reference readings were "
                    "taken with (default: the one the run's result.json names)")
        ->check(certificate_text("FILE"));
    add_output(*fit, typed, "kmvcal-fit");

    CLI::App* history = add_command(app, "history");
    subcommands.history = history;
    add_history_query(*history, typed);
    add_history_file(*history, typed, "to read");

    add_records_commands(app, typed, subcommands);
    subcommands.restore = add_command(app, "restore");
    return subcommands;
}

/// --out, or a new folder here named after `stem` and the time.
OutputFolder output_folder(const Typed& typed, std::string_view stem) {
    if (!typed.out.empty()) {
        return {typed.out, typed.force};
    }
    return {fmt::format("{}-{:%Y%m%d-%H%M%S}", stem,
                        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
            typed.force};
}

/// `path` made absolute, so that the records and the files that name them lead there from
/// anywhere.
std::string absolute(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path made = std::filesystem::absolute(path, ec);
    return ec ? path : made.lexically_normal().string();
}

/// The records of the command: --history, --records, KMVCAL_RECORDS or the bench's default;
/// throws CLI::ValidationError for a place that is not one.
RecordsChoice records_choice(const Typed& typed) {
    RecordsChoice choice;
    if (!typed.history.empty() && !typed.records.empty()) {
        throw CLI::ValidationError("--history",
                                   "names the records itself: give --records or --history");
    }
    if (!typed.history.empty()) {
        choice.place = {.engine = RecordsPlace::Engine::history_file,
                        .target = absolute(typed.history)};
        if (has_records_databases()) {
            choice.warnings.emplace_back(
                "warning: --history is deprecated and goes in a later release: the runs belong "
                "in the records (--records, default ROOT/log/kmvcal.sqlite); kmvcal records "
                "import FILE moves a history file in");
        }
        return choice;
    }
    std::string text = typed.records;
    if (text.empty()) {
        if (const char* env = std::getenv("KMVCAL_RECORDS"); env != nullptr) {
            text = env;
        }
    } else if (holds_password(text)) {
        choice.warnings.emplace_back(
            "warning: --records holds a password, which other users of this machine can read "
            "in its list of processes: give the connection string in KMVCAL_RECORDS, or the "
            "password in PGPASSFILE (~/.pgpass)");
    }
    if (text.empty()) {
        choice.place = default_records_place(typed.table.root);
    } else {
        auto place = records_place(text);
        if (!place) {
            throw CLI::ValidationError("--records", place.error().text());
        }
        choice.place = std::move(*place);
    }
    if (choice.place.engine != RecordsPlace::Engine::postgresql) {
        choice.place.target = absolute(choice.place.target);
    }
    return choice;
}

std::chrono::nanoseconds nanoseconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
}

/// The set points and the channels of a sweep; throws CLI::ValidationError for a bad list.
void plan_of(const Typed& typed, SweepSettings& s) {
    if (!typed.points.empty()) {
        auto points = parse_points(typed.points);
        if (!points) {
            throw CLI::ValidationError("--points", points.error().text());
        }
        s.points = std::move(*points);
    } else if (typed.from) {
        auto points = spaced_points(*typed.from, *typed.to, *typed.steps);
        if (!points) {
            throw CLI::ValidationError("--from", points.error().text());
        }
        s.points = std::move(*points);
    }
    if (!typed.channels.empty()) {
        auto channels = parse_channels(typed.channels);
        if (!channels) {
            throw CLI::ValidationError("--channels", channels.error().text());
        }
        s.channels = std::move(*channels);
    }
}

/// The most channels a sweep takes when --channels is not given: the first pairs of the table,
/// up to this many.
constexpr std::size_t DEFAULT_CHANNELS = 8;

/// Refuses a sweep that would write more rows into points.csv than `kmvcal fit` reads back:
/// one per set point written (up and down, with --updown) and channel. Without --channels only
/// a long --points list gets there (--steps goes to 1000).
void check_run_size(const SweepSettings& s) {
    const std::size_t channels = s.channels.empty() ? DEFAULT_CHANNELS : s.channels.size();
    const std::size_t written = run_points(s).size();
    const std::uintmax_t rows = rows_of_run(written, channels);
    if (rows > MAX_POINT_ROWS) {
        throw CLI::ValidationError(
            s.channels.empty() ? "--points" : "--channels",
            fmt::format("{} set points{} on {} channels{} make {} rows of points, more than the {} "
                        "a run may have (the most kmvcal fit reads back)",
                        s.points.size(),
                        s.updown ? fmt::format(" up and down ({} written)", written) : "", channels,
                        s.channels.empty() ? " (the most taken without --channels)" : "", rows,
                        MAX_POINT_ROWS));
    }
}

/// The tolerances as given, with the decision rule, tightened by an as-left factor.
Tolerances tolerances_of(const Typed& typed) {
    Tolerances t = typed.tolerances;
    t.decision_rule =
        typed.decision_rule == "simple" ? DecisionRule::simple : DecisionRule::guarded;
    if (const std::optional<double> f = typed.certificate.as_left_limit_factor) {
        t.max_gain_error_ppm *= *f;
        t.max_offset_counts *= *f;
        t.max_nonlinearity_counts *= *f;
        t.max_hysteresis_counts *= *f;
    }
    return t;
}

/// The settings of a sweep; throws CLI::ValidationError for options that do not go together.
SweepRequest sweep_request(const Typed& typed) {
    SweepRequest request;
    request.table = typed.table;
    request.tolerances = tolerances_of(typed);
    request.certificate = typed.certificate;
    if (typed.certificate.as_left_of && !typed.certificate.device_serial) {
        throw CLI::ValidationError("--as-left-of",
                                   "needs --device-serial: an as-left run is of the same device "
                                   "as its as-found run");
    }
    request.out = output_folder(typed, "kmvcal");
    request.records = records_choice(typed);
    if (typed.reference && !typed.certificate.reference_file && !typed.certificate.reference_id) {
        throw CLI::ValidationError("--reference",
                                   "needs the reference instrument: --reference-file FILE or "
                                   "--reference-id SERIAL");
    }
    SweepSettings& s = request.sweep;
    plan_of(typed, s);
    s.updown = typed.updown;
    check_run_size(s);
    if (typed.min_samples > typed.max_samples) {
        throw CLI::ValidationError("--min-samples", "must not exceed --max-samples");
    }
    s.samples = typed.samples;
    s.sem_target = typed.sem;
    s.min_samples = typed.min_samples;
    s.max_samples = typed.max_samples;
    s.rate_hz = typed.rate_hz;
    if (typed.settle_timeout_s) {
        s.settle_timeout = nanoseconds(*typed.settle_timeout_s);
    }
    s.reference = typed.reference;
    if (typed.park) {
        s.park = static_cast<std::int16_t>(*typed.park);
    }
    return request;
}

/// The query of kmvcal history; throws CLI::ValidationError for a --since that is not a time.
HistoryRequest history_request(const Typed& typed) {
    HistoryRequest request{.records = records_choice(typed),
                           .device_serial = typed.device,
                           .channel = typed.channel,
                           .json = typed.json};
    if (!typed.since.empty()) {
        auto since = since_stamp(typed.since);
        if (!since) {
            throw CLI::ValidationError("--since", since.error().text());
        }
        request.since = std::move(*since);
    }
    return request;
}

/// kmvcal records' request, when one of its actions was given.
std::optional<RecordsRequest> records_request(const Subcommands& subcommands, const Typed& typed) {
    RecordsRequest request;
    if (subcommands.records_init->parsed()) {
        request.action = RecordsRequest::Action::init;
    } else if (subcommands.records_import->parsed()) {
        request.action = RecordsRequest::Action::import;
        request.paths = typed.import_paths;
    } else if (subcommands.records_export->parsed()) {
        request.action = typed.export_csv ? RecordsRequest::Action::export_csv
                                          : RecordsRequest::Action::export_json;
        request.out = typed.export_out;
    } else {
        return std::nullopt;
    }
    request.records = records_choice(typed);
    return request;
}

/// The command given and its request.
Invocation invocation_of(const Subcommands& subcommands, const Typed& typed) {
    if (subcommands.sweep->parsed()) {
        return {find_command("sweep"), sweep_request(typed)};
    }
    if (subcommands.fit->parsed()) {
        return {find_command("fit"), FitRequest{typed.points_file, tolerances_of(typed),
                                                output_folder(typed, "kmvcal-fit"),
                                                records_choice(typed), typed.certificate}};
    }
    if (subcommands.restore->parsed()) {
        return {find_command("restore"), RestoreRequest{typed.table}};
    }
    if (subcommands.history->parsed()) {
        return {find_command("history"), history_request(typed)};
    }
    if (auto records = records_request(subcommands, typed)) {
        return {find_command("records"), std::move(*records)};
    }
    if (subcommands.reference_add->parsed() || subcommands.reference_list->parsed()) {
        return {find_command("reference"),
                ReferenceRequest{.records = records_choice(typed),
                                 .action = subcommands.reference_add->parsed()
                                               ? ReferenceRequest::Action::add
                                               : ReferenceRequest::Action::list,
                                 .file = typed.reference_file}};
    }
    return {find_command("device"), DeviceRequest{.records = records_choice(typed),
                                                  .action = subcommands.device_interval->parsed()
                                                                ? DeviceRequest::Action::interval
                                                                : DeviceRequest::Action::list,
                                                  .serial = typed.serial,
                                                  .months = typed.months}};
}

}  // namespace

std::expected<Invocation, support::ExitStatus> parse_command_line(int argc,
                                                                  const char* const* argv) {
    return parse_command_line(argc, argv, std::cout, std::cerr);
}

std::expected<Invocation, support::ExitStatus> parse_command_line(int argc, const char* const* argv,
                                                                  std::ostream& out,
                                                                  std::ostream& err) {
    CLI::App app{DESCRIPTION};
    support::prepare_command_line(app, "kmvcal", support::help_width(out));
    Typed typed;
    const Subcommands subcommands = add_options(app, typed);
    std::optional<Invocation> invocation;
    if (const std::optional<support::ExitStatus> ended = support::parse_command_line(
            app, argc, argv, out, err, [&] { invocation = invocation_of(subcommands, typed); })) {
        return std::unexpected(*ended);
    }
    return std::move(*invocation);
}

quimbrel::Result<std::vector<std::int16_t>> parse_points(std::string_view text) {
    std::vector<std::int16_t> points;
    for (const std::string_view part : split(text, ',')) {
        const std::string_view number = base::utf8::trim_blanks(part);
        const auto value = ulvlibsh::parse_raw_count(number);
        if (!value && value.error() == ulvlibsh::LibShIntegerError::out_of_range) {
            return std::unexpected(
                Error(fmt::format("{} is outside -32768 to 32767", base::utf8::shown(number))));
        }
        if (!value) {
            return std::unexpected(Error(
                fmt::format("\"{}\" is not a whole number of counts", base::utf8::shown(number))));
        }
        points.push_back(*value);
    }
    if (std::set<std::int16_t>(points.begin(), points.end()).size() < 2) {
        return std::unexpected(Error("needs at least two different set points"));
    }
    return points;
}

quimbrel::Result<std::vector<std::int16_t>> spaced_points(int from, int to, int steps) {
    if (steps < 2) {
        return std::unexpected(Error("needs at least two steps"));
    }
    if (from == to) {
        return std::unexpected(Error("--from and --to must differ"));
    }
    std::vector<std::int16_t> points;
    for (int k = 0; k < steps; ++k) {
        const double x = from + (static_cast<double>(to) - from) * k / (steps - 1);
        points.push_back(static_cast<std::int16_t>(std::lround(x)));
    }
    return points;
}

quimbrel::Result<std::vector<std::size_t>> parse_channels(std::string_view text) {
    constexpr long long MAX_CHANNEL = 9999;
    std::set<std::size_t> channels;
    for (const std::string_view part : split(text, ',')) {
        const std::size_t dash = part.find('-', base::utf8::trim_blanks(part).empty() ? 0 : 1);
        const std::optional<long long> lo = whole_number(part.substr(0, dash));
        const std::optional<long long> hi =
            dash == std::string_view::npos ? lo : whole_number(part.substr(dash + 1));
        if (!lo || !hi || *lo < 0 || *hi < *lo || *hi > MAX_CHANNEL) {
            return std::unexpected(
                Error(fmt::format("\"{}\" is not a channel or a range of channels such as 0-7",
                                  base::utf8::shown(base::utf8::trim_blanks(part)))));
        }
        for (long long c = *lo; c <= *hi; ++c) {
            channels.insert(static_cast<std::size_t>(c));
        }
    }
    return std::vector<std::size_t>(channels.begin(), channels.end());
}

}  // namespace kmvcal
