#include "tools/kmvcal/live/sweep.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"
#include "tools/kmvcal/live/restore.h"
#include "tools/kmvcal/model/effective_samples.h"
#include "tools/kmvcal/model/sampling.h"
#include "tools/kmvcal/model/settling.h"
#include "ulvlibsh/device.h"
#include "ulvlibsh/liveness.h"
#include "ulvlibsh/value.h"

namespace kmvcal {
namespace {

using Clock = SweepClock::Clock;
using support::ExitStatus;
using support::StopKind;
using namespace std::chrono_literals;

// How often the progress line is told while a point runs.
constexpr auto PROGRESS_PERIOD = 100ms;
// How long the driver's rate is measured, after the first change of its watchdog.
constexpr auto RATE_MEASURE = 300ms;
// The chance that a settled point is taken for unsettled or a still collection for a moving
// one, over all of its channels together.
constexpr double FALSE_ALARM = 0.01;
// The samples a point's settling is reckoned at for the time left, before one has settled.
constexpr double SETTLE_SAMPLES_GUESS = 20.0;
// The longest pause while a sample is not due yet: stop requests and the table's checks are
// seen within it.
constexpr auto LONGEST_PAUSE = 20ms;
// On a console Ctrl+C may end the read of an answer a moment before its stop request is seen:
// an end of input is taken for a stop that comes within this.
constexpr auto STOP_GRACE = 200ms;
// The channels a sweep takes when none are named: the first pairs of the table, this many.
constexpr std::size_t DEFAULT_CHANNELS = 8;
// A pause between two looks at the watchdog longer than this many of the driver's measured
// periods, over which the watchdog counted more than this many updates (and a tenth) fewer than
// the measured rate gives, is a gap: the driver stalled, or was restarted (a new driver counts
// on from the table's watchdog, so the updates missing are what shows; the counter wraps, so its
// going backwards tells nothing). The samples of the point around it may come from two drivers,
// or from a device that lost its state. A pause of the sweep's own (a busy machine) is none:
// the driver counted on meanwhile.
constexpr double GAP_PERIODS = 5.0;
// A gap is never shorter than this, whatever the driver's rate: below it lies the scheduling
// noise of a busy machine.
constexpr auto LEAST_GAP = 20ms;
// How long the relay's read-back and the connection status may take to read 1 after the relay
// request was written, before the sweep gives up on the driver.
constexpr auto READY_TIMEOUT = 2s;
// How often one point is collected again after driver events before the run ends with
// driver_not_alive: a driver that keeps losing its device is not measured.
constexpr std::size_t MOST_ATTEMPTS = 4;

template <class T>
using Outcome = std::expected<T, SweepFailure>;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::unexpected<SweepFailure> fail(ExitStatus status, std::string message) {
    // Made in its place: g++ 12 at -O2 takes the move of a short message out of a temporary
    // failure for a read past its end (a false -Warray-bounds).
    return std::unexpected<SweepFailure>(std::in_place, status, std::move(message));
}

std::unexpected<SweepFailure> stopped(StopKind kind) {
    return fail(support::stopped_status(kind),
                fmt::format("stopped by {}", support::stop_kind_text(kind)));
}

/// How a point settled: per channel before the settle timeout or not, with the time constant
/// measured; how long it took.
struct Settled {
    std::vector<bool> settled;
    std::vector<std::optional<double>> tau_s;
    double seconds = 0.0;
    bool all() const {
        return std::ranges::all_of(settled, [](bool b) { return b; });
    }
};

/// A point's collection, with what became of its channels' trend test.
struct Collected {
    PointSamples samples;
    std::vector<bool> drifting;  // a trend still significant at the settle timeout
};

/// One sweep from the choice of its channels to the outputs given back.
class Run {
  public:
    Run(Bench& bench, SweepClock& clock, const SweepSettings& settings, SweepOperator& op,
        RunRecord* record)
        : bench_(bench), clock_(clock), settings_(settings), operator_(op), record_(record) {}

    Outcome<SweepData> go();

  private:
    // Before the first point.
    Outcome<void> choose_channels();
    Outcome<double> driver_rate();
    void pace(double driver_rate);

    // Taking samples.
    Outcome<void> not_stopped();
    Outcome<void> outputs_hold(bool written) const;
    Outcome<void> check_table(Clock::time_point now);
    /// `gaps`: a gap in the driver's updates ends the point (see GAP_PERIODS).
    Outcome<void> driver_alive(Clock::time_point now, bool gaps);
    /// The driver events that end a point while it is collected: the connection status or
    /// the relay's read-back leaving 1 (a driver event: lost_ says which), the relay request
    /// changed by another program (an error).
    Outcome<void> driver_holds();
    /// A driver event ends the point: lost_ says why, and the failure is the one for a point
    /// given up on.
    std::unexpected<SweepFailure> lose_point(std::string why);
    /// Waits for the next whole, new driver update and reads it into raw_.
    Outcome<void> next_sample();

    // One point.
    Outcome<void> run_point(std::size_t index);
    Outcome<void> measure_point(std::size_t index);
    Outcome<Clock::time_point> write_set_point(std::size_t index);
    /// Waits until the connection status and the relay's read-back both read 1.
    Outcome<void> wait_ready();
    Outcome<Settled> settle(std::size_t index, Clock::time_point start, Progress& progress);
    Outcome<PointSamples> collect(Progress& progress);
    /// Collects until the collection shows no trend, or the settle timeout has passed since
    /// `start`: a collection that still moves is taken again (the point settles on).
    Outcome<Collected> collect_still(Clock::time_point start, Settled& settled, Progress& progress);
    Outcome<std::vector<std::optional<TypedVolts>>> ask_references(const PointSamples& samples,
                                                                   Progress& progress);
    bool stop_within(Clock::duration grace);
    void record_point(const Progress& progress, const Settled& settled, const Collected& collected,
                      const std::vector<std::optional<TypedVolts>>& references);
    void tell(const Progress& progress);
    std::optional<double> seconds_left(std::size_t index, std::uint64_t still_needed,
                                       bool settling) const;

    Bench& bench_;
    SweepClock& clock_;
    const SweepSettings& settings_;
    SweepOperator& operator_;
    RunRecord* record_;

    std::vector<std::size_t> channels_;
    std::optional<OutputGuard> guard_;
    std::vector<std::int16_t> written_;  // what the outputs should hold now
    bool wrote_ = false;                 // the sweep has written to the table

    double sample_rate_ = 0.0;
    Clock::duration poll_{};
    Clock::duration spacing_{};           // the least time between two samples kept
    Clock::duration period_{};            // the driver's, measured
    Clock::duration gap_{};               // the least pause that is a gap (see GAP_PERIODS)
    std::vector<std::int16_t> sequence_;  // the set points in the order written
    std::vector<double> before_;          // each channel's level before the next write
    std::vector<std::int16_t> held_;      // each output's value before the next write
    /// Each channel's slowest time constant measured so far (see SettleRule::measured_tau_s).
    std::vector<std::optional<double>> known_tau_;
    /// Each channel's noise correlation at the points measured so far.
    std::vector<PointSamples::Prior> priors_;

    DriverReader reader_;
    std::vector<std::int16_t> raw_;
    std::optional<std::uint16_t> last_kept_;
    std::uint16_t seen_ = 0;  // the watchdog's last value read, and when it changed
    Clock::time_point seen_at_{};
    Clock::time_point next_allowed_{};
    Clock::time_point told_{};
    std::optional<std::string> lost_;  // why a driver event ended the point

    std::vector<ChannelPoint> points_;
    std::vector<double> point_seconds_;  // how long each finished point took
    std::uint64_t last_needed_ = 0;      // samples the last point needed
};

Outcome<void> Run::choose_channels() {
    if (settings_.channels.empty()) {
        for (std::size_t i = 0; i < std::min(bench_.analog_pairs(), DEFAULT_CHANNELS); ++i) {
            channels_.push_back(i);
        }
        if (channels_.empty()) {
            return fail(ExitStatus::usage,
                        fmt::format("the table holds no pair of an analog output and input ({} "
                                    "inputs, {} outputs)",
                                    bench_.analog_inputs(), bench_.analog_outputs()));
        }
        return {};
    }
    for (const std::size_t c : settings_.channels) {
        if (c >= bench_.analog_outputs()) {
            return fail(ExitStatus::usage,
                        fmt::format("channel {} has no analog output: the table holds {}", c,
                                    bench_.analog_outputs()));
        }
        if (c >= bench_.analog_inputs()) {
            return fail(ExitStatus::usage,
                        fmt::format("channel {} has no analog input: the table holds {}", c,
                                    bench_.analog_inputs()));
        }
        channels_.push_back(c);
    }
    return {};
}

Outcome<double> Run::driver_rate() {
    // 30 updates of a driver at 100 Hz give its rate to a few per cent, all the sweep needs of
    // it (the pause between polls, the settle windows); a longer watch only delays the run.
    ulvlibsh::LibShLivenessOptions watch;
    watch.measure = RATE_MEASURE;
    const ulvlibsh::LibShLivenessClock time{
        [this] { return clock_.now(); },
        [this](std::chrono::nanoseconds pause) { clock_.sleep_until(clock_.now() + pause); }};
    const std::optional<ulvlibsh::LibShLiveness> live =
        ulvlibsh::watch_driver([this] { return bench_.watchdog(); }, watch,
                               [this] { return clock_.stop_request() != StopKind::none; }, time);
    if (!live) {
        return stopped(clock_.stop_request());
    }
    if (!live->alive) {
        return fail(ExitStatus::driver_not_alive,
                    fmt::format("the driver is not alive: {} did not change within {} s",
                                bench_.watchdog_name(), seconds(ulvlibsh::ALIVE_WINDOW)));
    }
    if (live->rate_hz && *live->rate_hz > 0.0) {
        return *live->rate_hz;
    }
    // A driver slower than the measurement: its changes over the whole watch.
    return std::max(1.0, static_cast<double>(live->changes)) /
           std::max(1e-3, std::chrono::duration<double>(live->watched).count());
}

void Run::pace(double driver_rate) {
    sample_rate_ = std::min(driver_rate, settings_.rate_hz.value_or(driver_rate));
    period_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / driver_rate));
    gap_ = std::max<Clock::duration>(
        LEAST_GAP, std::chrono::duration_cast<Clock::duration>(GAP_PERIODS * period_));
    // Polls several times per driver cycle, so that no update is missed; samples no closer
    // than the chosen rate allows (a little less, so that a sample due now is not put off a
    // whole cycle).
    poll_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::clamp(0.25 / driver_rate, 50e-6, 1e-3)));
    spacing_ = settings_.rate_hz && *settings_.rate_hz < driver_rate
                   ? std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(0.9 / *settings_.rate_hz))
                   : Clock::duration::zero();
}

Outcome<void> Run::not_stopped() {
    if (const StopKind kind = clock_.stop_request(); kind != StopKind::none) {
        return stopped(kind);
    }
    return {};
}

Outcome<void> Run::outputs_hold(bool written) const {
    for (std::size_t k = 0; k < written_.size(); ++k) {
        const std::int16_t now = bench_.output(k);
        if (now != written_[k]) {
            return fail(
                ExitStatus::error,
                fmt::format("{} was changed by another program: it holds {}, where "
                            "kmvcal {} {}",
                            bench_.output_name(k), now, written ? "wrote" : "found", written_[k]));
        }
    }
    return {};
}

Outcome<void> Run::check_table(Clock::time_point now) {
    if (!bench_.check_if_due(now)) {
        return {};
    }
    // A table that shrank or whose records were renamed stopped the program in the check.
    // One that lost its name is still the driver's, but a driver started from now on would map
    // another: the sweep stops, and the outputs go back through the mapping.
    if (const std::optional<std::string> changed = bench_.changed()) {
        // The table may have been damaged between the check and now: that is fatal still, as
        // the check would have made it, and never taken for a name that was only removed.
        if (const std::optional<std::string> damage = bench_.damaged()) {
            bench_.check_records();
            base::panic(fmt::format("{}; the sweep stops", *damage));
        }
        return fail(ExitStatus::error,
                    fmt::format("{}: a driver started from now on would not see this table; the "
                                "sweep stops",
                                *changed));
    }
    // Another program writing the outputs is found within a second, not only between points.
    return outputs_hold(true);
}

std::unexpected<SweepFailure> Run::lose_point(std::string why) {
    lost_ = std::move(why);
    return fail(ExitStatus::driver_not_alive, *lost_);
}

Outcome<void> Run::driver_alive(Clock::time_point now, bool gaps) {
    const std::uint16_t watchdog = bench_.watchdog();
    if (watchdog != seen_) {
        // Modulo 2^16: the counter wraps.
        const auto updates = static_cast<std::uint16_t>(watchdog - seen_);
        const Clock::duration pause = now - seen_at_;
        seen_ = watchdog;
        seen_at_ = now;
        const double expected = seconds(pause) / seconds(period_);
        const double missing = expected - static_cast<double>(updates);
        if (gaps && pause > gap_ && missing > std::max(GAP_PERIODS, expected / 10.0)) {
            return lose_point(fmt::format(
                "the driver's updates paused for {:.3f} s ({:.0f} of its periods) and went on "
                "with {} update{} of {}: a restarted or stalled driver",
                seconds(pause), expected, updates, updates == 1 ? "" : "s",
                bench_.watchdog_name()));
        }
    } else if (now - seen_at_ >= ulvlibsh::ALIVE_WINDOW) {
        return fail(ExitStatus::driver_not_alive,
                    fmt::format("the driver stopped: {} has not changed for {} s",
                                bench_.watchdog_name(), seconds(ulvlibsh::ALIVE_WINDOW)));
    }
    return {};
}

Outcome<void> Run::driver_holds() {
    if (const std::uint8_t request = bench_.relay_request(); request != 1) {
        return fail(ExitStatus::error,
                    fmt::format("{} was changed by another program: it holds {}, where kmvcal "
                                "wrote 1",
                                bench_.relay_name(), request));
    }
    if (const std::uint8_t status = bench_.connect_status(); status != 1) {
        return lose_point(fmt::format("{} reads {}: the driver lost its connection to the device",
                                      bench_.connect_status_name(), status));
    }
    if (const std::uint8_t relay = bench_.relay_state(); relay != 1) {
        return lose_point(
            fmt::format("{} reads {}: the output relay opened", bench_.relay_state_name(), relay));
    }
    return {};
}

Outcome<void> Run::next_sample() {
    for (;;) {
        if (auto go_on = not_stopped(); !go_on) {
            return go_on;
        }
        const Clock::time_point now = clock_.now();
        if (auto checked = check_table(now); !checked) {
            return checked;
        }
        if (now < next_allowed_) {
            clock_.sleep_until(std::min(next_allowed_, now + LONGEST_PAUSE));
            continue;
        }
        if (auto alive = driver_alive(now, true); !alive) {
            return alive;
        }
        if (auto holds = driver_holds(); !holds) {
            return holds;
        }
        if (const auto kept = take_sample(reader_, last_kept_, raw_)) {
            last_kept_ = kept;
            next_allowed_ = now + spacing_;
            return {};
        }
        clock_.sleep_until(clock_.now() + poll_);
    }
}

void Run::tell(const Progress& progress) {
    operator_.progress(progress);
    told_ = clock_.now();
}

std::optional<double> Run::seconds_left(std::size_t index, std::uint64_t still_needed,
                                        bool settling) const {
    const std::size_t after = sequence_.size() - index - 1;
    double per_point = 0.0;
    if (!point_seconds_.empty()) {
        per_point = std::accumulate(point_seconds_.begin(), point_seconds_.end(), 0.0) /
                    static_cast<double>(point_seconds_.size());
    } else {
        const std::uint64_t needed =
            settings_.samples.value_or(std::max(last_needed_, settings_.min_samples));
        per_point = (static_cast<double>(needed) + SETTLE_SAMPLES_GUESS) / sample_rate_;
    }
    double here = static_cast<double>(still_needed) / sample_rate_;
    if (settling) {
        here = per_point;
    }
    return here + static_cast<double>(after) * per_point;
}

Outcome<Clock::time_point> Run::write_set_point(std::size_t index) {
    if (auto held = outputs_hold(wrote_); !held) {
        return std::unexpected(held.error());
    }
    const std::int16_t set_point = sequence_[index];
    bench_.check_records();
    if (auto armed = guard_->arm(channels_); !armed) {
        std::string why = armed.error().text();
        for (const std::string& cause : armed.error().causes()) {
            why += ": " + cause;
        }
        return fail(ExitStatus::error, fmt::format("{}; nothing was written to the table", why));
    }
    if (!guard_->write_set_point(set_point)) {
        return fail(ExitStatus::error, "the outputs were given back at a forced end");
    }
    wrote_ = true;
    held_ = written_;
    std::fill(written_.begin(), written_.end(), set_point);
    return clock_.now();
}

Outcome<void> Run::wait_ready() {
    const Clock::time_point deadline = clock_.now() + READY_TIMEOUT;
    for (;;) {
        if (auto go_on = not_stopped(); !go_on) {
            return go_on;
        }
        const Clock::time_point now = clock_.now();
        if (auto checked = check_table(now); !checked) {
            return checked;
        }
        if (auto alive = driver_alive(now, false); !alive) {
            return alive;
        }
        if (const std::uint8_t request = bench_.relay_request(); request != 1) {
            return fail(ExitStatus::error,
                        fmt::format("{} was changed by another program: it holds {}, where "
                                    "kmvcal wrote 1",
                                    bench_.relay_name(), request));
        }
        const std::uint8_t status = bench_.connect_status();
        const std::uint8_t relay = bench_.relay_state();
        if (status == 1 && relay == 1) {
            // Only updates the driver makes from now on count.
            last_kept_ = bench_.watchdog();
            return {};
        }
        if (now >= deadline) {
            return fail(
                ExitStatus::driver_not_alive,
                status != 1
                    ? fmt::format("{} did not read 1 within {} s: the driver is not "
                                  "connected to the device (it reads {})",
                                  bench_.connect_status_name(), seconds(READY_TIMEOUT), status)
                    : fmt::format("{} did not read 1 within {} s of the relay request: "
                                  "the output relay does not close (it reads {})",
                                  bench_.relay_state_name(), seconds(READY_TIMEOUT), relay));
        }
        clock_.sleep_until(std::min(deadline, now + poll_));
    }
}

Outcome<Settled> Run::settle(std::size_t index, Clock::time_point start, Progress& progress) {
    SettleSetup setup;
    setup.before = before_;
    const double set_point = sequence_[index];
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        // From what the output held; at the first point also from where the input stood (an
        // input that read 0 while the relay was open starts from there). Later, the input
        // stands at the previous point's level, the output's step away.
        const double output_step = std::abs(set_point - static_cast<double>(held_[i]));
        setup.step.push_back(index == 0 ? std::max(output_step, std::abs(set_point - before_[i]))
                                        : output_step);
    }
    setup.sample_period_s = 1.0 / sample_rate_;
    setup.sem_target = settings_.sem_target;
    setup.fixed_samples = settings_.samples;
    setup.known_tau_s = known_tau_;
    if (last_needed_ > 0) {
        setup.collection_samples = last_needed_;
    }
    setup.min_samples = settings_.min_samples;
    setup.timeout_s = seconds(settings_.settle_timeout);
    setup.alpha = FALSE_ALARM;
    setup.tail_share = tail_share(sequence_.size());
    SettleRule rule(std::move(setup));
    std::vector<double> values(channels_.size());
    while (!rule.settled() && clock_.now() - start < settings_.settle_timeout) {
        if (auto sample = next_sample(); !sample) {
            return std::unexpected(sample.error());
        }
        std::transform(raw_.begin(), raw_.end(), values.begin(),
                       [](std::int16_t v) { return static_cast<double>(v); });
        rule.add(seconds(clock_.now() - start), values);
        if (clock_.now() - told_ >= PROGRESS_PERIOD) {
            progress.samples = rule.samples();
            progress.seconds_left = seconds_left(progress.point, 0, true);
            tell(progress);
        }
    }
    Settled settled;
    settled.seconds = seconds(clock_.now() - start);
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        settled.settled.push_back(rule.channel_settled(i));
        settled.tau_s.push_back(rule.tau_s(i));
        if (const std::optional<double> measured = rule.measured_tau_s(i)) {
            known_tau_[i] = std::max(known_tau_[i].value_or(0.0), *measured);
        }
    }
    return settled;
}

Outcome<PointSamples> Run::collect(Progress& progress) {
    PointSamples samples(channels_.size(), priors_);
    progress.phase = Progress::Phase::collecting;
    progress.samples = 0;
    while (!enough_samples(settings_, samples)) {
        if (auto sample = next_sample(); !sample) {
            return std::unexpected(sample.error());
        }
        samples.add(raw_);
        if (clock_.now() - told_ >= PROGRESS_PERIOD) {
            const std::uint64_t have = samples.count();
            const std::uint64_t needed = samples_needed(settings_, samples);
            progress.samples = have;
            progress.worst_sem = samples.worst_shared_type_a();
            progress.seconds_left =
                seconds_left(progress.point, needed > have ? needed - have : 0, false);
            tell(progress);
        }
    }
    samples.estimate();
    last_needed_ = samples.count();
    return samples;
}

Outcome<Collected> Run::collect_still(Clock::time_point start, Settled& settled,
                                      Progress& progress) {
    for (;;) {
        const Clock::time_point collecting = clock_.now();
        auto samples = collect(progress);
        if (!samples) {
            return std::unexpected(samples.error());
        }
        std::vector<bool> trending(channels_.size());
        bool any = false;
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            trending[i] =
                halves_trend(samples->series(i), channels_.size(), FALSE_ALARM).significant;
            any = any || trending[i];
        }
        if (!any || clock_.now() - start >= settings_.settle_timeout) {
            // At the timeout a collection that still moves is kept as it is, its channels
            // marked: a level that moves on so long after its write drifts.
            for (std::size_t i = 0; i < channels_.size(); ++i) {
                if (trending[i]) {
                    settled.settled[i] = false;
                }
            }
            settled.seconds = seconds(collecting - start);
            return Collected{std::move(*samples), std::move(trending)};
        }
        // The level still moves: the point settles on, and is collected again.
        progress.phase = Progress::Phase::settling;
        progress.samples = 0;
        tell(progress);
    }
}

bool Run::stop_within(Clock::duration grace) {
    const Clock::time_point deadline = clock_.now() + grace;
    for (;;) {
        if (clock_.stop_request() != StopKind::none) {
            return true;
        }
        const Clock::time_point now = clock_.now();
        if (now >= deadline) {
            return false;
        }
        clock_.sleep_until(std::min(deadline, now + LONGEST_PAUSE));
    }
}

Outcome<std::vector<std::optional<TypedVolts>>> Run::ask_references(const PointSamples& samples,
                                                                    Progress& progress) {
    std::vector<std::optional<TypedVolts>> references(channels_.size());
    if (!settings_.reference) {
        return references;
    }
    progress.phase = Progress::Phase::reference;
    progress.samples = samples.count();
    progress.worst_sem = samples.worst_shared_type_a();
    progress.seconds_left.reset();
    tell(progress);
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const std::string question = fmt::format(
            "{} set to {} ({} V), read by {} as {} ({} V): the reference reading in volts? ",
            bench_.output_name(i), progress.set_point,
            ulvlibsh::fixed_text(ulvlibsh::to_volts(progress.set_point), 4, true),
            bench_.input_name(i), ulvlibsh::fixed_text(samples.stats(i).mean(), 2),
            ulvlibsh::fixed_text(ulvlibsh::counts_to_volts(samples.stats(i).mean()), 4, true));
        references[i] = operator_.ask_volts(question);
        if (!references[i]) {
            if (stop_within(STOP_GRACE)) {
                return stopped(clock_.stop_request());
            }
            return fail(ExitStatus::error,
                        "standard input ended before every reference reading was given");
        }
    }
    // Nothing was watched while the operator typed: the driver's two seconds start again, and
    // the pause is no gap.
    seen_ = bench_.watchdog();
    seen_at_ = clock_.now();
    return references;
}

void Run::record_point(const Progress& progress, const Settled& settled, const Collected& collected,
                       const std::vector<std::optional<TypedVolts>>& references) {
    const PointSamples& samples = collected.samples;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const RunningStats& stats = samples.stats(i);
        const double n_eff = samples.n_eff(i);
        points_.push_back(ChannelPoint{
            .point = progress.point,
            .set_point = progress.set_point,
            .channel = channels_[i],
            .count = stats.count(),
            .mean = stats.mean(),
            .sd = stats.sd(),
            .sem = stats.sem(),
            .min = stats.min(),
            .max = stats.max(),
            .settle_s = progress.settle_s,
            .settled = settled.settled[i],
            .reference_volts = references[i].transform([](const TypedVolts& r) { return r.volts; }),
            .n_eff = n_eff,
            .u = point_uncertainty(stats.sd(), n_eff),
            .tau_s = settled.tau_s[i],
            .drifting = collected.drifting[i],
            .reference_resolution_volts =
                references[i] ? references[i]->resolution_volts : std::nullopt});
        before_[i] = stats.mean();
        priors_[i] = samples.prior_after(i);
    }
    operator_.point_measured(std::span<const ChannelPoint>(points_).last(channels_.size()));
}

Outcome<void> Run::run_point(std::size_t index) {
    // A driver event during the point (a gap in its updates, its connection or the relay
    // lost) throws the point's samples away: they may come from two drivers, or from a device
    // without its outputs. The point is written and collected again, a few times at most.
    for (std::size_t attempt = 1;; ++attempt) {
        lost_.reset();
        auto measured = measure_point(index);
        if (measured || !lost_) {
            return measured;
        }
        if (attempt == MOST_ATTEMPTS) {
            return fail(ExitStatus::driver_not_alive,
                        fmt::format("point {} ({}) given up after {} attempts: {}", index + 1,
                                    sequence_[index], attempt, *lost_));
        }
        operator_.say(
            fmt::format("point {} ({}): {}; its samples are dropped and it is "
                        "collected again",
                        index + 1, sequence_[index], *lost_));
    }
}

Outcome<void> Run::measure_point(std::size_t index) {
    const auto start = write_set_point(index);
    if (!start) {
        return std::unexpected(start.error());
    }
    if (auto ready = wait_ready(); !ready) {
        return ready;
    }
    Progress progress;
    progress.point = index;
    progress.points = sequence_.size();
    progress.set_point = sequence_[index];
    tell(progress);

    auto settled = settle(index, *start, progress);
    if (!settled) {
        return std::unexpected(settled.error());
    }
    progress.settle_s = settled->seconds;
    progress.settled = settled->all();
    auto collected = collect_still(*start, *settled, progress);
    if (!collected) {
        return std::unexpected(collected.error());
    }
    progress.settle_s = settled->seconds;
    progress.settled = settled->all();
    const auto references = ask_references(collected->samples, progress);
    if (!references) {
        return std::unexpected(references.error());
    }
    if (auto held = outputs_hold(true); !held) {
        return held;
    }
    record_point(progress, *settled, *collected, *references);
    point_seconds_.push_back(seconds(clock_.now() - *start));

    progress.phase = Progress::Phase::done;
    progress.samples = collected->samples.count();
    progress.worst_sem = collected->samples.worst_type_a();
    progress.seconds_left =
        index + 1 == sequence_.size() ? std::optional<double>(0.0) : seconds_left(index, 0, false);
    tell(progress);
    return {};
}

Outcome<SweepData> Run::go() {
    if (auto chosen = choose_channels(); !chosen) {
        return std::unexpected(chosen.error());
    }
    bench_.use(channels_);
    const auto rate = driver_rate();
    if (!rate) {
        return std::unexpected(rate.error());
    }
    pace(*rate);

    reader_.watchdog = [this] { return bench_.watchdog(); };
    reader_.inputs = [this](std::span<std::int16_t> out) { bench_.read_inputs(out); };
    raw_.assign(channels_.size(), 0);
    sequence_ = run_points(settings_);
    // Where the inputs stand before the first write: the start of its transient.
    bench_.read_inputs(raw_);
    before_.assign(raw_.begin(), raw_.end());
    known_tau_.assign(channels_.size(), std::nullopt);
    priors_.assign(channels_.size(), PointSamples::Prior{});
    seen_ = bench_.watchdog();
    seen_at_ = clock_.now();

    guard_.emplace(
        bench_, settings_.park, [this](std::string_view line) { operator_.say(line); }, record_);
    written_ = guard_->saved();
    for (std::size_t index = 0; index < sequence_.size(); ++index) {
        if (auto point = run_point(index); !point) {
            return std::unexpected(point.error());
        }
    }
    guard_->give_back();
    return SweepData{std::move(points_), *rate, sample_rate_};
}

}  // namespace

std::expected<SweepData, SweepFailure> run_sweep(Bench& bench, SweepClock& clock,
                                                 const SweepSettings& settings,
                                                 SweepOperator& operator_, RunRecord* record) {
    Run run(bench, clock, settings, operator_, record);
    auto result = run.go();
    if (!result) {
        operator_.failed(result.error());
    }
    return result;
}

}  // namespace kmvcal
