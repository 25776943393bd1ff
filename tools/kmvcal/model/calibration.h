// What a calibration run measures and concludes: the statistics of every input at every set
// point, and per channel the fitted line, its errors and the verdict against the tolerances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/kmvcal/model/budget.h"
#include "tools/kmvcal/model/decision.h"
#include "tools/kmvcal/model/fit.h"
#include "tools/kmvcal/model/reference_accuracy.h"
#include "ulvlibsh/device.h"

namespace kmvcal {

/// The statistics of one analog input over the samples collected at one set point. Analog input
/// i is compared with analog output i, which carried `set_point`.
struct ChannelPoint {
    std::size_t point = 0;       // the set point's place in the run, from 0
    std::int16_t set_point = 0;  // the raw count written to analog output `channel`
    std::size_t channel = 0;     // the channel's index, AI and AO alike
    std::uint64_t count = 0;     // samples kept (each a new driver update)
    double mean = 0.0;           // counts
    double sd = 0.0;             // sample standard deviation (n - 1), counts; 0 for one sample
    double sem = 0.0;            // standard error of the mean, sd / sqrt(count); 0 when unknown
    double min = 0.0;            // counts
    double max = 0.0;            // counts
    double settle_s = 0.0;       // from the write of the set point to the start of collecting
    bool settled = true;         // false: the settle timeout passed first
    std::optional<double> reference_volts{};  // the reference instrument's reading, when asked
    /// The effective number of independent samples among `count` (see effective_samples);
    /// `count` for white noise and for a points file that does not carry it.
    double n_eff = 0.0;
    /// The point's standard uncertainty, counts: type A, sd / sqrt(n_eff), and the reading's
    /// resolution when the spread is below a count (see point_uncertainty). What the fit
    /// weighs the point by; empty for a points file that does not carry it (the fit takes
    /// `sem` then).
    std::optional<double> u{};
    /// The time constant of the first-order approach the settle rule measured, s (an upper
    /// bound); empty when no approach was seen.
    std::optional<double> tau_s{};
    /// Not settled because the level kept moving without decaying (a drift), not only slowly.
    bool drifting = false;
    /// The step of the last digit of the typed reference reading, volts ("1.2345" -> 0.0001);
    /// empty without a reading or in a points file that does not carry it.
    std::optional<double> reference_resolution_volts{};
};

/// Where the fit of a channel takes a point's standard uncertainty: `u` when the point carries
/// it, `sem` otherwise.
double point_weight_u(const ChannelPoint& point) noexcept;

/// What a channel must meet to pass.
struct Tolerances {
    double max_gain_error_ppm = 20'000.0;  // |gain - 1| x 10^6
    double max_offset_counts = 20.0;       // |offset|
    double max_nonlinearity_counts = 5.0;  // largest |residual|
    bool allow_unsettled = false;  // a point that did not settle fails its channel unless set
    /// The largest |up - down| of one set point measured in both directions, counts.
    double max_hysteresis_counts = 2.0;
    /// How a value and its expanded uncertainty become a verdict.
    DecisionRule decision_rule = DecisionRule::guarded;
};

/// The limit at a point: what the tolerances allow at `nominal` counts, the "% of reading +
/// offset" form: max_gain_error_ppm x 10^-6 x |nominal| + max_offset_counts.
double point_limit(const Tolerances& tolerances, double nominal) noexcept;

/// Which of a channel's lines a judgement belongs to.
enum class FitKind {
    loopback,  // input mean against set point: output and input together
    output,    // reference reading against set point: the output's own error
    input,     // input mean against reference reading: the input's own error
};

/// "loopback", "output", "input".
std::string_view fit_kind_name(FitKind kind) noexcept;

/// One point of a line as a certificate states it: its error, the error's budget and verdict.
struct PointJudgement {
    std::size_t point = 0;  // the set point's place in the run, from 0 (as the files keep it)
    std::int16_t set_point = 0;
    /// Counts: the set point (loopback, output) or the reference reading (input).
    double nominal = 0.0;
    /// Counts: the input mean (loopback, input) or the reference reading (output).
    double reading = 0.0;
    double error = 0.0;  // reading - nominal, counts
    Budget budget;       // of `error`, counts
    Decision decision;   // `error` against point_limit(nominal)
};

/// One line of a channel judged: the budgets of its gain error (ppm), offset (counts) and
/// nonlinearity (counts, by Monte Carlo), their decisions, every point's, and the worst verdict.
struct FitJudgement {
    FitKind kind = FitKind::loopback;
    Budget gain_error;
    Budget offset;
    Budget nonlinearity;
    Decision gain_decision;
    Decision offset_decision;
    Decision nonlinearity_decision;
    std::vector<PointJudgement> points;  // in the order the line was fitted
    Verdict verdict = Verdict::pass;     // the worst of the decisions above
};

/// The largest difference between the means of one set point measured twice in a run (up and
/// down), with its standard uncertainty.
struct Hysteresis {
    std::int16_t set_point = 0;
    double counts = 0.0;  // the later mean less the earlier, signed
    double u = 0.0;       // sqrt(u1^2 + u2^2)
};

/// One channel's fits, errors and verdict.
struct ChannelResult {
    std::size_t channel = 0;
    /// Input mean (counts) against set point (counts), over every point of the channel.
    LineFit loopback;
    /// With reference readings: the reference (in counts, volts x COUNTS_PER_VOLT) against the
    /// set point, the output's own error.
    std::optional<LineFit> output;
    /// With reference readings: the input mean against the reference in counts, the input's own
    /// error.
    std::optional<LineFit> input;
    double noise = 0.0;           // pooled sample standard deviation over the points, counts
    std::size_t unsettled = 0;    // points of this channel that did not settle
    std::size_t drifting = 0;     // of them, those that drifted (drifting = true)
    double gain_error_ppm = 0.0;  // (loopback.gain - 1) x 10^6
    double offset_mv = 0.0;       // loopback.offset / COUNTS_PER_VOLT x 1000
    // Each of the next three: every line's decision of it is PASS (a conditional one is not).
    bool gain_ok = false;     // gain error
    bool offset_ok = false;   // offset
    bool linear_ok = false;   // nonlinearity
    bool settled_ok = false;  // no unsettled point, or allowed
    /// With a set point measured twice (--updown): the largest |up - down|, judged against
    /// max_hysteresis_counts.
    std::optional<Hysteresis> hysteresis{};
    bool hysteresis_ok = true;
    /// The hysteresis judged against max_hysteresis_counts with its U.
    std::optional<Decision> hysteresis_decision{};
    /// The judgement of each line fitted: the loopback's first, then the output's and the
    /// input's when there are reference readings.
    std::vector<FitJudgement> judgements{};
    /// The worst of every judgement and the hysteresis decision; FAIL with a failure or an
    /// unsettled point that is not allowed.
    Verdict verdict = Verdict::fail;
    bool pass = false;  // verdict is PASS
    /// Why a fit of the channel could not be made, with its causes: "the input fit failed:
    /// cannot fit a line: every observation has the same x (1)". The channel fails; the fits
    /// made before it stay (an empty loopback, n = 0, when not even that one was made).
    std::optional<std::string> failure{};
};

/// Fits and judges every channel found in `points` (in ascending channel order), each channel's
/// points in the order they come in `points` (so are its fits' residuals). Reference fits
/// are made for a channel whose points all carry a reference reading, their budgets with the
/// accuracy of the `reference` instrument. Every line gets its judgement (budgets, decisions by
/// tolerances.decision_rule). A channel of fewer than two distinct set points, or whose points
/// cannot be fitted (see fit_line), fails with its `failure` and the others are judged as ever.
/// Fails only when points carry reference readings and `reference` is null, or a reading lies
/// outside every range of the reference (the error names the channel and the reading): a
/// reference line's uncertainty is never stated without the instrument's.
quimbrel::Result<std::vector<ChannelResult>> evaluate(std::span<const ChannelPoint> points,
                                                      const Tolerances& tolerances,
                                                      const ReferenceAccuracy* reference = nullptr);

/// What a channel that does not pass failed on or is conditional on, in the words of the summary
/// table: its failure first, then "gain", "offset", "nonlinearity" (any line's decision of it
/// not PASS), "point 3" for each point whose decision is not PASS (counting from 1), "not
/// settled" (or "not settled (drifting)" when an unsettled point drifted), "hysteresis" of the
/// fits it has, joined by ", "; empty for a channel that passes.
std::string failing_reasons(const ChannelResult& result);

/// True when the channel's loopback line was fitted (a failure may have come after it).
bool fitted(const ChannelResult& result) noexcept;

/// True when every channel passes (and there is at least one).
bool all_pass(std::span<const ChannelResult> results) noexcept;

/// The worst verdict of the channels; FAIL for none.
Verdict overall_verdict(std::span<const ChannelResult> results) noexcept;

/// The table printed at the end of a run, after the tolerances and the decision rule, one row
/// per channel: gain error (ppm) and its U, offset (counts) and its U, offset in mV,
/// nonlinearity (counts), hysteresis (counts, only when some channel measured a set point
/// twice), noise (counts), the smallest test uncertainty ratio and margin (% of the tolerance)
/// of its decisions, the verdict with what it is conditional on or failed on, and with
/// reference fits the output's and the input's gain error and offset on rows of their own; a
/// channel without a loopback line shows "-" for its numbers. After the table, a line for every fit
/// whose points scatter beyond their noise ("AO3>AI3: scatter 2.9× its noise; ..."). Plain text
/// with aligned columns, ending in a newline.
std::string summary_text(std::span<const ChannelResult> results, const Tolerances& tolerances);

}  // namespace kmvcal
