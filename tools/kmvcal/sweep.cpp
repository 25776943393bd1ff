#include "tools/kmvcal/sweep.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "base/panic.h"
#include "support/exit_status.h"
#include "base/utf8.h"
#include "support/fine_sleep.h"
#include "support/stop.h"
#include "tools/kmvcal/restore.h"
#include "tools/kmvcal/sampling.h"
#include "ulvlibsh/liveness.h"

namespace kmvcal {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a running sweep checks the table (its size, the headers of its records, its name).
constexpr auto CHECK_PERIOD = 1s;
// How often the progress line is told while a point runs.
constexpr auto PROGRESS_PERIOD = 100ms;
// How long the driver's rate is measured, after the first change of its watchdog.
constexpr auto RATE_MEASURE = 300ms;
// A settle window holds at least this many samples, so that its standard error means something.
constexpr std::size_t MIN_WINDOW = 5;

template <class T>
using Outcome = std::expected<T, SweepFailure>;

std::string name_of(const ulvlibsh::LibShItem& item) {
    return base::utf8::shown(item.raw().name_text());
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

SweepFailure stopped() {
    const support::StopKind kind = support::stop_kind();
    return {support::code(support::stopped_status(kind)), kind == support::StopKind::interrupt
                                               ? "stopped by Ctrl+C"
                                               : "stopped by a request to terminate"};
}

double worst_sem(const std::vector<RunningStats>& stats) {
    double worst = 0.0;
    for (const RunningStats& s : stats) {
        worst = std::max(worst, s.sem());
    }
    return worst;
}

class Run {
  public:
    Run(ulvlibsh::LibShTable& table, const SweepSettings& settings, const SweepIo& io)
        : table_(table), settings_(settings), io_(io), vars_(table.catalogue()) {}

    Outcome<SweepData> go();

  private:
    Outcome<void> choose_channels();
    Outcome<double> driver_rate();
    Outcome<void> outputs_hold(std::span<const std::int16_t> expected, bool written) const;
    // Waits for the next whole, new driver update and reads it into raw_.
    Outcome<void> next_sample();
    Outcome<void> run_point(std::size_t index);
    void tell(Progress progress);
    std::optional<double> seconds_left(std::size_t index, std::uint64_t still_needed,
                                       bool settling) const;

    ulvlibsh::LibShTable& table_;
    const SweepSettings& settings_;
    const SweepIo& io_;
    const ulvlibsh::LibShCached& vars_;

    std::vector<std::size_t> channels_;
    std::vector<const ulvlibsh::LibShItem*> outputs_;
    std::vector<const ulvlibsh::LibShItem*> inputs_;
    std::optional<OutputGuard> guard_;
    std::vector<std::int16_t> written_;  // what the outputs should hold now

    double sample_rate_ = 0.0;
    Clock::duration poll_{};
    Clock::duration spacing_{};  // the least time between two samples kept
    std::size_t window_ = MIN_WINDOW;

    DriverReader reader_;
    std::vector<std::int16_t> raw_;
    std::optional<std::uint16_t> last_kept_;
    std::uint16_t seen_ = 0;  // the watchdog's last value read, and when it changed
    Clock::time_point seen_at_{};
    Clock::time_point next_allowed_{};
    Clock::time_point checked_{};
    Clock::time_point told_{};

    std::vector<ChannelPoint> points_;
    std::vector<double> point_seconds_;  // how long each finished point took
    std::uint64_t last_needed_ = 0;      // samples the last point needed
};

Outcome<void> Run::choose_channels() {
    const std::size_t pairs = std::min(vars_.ai.size(), vars_.ao.size());
    if (settings_.channels.empty()) {
        for (std::size_t i = 0; i < std::min<std::size_t>(pairs, 8); ++i) {
            channels_.push_back(i);
        }
        if (channels_.empty()) {
            return std::unexpected(SweepFailure{
                2, fmt::format("the table holds no pair of an analog output and input ({} "
                               "inputs, {} outputs)",
                               vars_.ai.size(), vars_.ao.size())});
        }
    } else {
        for (const std::size_t c : settings_.channels) {
            if (c >= vars_.ao.size()) {
                return std::unexpected(SweepFailure{
                    2, fmt::format("channel {} has no analog output: the table holds {}", c,
                                   vars_.ao.size())});
            }
            if (c >= vars_.ai.size()) {
                return std::unexpected(SweepFailure{
                    2, fmt::format("channel {} has no analog input: the table holds {}", c,
                                   vars_.ai.size())});
            }
            channels_.push_back(c);
        }
    }
    for (const std::size_t c : channels_) {
        outputs_.push_back(vars_.ao[c]);
        inputs_.push_back(vars_.ai[c]);
    }
    return {};
}

Outcome<double> Run::driver_rate() {
    // 30 updates of a driver at 100 Hz give its rate to a few per cent, all the sweep needs of
    // it (the pause between polls, the settle windows); a longer watch only delays the run.
    ulvlibsh::LibShLivenessOptions watch;
    watch.measure = RATE_MEASURE;
    const std::optional<ulvlibsh::LibShLiveness> live =
        ulvlibsh::watch_driver(*vars_.watchdog, watch, [] { return support::stop_requested(); });
    if (!live) {
        return std::unexpected(stopped());
    }
    if (!live->alive) {
        return std::unexpected(SweepFailure{
            3, fmt::format("the driver is not alive: {} did not change within {} s",
                           name_of(*vars_.watchdog),
                           std::chrono::duration<double>(ulvlibsh::ALIVE_WINDOW).count())});
    }
    if (live->rate_hz && *live->rate_hz > 0.0) {
        return *live->rate_hz;
    }
    // A driver slower than the measurement: its changes over the whole watch.
    return std::max(1.0, static_cast<double>(live->changes)) /
           std::max(1e-3, std::chrono::duration<double>(live->watched).count());
}

Outcome<void> Run::outputs_hold(std::span<const std::int16_t> expected, bool written) const {
    for (std::size_t k = 0; k < outputs_.size(); ++k) {
        const std::int16_t now = outputs_[k]->read_short();
        if (now != expected[k]) {
            return std::unexpected(SweepFailure{
                1,
                fmt::format("{} was changed by another program: it holds {}, where kmvcal {} {}",
                            name_of(*outputs_[k]), now, written ? "wrote" : "found", expected[k])});
        }
    }
    return {};
}

Outcome<void> Run::next_sample() {
    for (;;) {
        if (support::stop_requested()) {
            return std::unexpected(stopped());
        }
        const Clock::time_point now = Clock::now();
        if (now - checked_ >= CHECK_PERIOD) {
            checked_ = now;
            table_.check();
            // A region that lost its name is no longer the driver's table for long: stop as
            // for any other change of the table, writing nothing more.
            if (const std::optional<std::string> changed = table_.changed()) {
                base::panic(fmt::format("{}; the sweep stops", *changed));
            }
            // Another program writing the outputs is found within a second, not only between
            // points.
            if (auto held = outputs_hold(written_, true); !held) {
                return held;
            }
        }
        if (now < next_allowed_) {
            support::pause_until(std::min(next_allowed_, now + 20ms));
            continue;
        }
        const std::uint16_t watchdog = vars_.watchdog->read_u16();
        if (watchdog != seen_) {
            seen_ = watchdog;
            seen_at_ = now;
        } else if (now - seen_at_ >= ulvlibsh::ALIVE_WINDOW) {
            return std::unexpected(SweepFailure{
                3, fmt::format("the driver stopped: {} has not changed for {} s",
                               name_of(*vars_.watchdog), seconds(ulvlibsh::ALIVE_WINDOW))});
        }
        if (const auto kept = take_sample(reader_, last_kept_, raw_)) {
            last_kept_ = kept;
            next_allowed_ = now + spacing_;
            return {};
        }
        support::pause_until(Clock::now() + poll_);
    }
}

void Run::tell(Progress progress) {
    if (io_.progress) {
        io_.progress(progress);
    }
    told_ = Clock::now();
}

std::optional<double> Run::seconds_left(std::size_t index, std::uint64_t still_needed,
                                        bool settling) const {
    const std::size_t after = settings_.points.size() - index - 1;
    double per_point = 0.0;
    if (!point_seconds_.empty()) {
        per_point = std::accumulate(point_seconds_.begin(), point_seconds_.end(), 0.0) /
                    static_cast<double>(point_seconds_.size());
    } else {
        const std::uint64_t needed =
            settings_.samples.value_or(std::max(last_needed_, settings_.min_samples));
        per_point =
            (static_cast<double>(needed) + 2.0 * static_cast<double>(window_)) / sample_rate_;
    }
    double here = static_cast<double>(still_needed) / sample_rate_;
    if (settling) {
        here = per_point;
    }
    return here + static_cast<double>(after) * per_point;
}

Outcome<void> Run::run_point(std::size_t index) {
    const std::int16_t set_point = settings_.points[index];
    const std::size_t n = channels_.size();
    if (auto held = outputs_hold(written_, index > 0); !held) {
        return held;
    }

    table_.check_records();
    guard_->arm();
    for (const ulvlibsh::LibShItem* output : outputs_) {
        output->write_short(set_point);
    }
    vars_.set_output_relay->write_byte(1);
    std::fill(written_.begin(), written_.end(), set_point);
    const Clock::time_point start = Clock::now();
    // Only updates the driver makes from now on count.
    last_kept_ = vars_.watchdog->read_u16();

    Progress progress;
    progress.point = index;
    progress.points = settings_.points.size();
    progress.set_point = set_point;
    tell(progress);

    // Settling.
    SettleRule rule(n, window_);
    std::vector<double> values(n);
    bool settled = true;
    while (!rule.settled()) {
        if (Clock::now() - start >= settings_.settle_timeout) {
            settled = false;
            break;
        }
        if (auto sample = next_sample(); !sample) {
            return sample;
        }
        std::transform(raw_.begin(), raw_.end(), values.begin(),
                       [](std::int16_t v) { return static_cast<double>(v); });
        rule.add(values);
        if (Clock::now() - told_ >= PROGRESS_PERIOD) {
            progress.samples = rule.samples();
            progress.seconds_left = seconds_left(index, 0, true);
            tell(progress);
        }
    }
    const double settle_s = seconds(Clock::now() - start);

    // Collecting.
    std::vector<RunningStats> stats(n);
    progress.phase = Progress::Phase::collecting;
    progress.samples = 0;
    progress.settle_s = settle_s;
    progress.settled = settled;
    std::uint64_t needed = settings_.samples.value_or(settings_.min_samples);
    for (;;) {
        const std::uint64_t count = stats.front().count();
        if (settings_.samples) {
            if (count >= *settings_.samples) {
                break;
            }
        } else if (count >= settings_.max_samples ||
                   (count >= settings_.min_samples && worst_sem(stats) <= settings_.sem_target)) {
            break;
        }
        if (auto sample = next_sample(); !sample) {
            return sample;
        }
        for (std::size_t i = 0; i < n; ++i) {
            stats[i].add(static_cast<double>(raw_[i]));
        }
        if (!settings_.samples && stats.front().count() >= 2) {
            // The samples the noisiest channel needs for its standard error to reach the target.
            double worst_sd = 0.0;
            for (const RunningStats& s : stats) {
                worst_sd = std::max(worst_sd, s.sd());
            }
            const double want = std::ceil(std::pow(worst_sd / settings_.sem_target, 2.0));
            needed = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::min(want, 1e12)),
                                               settings_.min_samples, settings_.max_samples);
        }
        if (Clock::now() - told_ >= PROGRESS_PERIOD) {
            progress.samples = stats.front().count();
            progress.worst_sem = worst_sem(stats);
            const std::uint64_t have = stats.front().count();
            progress.seconds_left = seconds_left(index, needed > have ? needed - have : 0, false);
            tell(progress);
        }
    }
    last_needed_ = stats.front().count();

    std::vector<std::optional<double>> references(n);
    if (settings_.reference) {
        progress.phase = Progress::Phase::reference;
        progress.samples = stats.front().count();
        progress.worst_sem = worst_sem(stats);
        progress.seconds_left.reset();
        tell(progress);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string question = fmt::format(
                "{} set to {} ({:+.4f} V), read by {} as {:.2f} ({:+.4f} V): the reference "
                "reading in volts? ",
                name_of(*outputs_[i]), set_point, set_point / COUNTS_PER_VOLT, name_of(*inputs_[i]),
                stats[i].mean(), stats[i].mean() / COUNTS_PER_VOLT);
            references[i] = io_.ask_volts(question);
            if (!references[i]) {
                // On a console Ctrl+C may end the read a moment before its stop request is
                // seen; give it that moment before taking the end of the input for one.
                if (support::stop_requested() || support::sleep_until_stop(Clock::now() + 200ms)) {
                    return std::unexpected(stopped());
                }
                return std::unexpected(SweepFailure{
                    1, "standard input ended before every reference reading was given"});
            }
        }
        // Nothing was watched while the operator typed: the driver's two seconds start again.
        seen_at_ = Clock::now();
    }

    if (auto held = outputs_hold(written_, true); !held) {
        return held;
    }
    for (std::size_t i = 0; i < n; ++i) {
        points_.push_back(ChannelPoint{.point = index,
                                       .set_point = set_point,
                                       .channel = channels_[i],
                                       .count = stats[i].count(),
                                       .mean = stats[i].mean(),
                                       .sd = stats[i].sd(),
                                       .sem = stats[i].sem(),
                                       .min = stats[i].min(),
                                       .max = stats[i].max(),
                                       .settle_s = settle_s,
                                       .settled = settled,
                                       .reference_volts = references[i]});
    }
    point_seconds_.push_back(seconds(Clock::now() - start));
    progress.phase = Progress::Phase::done;
    progress.samples = stats.front().count();
    progress.worst_sem = worst_sem(stats);
    progress.seconds_left = seconds_left(index, 0, false);
    if (index + 1 == settings_.points.size()) {
        progress.seconds_left = 0.0;
    }
    tell(progress);
    return {};
}

Outcome<SweepData> Run::go() {
    if (auto chosen = choose_channels(); !chosen) {
        return std::unexpected(chosen.error());
    }
    std::vector<const ulvlibsh::LibShItem*> used = outputs_;
    used.insert(used.end(), inputs_.begin(), inputs_.end());
    used.push_back(vars_.set_output_relay);
    used.push_back(vars_.watchdog);
    table_.watch(used);

    const auto rate = driver_rate();
    if (!rate) {
        return std::unexpected(rate.error());
    }
    sample_rate_ = std::min(*rate, settings_.rate_hz.value_or(*rate));
    // Polls several times per driver cycle, so that no update is missed; samples no closer
    // than the chosen rate allows (a little less, so that a sample due now is not put off a
    // whole cycle).
    poll_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::clamp(0.25 / *rate, 50e-6, 1e-3)));
    spacing_ = settings_.rate_hz && *settings_.rate_hz < *rate
                   ? std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(0.9 / *settings_.rate_hz))
                   : Clock::duration::zero();
    window_ = std::max<std::size_t>(
        MIN_WINDOW,
        static_cast<std::size_t>(std::llround(
            std::chrono::duration<double>(settings_.settle_window).count() * sample_rate_)));

    reader_.watchdog = [this] { return vars_.watchdog->read_u16(); };
    reader_.inputs = [this](std::span<std::int16_t> out) {
        for (std::size_t i = 0; i < inputs_.size(); ++i) {
            out[i] = inputs_[i]->read_short();
        }
    };
    raw_.assign(inputs_.size(), 0);
    seen_ = vars_.watchdog->read_u16();
    seen_at_ = checked_ = Clock::now();

    guard_.emplace(table_, outputs_, *vars_.set_output_relay, settings_.park, io_.say);
    written_.clear();
    for (std::size_t k = 0; k < outputs_.size(); ++k) {
        written_.push_back(guard_->saved(k));
    }
    const support::FineSleep fine_sleep;
    for (std::size_t index = 0; index < settings_.points.size(); ++index) {
        if (auto point = run_point(index); !point) {
            return std::unexpected(point.error());
        }
    }
    guard_->give_back();
    return SweepData{std::move(points_), *rate, sample_rate_};
}

}  // namespace

std::expected<SweepData, SweepFailure> run_sweep(ulvlibsh::LibShTable& table,
                                                 const SweepSettings& settings, const SweepIo& io) {
    Run run(table, settings, io);
    auto result = run.go();
    if (!result && io.failed) {
        io.failed(result.error());
    }
    return result;
}

}  // namespace kmvcal
