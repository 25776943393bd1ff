// A run of the certificate's tests, made by hand: three channels of five points with every
// identity given, their judgements worked out with a calculator (budgets, U, decisions by the
// guarded rule): AO0>AI0 passes, AO1>AI1 is CONDITIONAL PASS on its nonlinearity, AO2>AI2
// fails on its offset.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/kmvcal/files/run_files.h"
#include "tools/kmvcal/model/calibration.h"

namespace kmvcal::certificate_fixture {

/// What report_html takes.
struct Run {
    RunInfo info;
    std::vector<ChannelPoint> points;
    std::vector<ChannelResult> results;
    Tolerances tolerances;
};

/// A budget of `components` combined as a calculator does it: u_c the root sum of squares of
/// the contributions, the degrees of freedom given (Welch-Satterthwaite worked out by hand),
/// U = k u_c.
inline Budget budget(std::string quantity, std::string unit,
                     std::vector<BudgetComponent> components, std::optional<double> dof, double k) {
    double sum = 0.0;
    for (const BudgetComponent& c : components) {
        sum += c.contribution * c.contribution;
    }
    Budget b{.quantity = std::move(quantity),
             .unit = std::move(unit),
             .components = std::move(components),
             .combined = std::sqrt(sum),
             .dof = dof,
             .k = k,
             .expanded = 0.0};
    b.expanded = b.k * b.combined;
    return b;
}

/// A component whose contribution is value / divisor x sensitivity.
inline BudgetComponent part(std::string name, double value, std::string unit,
                            Distribution distribution, double divisor, std::optional<double> dof) {
    return {.name = std::move(name),
            .value = value,
            .unit = std::move(unit),
            .distribution = distribution,
            .divisor = divisor,
            .sensitivity = 1.0,
            .contribution = value / divisor,
            .dof = dof};
}

/// One channel's points and its loopback judgement: gain error (ppm), offset and nonlinearity
/// (counts) with the standard uncertainty of each, and the five points' errors.
inline void add_channel(Run& run, std::size_t channel, double gain_error_ppm, double u_gain,
                        double offset, double u_offset, double nonlinearity, double u_nonlinearity,
                        const std::vector<double>& residuals,
                        std::vector<std::int16_t> set_points = {-8191, -4096, 0, 4096, 8191}) {
    const DecisionRule rule = run.tolerances.decision_rule;
    ChannelResult r;
    r.channel = channel;
    r.loopback.n = set_points.size();
    r.loopback.weighted = true;
    r.loopback.gain = 1.0 + gain_error_ppm * 1e-6;
    r.loopback.offset = offset;
    r.loopback.gain_se = u_gain * 1e-6;
    r.loopback.offset_se = u_offset;
    r.loopback.residuals = residuals;
    r.loopback.nonlinearity = nonlinearity;
    r.gain_error_ppm = gain_error_ppm;
    r.noise = 0.8;

    FitJudgement j;
    j.kind = FitKind::loopback;
    // Type A over the points (8 degrees) and the resolution (rectangular, infinite degrees): the
    // degrees worked out by Welch-Satterthwaite are set by hand to 8 x (u_c / u_A)^4, k by t.
    j.gain_error = budget(
        "gain error", "ppm",
        {part("repeatability (type A)", u_gain, "ppm", Distribution::normal, 1.0, 8.0)}, 8.0, 2.37);
    j.offset =
        budget("offset", "counts",
               {part("repeatability (type A)", u_offset, "counts", Distribution::normal, 1.0, 8.0),
                part("resolution of the input", 0.5, "counts", Distribution::rectangular,
                     std::sqrt(3.0), std::nullopt)},
               std::nullopt, 2.0);
    j.nonlinearity = budget("nonlinearity", "counts",
                            {part("Monte Carlo of the points", u_nonlinearity, "counts",
                                  Distribution::monte_carlo, 1.0, std::nullopt)},
                            std::nullopt, 2.0);
    const double limit_gain = run.tolerances.max_gain_error_ppm;
    j.gain_decision = decide(gain_error_ppm, j.gain_error.expanded, limit_gain, rule);
    j.offset_decision = decide(offset, j.offset.expanded, run.tolerances.max_offset_counts, rule);
    j.nonlinearity_decision =
        decide(nonlinearity, j.nonlinearity.expanded, run.tolerances.max_nonlinearity_counts, rule);
    for (std::size_t i = 0; i < set_points.size(); ++i) {
        const double nominal = set_points[i];
        const double error = gain_error_ppm * 1e-6 * nominal + offset + residuals[i];
        ChannelPoint p;
        p.point = i;
        p.set_point = set_points[i];
        p.channel = channel;
        p.count = 50;
        p.mean = nominal + error;
        p.sd = 0.8;
        p.sem = 0.8 / std::sqrt(50.0);
        p.n_eff = 50.0;
        p.u = p.sem;
        p.settle_s = 0.12;
        run.points.push_back(p);

        PointJudgement pj;
        pj.point = i;
        pj.set_point = set_points[i];
        pj.nominal = nominal;
        pj.reading = p.mean;
        pj.error = error;
        pj.budget = budget(
            "error at " + std::to_string(set_points[i]), "counts",
            {part("repeatability (type A)", *p.u, "counts", Distribution::normal, 1.0, 49.0)}, 49.0,
            2.05);
        // The limit at a point: the gain error's tolerance x |nominal| + the offset's.
        const double limit =
            limit_gain * 1e-6 * std::abs(nominal) + run.tolerances.max_offset_counts;
        pj.decision = decide(error, pj.budget.expanded, limit, rule);
        j.points.push_back(pj);
    }
    j.verdict = worst(worst(j.gain_decision.verdict, j.offset_decision.verdict),
                      j.nonlinearity_decision.verdict);
    for (const PointJudgement& pj : j.points) {
        j.verdict = worst(j.verdict, pj.decision.verdict);
    }
    r.verdict = j.verdict;
    r.pass = r.verdict == Verdict::pass;
    r.gain_ok = j.gain_decision.verdict == Verdict::pass;
    r.offset_ok = j.offset_decision.verdict == Verdict::pass;
    r.linear_ok = j.nonlinearity_decision.verdict == Verdict::pass;
    r.settled_ok = true;
    r.judgements.push_back(std::move(j));
    if (run.info.settings.sweep && run.info.settings.sweep->reference) {
        // With reference readings the output's and the input's lines, judged alike here.
        for (const FitKind kind : {FitKind::output, FitKind::input}) {
            FitJudgement line = r.judgements.front();
            line.kind = kind;
            r.judgements.push_back(std::move(line));
        }
        r.output = r.loopback;
        r.input = r.loopback;
        for (std::size_t i = run.points.size() - set_points.size(); i < run.points.size(); ++i) {
            run.points[i].reference_volts = run.points[i].set_point / 3276.8;
        }
    }
    run.results.push_back(std::move(r));
}

/// The run: every identity given, the three channels.
///
/// AO0>AI0: gain error +123.0 ppm, u 4.0 ppm, k 2.37: U = 9.48, shown "+123.0 ± 9.5"; offset
/// -0.42, u = sqrt(0.12^2 + (0.5/sqrt 3)^2) = sqrt(0.0144 + 0.08333) = 0.3126, U = 0.625:
/// "-0.42 ± 0.63"; nonlinearity 0.50, U = 2 x 0.2 = 0.40: "+0.50 ± 0.40". PASS.
/// AO1>AI1: nonlinearity 4.20, U = 2 x 0.8 = 1.6: 4.2 + 1.6 = 5.8 > 5 and 4.2 <= 5:
/// CONDITIONAL PASS ("+4.2 ± 1.6"), margin (5 - 4.2) / 5 = 16 %.
/// AO2>AI2: offset 25.30, U = 2 x sqrt(0.1^2 + 0.08333) = 2 x 0.3055 = 0.611:
/// 25.3 - 0.61 > 20: FAIL ("+25.30 ± 0.61"), and the points near zero with it.
inline Run sample() {
    Run run;
    RunInfo& info = run.info;
    info.program_version = "0.4.2";
    info.started = "2026-12-23T21:55:04.123Z";
    info.finished = "2026-12-23T21:58:10.456Z";
    info.source = "sweep";
    info.region = "bench-one";
    info.root = "/srv/kmv";
    info.driver_rate_hz = 1000.0;
    info.sample_rate_hz = 200.0;
    SweepSettings sweep;
    sweep.channels = {0, 1, 2};
    info.settings.sweep = sweep;
    info.settings.out = "/srv/runs/2026-12-23";
    info.settings.records = "/srv/runs/kmvcal.sqlite";
    Identity& id = info.identity;
    id.device_model = "KMV-8AIO";
    id.firmware = 263;
    id.device_serial = "SN-000417";
    id.operator_name = "Ada Brandt";
    id.customer = "Harbour Instruments GmbH";
    id.lab = Lab{.name = "Quimbrel Calibration Lab",
                 .address = "Kai 4\n20457 Hamburg",
                 .accreditation = "D-K-12345-01"};
    id.reference = ReferenceInstrument{
        .file = "/srv/kmv/reference.json",
        .make = "Keysight",
        .model = "34465A",
        .serial = "MY5701234",
        .certificate = "K-2026-0815",
        .calibrated_on = "2026-03-01",
        .due_on = "2027-03-01",
        .accuracy = {},
    };
    id.temperature_c = 23.1;
    id.humidity_percent = 41.0;
    id.certificate = "QCL-SN-000417-0007";
    id.sequence = 7;
    add_channel(run, 0, 123.0, 4.0, -0.42, 0.12, 0.5, 0.2, {0.3, -0.5, 0.1, 0.4, -0.3});
    add_channel(run, 1, -310.0, 5.0, 1.1, 0.15, 4.2, 0.8, {4.2, -2.0, -3.1, -1.5, 2.4});
    add_channel(run, 2, 950.0, 6.0, 25.3, 0.1, 1.2, 0.3, {1.2, -0.6, -0.9, 0.2, 0.1});
    return run;
}

/// A larger run of the sample's identities: `channels` channels (each like one of the sample's
/// three in turn) of `points` set points spread over -8190..8190, with reference readings
/// when `reference`, an as-found run of every channel when `as_left`, recalculated from an
/// earlier run when `refit`.
inline Run larger(std::size_t channels, std::size_t points, bool reference, bool as_left,
                  bool refit) {
    Run run = sample();
    run.points.clear();
    run.results.clear();
    std::vector<std::int16_t> set_points;
    std::vector<double> residuals;
    for (std::size_t i = 0; i < points; ++i) {
        const double step = points > 1 ? 16380.0 / static_cast<double>(points - 1) : 0.0;
        set_points.push_back(
            static_cast<std::int16_t>(std::lround(-8190.0 + step * static_cast<double>(i))));
        residuals.push_back(0.1 * static_cast<double>(i % 3) - 0.1);
    }
    run.info.settings.sweep->points = set_points;
    run.info.settings.sweep->reference = reference;
    run.info.settings.sweep->channels.clear();
    EarlierRun found{.folder = "/srv/runs/found",
                     .started = "2026-12-22T10:00:00.000Z",
                     .finished = "2026-12-22T10:03:00.000Z"};
    for (std::size_t c = 0; c < channels; ++c) {
        run.info.settings.sweep->channels.push_back(c);
        switch (c % 3) {
            case 0:
                add_channel(run, c, 123.0, 4.0, -0.42, 0.12, 0.5, 0.2, residuals, set_points);
                break;
            case 1:
                add_channel(run, c, -310.0, 5.0, 1.1, 0.15, 4.2, 0.8, residuals, set_points);
                break;
            default:
                add_channel(run, c, 950.0, 6.0, 25.3, 0.1, 1.2, 0.3, residuals, set_points);
        }
        found.channels.push_back({.channel = c,
                                  .verdict = Verdict::fail,
                                  .gain_error_ppm = 2500.0,
                                  .gain_error_u_ppm = 9.5});
    }
    if (as_left) {
        run.info.identity.as_found = found;
    }
    if (refit) {
        run.info.source = "fit";
        found.certificate = "QCL-SN-000417-0006";
        run.info.identity.recalculated_from = found;
    }
    return run;
}

}  // namespace kmvcal::certificate_fixture
