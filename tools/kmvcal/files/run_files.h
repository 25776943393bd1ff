// The files of a run: points.csv (the statistics of every point and channel), result.json (the
// settings, the fits and the verdicts) and the history of runs, one JSON line per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tools/kmvcal/files/identity.h"
#include "tools/kmvcal/model/calibration.h"
#include "tools/kmvcal/model/sweep_settings.h"

namespace kmvcal {

/// The settings a run was made with, as result.json keeps them: a sweep's, or the points file a
/// fit read.
struct RunSettings {
    std::optional<std::string> points_file{};  // fit: the points.csv read
    /// sweep: how it went, its channels the ones it chose
    std::optional<SweepSettings> sweep{};
    std::string records{};  // where the run was stored: a file, or a connection without password
    bool allow_unsettled = false;
    std::string out{};  // the run's folder
};

/// The settings as the report lists them: each name of result.json's "settings" with its value,
/// a text as it is and anything else as its JSON.
std::vector<std::pair<std::string, std::string>> settings_facts(const RunSettings& settings);

/// What a run was, beside its points and results.
struct RunInfo {
    std::string program_version;             // kmvcal's version
    std::string run_id;                      // the run's own id: 32 hexadecimal digits
    std::string started;                     // UTC, "2026-12-23T21:55:04.123Z"
    std::string finished;                    // UTC, same form
    std::string source;                      // "sweep", or "fit" of a saved points.csv
    std::optional<std::string> points_file;  // fit: the points.csv read
    std::optional<std::string> region;       // sweep: the shared region's name
    std::optional<std::string> root;         // sweep: the folder of the definition files
    std::optional<double> driver_rate_hz;    // sweep: the driver's update rate measured at start
    std::optional<double> sample_rate_hz;    // sweep: the rate samples were taken at, at most
    RunSettings settings;                    // the options in force
    Identity identity;                       // what was calibrated, by whom, with what
};

/// The header row of points.csv, ending in a newline:
/// point,set_point,channel,count,mean,sd,sem,min,max,settle_s,settled,reference_volts,n_eff,u,
/// tau_s,drifting,reference_resolution
std::string points_csv_header();

/// points.csv: the header row, then one row per entry of `points` in order. Numbers are written
/// with 17 significant digits, so that reading them back gives the same doubles; `settled` and
/// `drifting` are "true" or "false"; `reference_volts` is empty without a reading, `u` and
/// `tau_s` empty when the point has none, `n_eff` empty when it is not above 0 (never stated),
/// `reference_resolution` (the step of the typed reference reading, volts) empty without one.
/// `sem` stays sd / sqrt(count); `u` is the standard uncertainty the fit weighs the point by.
std::string points_csv(std::span<const ChannelPoint> points);

/// The rows of points_csv alone, without the header: what a run appends as it measures.
std::string points_csv_rows(std::span<const ChannelPoint> points);

/// The most rows (one per set point and channel) a points.csv holds: `kmvcal fit` reads no more,
/// and a sweep refuses a run that would write more (set points x channels), so that every
/// points.csv a sweep or a fit writes is read back by fit.
inline constexpr std::size_t MAX_POINT_ROWS = 100'000;

/// The largest points.csv `kmvcal fit` reads: MAX_POINT_ROWS rows of 671 bytes, nearly twice
/// the longest row points_csv writes (about 355 bytes: the counts at 20 digits, every double at
/// its longest of 24 characters, both flags "false").
inline constexpr std::uintmax_t MAX_POINTS_FILE_BYTES = 64u << 20;

/// The rows a sweep writes into points.csv: one per set point written and channel.
/// `written_set_points` counts every write of a set point, run_points(settings).size(), so that
/// an up-and-down sweep counts the set points it measures twice twice.
std::uintmax_t rows_of_run(std::size_t written_set_points, std::size_t channels) noexcept;

/// Reads points.csv as points_csv writes it (LF or CRLF line ends; columns found by the header's
/// names, in any order). The columns after `max` may be missing, as in a file of an older
/// kmvcal or one written by hand: `settle_s` is 0 then, `settled` true, `reference_volts`, `u`
/// `tau_s` and `reference_resolution` empty, `drifting` false, and `n_eff` the count (white
/// noise; the fit weighs the point by `sem` without `u`), as it is for an empty `n_eff`. Fails
/// with the line number and the reason for a row that does not parse, and for a row that is not
/// a measured point: a count of 0, a negative sd or sem, an `n_eff` not above 0 or above the
/// count, a `u` or a `reference_resolution` not above 0, a point drifting that settled, a number
/// that is not finite. Fails for a file without rows and at the
/// first row past `max_rows`, having kept no more than that many. Any text of the file an error
/// shows is escaped (base::utf8::shown).
quimbrel::Result<std::vector<ChannelPoint>> parse_points_csv(std::string_view text,
                                                             std::size_t max_rows = MAX_POINT_ROWS);

/// result.json, indented by two and ending in a newline: {"kmvcal": version, "run_id", "source",
/// "points_file"?, "started", "finished", "region"?, "root"?, "driver_rate_hz"?, "sample_rate_hz"?,
/// "settings", "tolerances", "identity", "decision_rule" ("guarded" or "simple"), "verdict" (the
/// worst channel's: "pass", "conditional_pass", "conditional_fail" or "fail"; "fail" without
/// channels), "pass", "channels": [ per channel: channel, pass, verdict, failure? (why a fit of
/// it could not be made; the loopback's numbers are null without its line), gain, gain_se,
/// gain_error_ppm, offset, offset_se, offset_mv, nonlinearity, noise, residual_sd, reduced_chi2,
/// scatter (the Birge ratio gain_se and offset_se are scaled by, null when none), unsettled,
/// drifting (of them, the points that drifted), gain_ok, offset_ok, linear_ok, settled_ok,
/// hysteresis ({set_point, counts, u}, null without a set point measured twice), hysteresis_ok,
/// hysteresis_decision (a decision, null without a hysteresis), "points": [set_point, mean, sem,
/// residual, settled, n_eff, u (null when none), tau_s (null when none), drifting],
/// "output"/"input" fits when present (gain, gain_se, offset, offset_se, gain_error_ppm,
/// nonlinearity, scatter), "judgements": [ per line: kind ("loopback", "output", "input"),
/// verdict, gain_error, offset and nonlinearity (budgets), decisions {gain_error, offset,
/// nonlinearity}, points: [point, set_point, nominal, reading, error, budget, decision] ] ]}.
/// A budget is {quantity, unit, components: [name, value, unit, distribution ("normal",
/// "rectangular", "monte_carlo"), divisor, sensitivity, contribution, dof], combined, dof, k,
/// expanded}, a dof of null infinite; a decision is {value, expanded, limit, verdict, tur (null
/// when U is 0), margin_percent}. "settings" holds "points_file" (fit) or the sweep's "points",
/// "channels", "samples" or "sem", "min_samples" and "max_samples", "rate_hz"?, "updown",
/// "settle_timeout_s", "reference", "park"?; then "records", "allow_unsettled" and "out".
/// "tolerances" holds max_gain_error_ppm, max_offset_counts, max_nonlinearity_counts,
/// max_hysteresis_counts, allow_unsettled, decision_rule. "identity" holds every member of
/// Identity, null where it is not known: device_model, firmware, device_serial, operator,
/// customer, lab ({name, address, accreditation}), reference ({file, make, model, serial,
/// certificate, calibrated_on, due_on, accuracy: {form, k (null for a data sheet), ranges:
/// [range_volts, percent_of_reading, percent_of_range, volts, resolution_volts]}}), environment
/// ({temperature_c, humidity_percent}), certificate, sequence, as_found and recalculated_from
/// ({folder, run_id, certificate, device_serial, started, finished, decision_rule, verdict,
/// channels: [channel, verdict, gain_error_ppm, gain_error_u_ppm, offset_counts, offset_u_counts,
/// nonlinearity_counts, nonlinearity_u_counts]}), as_left_limit_factor. Doubles keep all their
/// digits (the shortest text that reads back the same).
std::string result_json(const RunInfo& info, std::span<const ChannelPoint> points,
                        std::span<const ChannelResult> results, const Tolerances& tolerances);

/// One line of the history file (a compact JSON object and a newline): the run's time stamps,
/// source, output folder, pass, "device" ({model, firmware, serial}), "certificate", "sequence",
/// "operator", "reference" ({serial, certificate, due_on}), "decision_rule" (`decision_rule`'s
/// name), "verdict" (the worst channel's, "fail" without channels), "as_found" (its
/// certificate), "recalculated_from" (its folder), each null when not known; and per channel
/// whose loopback line was fitted gain, offset, their errors, nonlinearity, noise, scatter and
/// hysteresis ({set_point, counts, u}) when the channel has them, pass, verdict, and with
/// judgements the loopback line's expanded uncertainties gain_error_U_ppm, offset_U and
/// nonlinearity_U. parse_history reads lines with and without the optional members alike.
std::string history_line(const RunInfo& info, std::string_view folder,
                         std::span<const ChannelResult> results,
                         std::optional<DecisionRule> decision_rule = std::nullopt);

/// One run as the history file keeps it.
struct HistoryRun {
    std::string finished;
    std::string source;
    std::string folder;
    bool pass = false;
    /// The device and certificate, in lines of a kmvcal with certificates; empty before.
    std::optional<std::string> device_serial{};
    std::optional<std::string> certificate{};
    std::optional<std::uint32_t> sequence{};
    struct Channel {
        std::size_t channel = 0;
        double gain = 0.0;
        double offset = 0.0;
        double gain_error_ppm = 0.0;
        double nonlinearity = 0.0;
        double noise = 0.0;
        bool pass = false;
    };
    std::vector<Channel> channels;
};

/// Reads a history file: one run per non-empty line. A line that is not a run (cut short by a
/// crash, written by hand) is skipped and counted in `skipped`.
struct History {
    std::vector<HistoryRun> runs;
    std::size_t skipped = 0;
};
History parse_history(std::string_view text);

/// `kmvcal history`: one line per run and channel (time, channel, gain error ppm, offset counts,
/// nonlinearity, noise, PASS/FAIL, folder), then per channel the drift between the first and
/// the last run that carry it (gain error in ppm, offset in counts) and from the last run but
/// one to the last. Aligned columns; a note when no run is recorded. The texts of the history
/// file (times, folders) are shown escaped (base::utf8::shown): a line written by hand or by
/// another program never reaches the terminal as escape sequences.
std::string history_text(const History& history);

}  // namespace kmvcal
