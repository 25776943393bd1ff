/*
 * Collects raw counts from a driver and decides when a point has enough of them for its mean to be
 * trusted to a target uncertainty. Each sample feeds per-channel running statistics and an
 * interleaved store of raw values; the store is replayed to estimate autocorrelation, which turns
 * the count into effective samples. Adding a sample leaves the autocorrelation times as they were,
 * so uncertainties rest on the last estimate until it is renewed. The stopping test renews it when
 * due, while the forecast of samples needed only reads it.
 */
#include "tools/kmvcal/model/sampling.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/panic.h"
#include "tools/kmvcal/model/effective_samples.h"

namespace kmvcal {

// The first factor uses the old mean and the second the updated one; this makes m2_ the exact sum
// of squared deviations. For 1 then 3: delta is 2, the mean becomes 2, and m2_ grows by 2 * 1 = 2.
void RunningStats::add(double value) noexcept {
    ++count_;
    if (count_ == 1) {
        mean_ = min_ = max_ = value;
        m2_ = 0.0;
        return;
    }
    const double delta = value - mean_;
    mean_ += delta / static_cast<double>(count_);
    m2_ += delta * (value - mean_);
    min_ = std::min(min_, value);
    max_ = std::max(max_, value);
}

double RunningStats::sd() const noexcept {
    return count_ < 2 ? 0.0 : std::sqrt(m2_ / static_cast<double>(count_ - 1));
}

double RunningStats::sem() const noexcept {
    return count_ < 2 ? 0.0 : sd() / std::sqrt(static_cast<double>(count_));
}

PointSamples::PointSamples(std::size_t channels)
    : PointSamples(channels, std::vector<Prior>(channels)) {}

PointSamples::PointSamples(std::size_t channels, std::vector<Prior> priors)
    : stats_(channels),
      tau_(channels, 1.0),
      own_tau_(channels, 1.0),
      pooled_(channels, 1.0),
      priors_(std::move(priors)) {
    // Tests the member, since the parameter has already been moved from.
    if (priors_.size() != channels) {
        base::panic("a point's samples need a prior for each channel");
    }
}

// Adds the unpooled estimate, so earlier points are not counted twice. Call estimate() after the
// last add(), or the new count is weighted with an old time.
PointSamples::Prior PointSamples::prior_after(std::size_t channel) const {
    Prior prior = priors_.at(channel);
    prior.samples += static_cast<double>(count_);
    prior.weighted_tau += static_cast<double>(count_) * own_tau_.at(channel);
    return prior;
}

void PointSamples::add(std::span<const std::int16_t> sample) {
    if (sample.size() != stats_.size()) {
        base::panic("a sample of a point holds another number of channels");
    }
    for (std::size_t i = 0; i < sample.size(); ++i) {
        stats_[i].add(static_cast<double>(sample[i]));
    }
    values_.insert(values_.end(), sample.begin(), sample.end());
    ++count_;
}

std::vector<double> PointSamples::series(std::size_t channel) const {
    std::vector<double> out;
    out.reserve(count_);
    // With three channels, channel 1 reads indices 1, 4, 7 and so on.
    for (std::size_t k = channel; k < values_.size(); k += stats_.size()) {
        out.push_back(static_cast<double>(values_[k]));
    }
    return out;
}

void PointSamples::estimate() {
    for (std::size_t i = 0; i < stats_.size(); ++i) {
        own_tau_[i] = effective_samples(series(i)).raw_tau;
        const auto n = static_cast<double>(count_);
        const double pooled =
            (priors_[i].weighted_tau + n * own_tau_[i]) / (priors_[i].samples + n);
        // Kept unclamped so that shared_tau() averages estimates scattering to both sides of 1;
        // clamping each first would raise the mean.
        pooled_[i] = pooled;
        tau_[i] = std::max(1.0, pooled);
    }
    // At 80 samples the next estimate is due at 90. Below 8 the eighth rounds to 0, and the + 1
    // still moves it forward.
    next_estimate_ = std::max<std::uint64_t>(count_ + 1, count_ + count_ / 8);
}

double PointSamples::n_eff(std::size_t channel) const {
    return static_cast<double>(count_) / tau_.at(channel);
}

double PointSamples::type_a(std::size_t channel) const {
    return type_a_uncertainty(stats_.at(channel).sd(), n_eff(channel));
}

double PointSamples::worst_type_a() const {
    double worst = 0.0;
    for (std::size_t i = 0; i < stats_.size(); ++i) {
        worst = std::max(worst, type_a(i));
    }
    return worst;
}

double PointSamples::shared_tau() const {
    double sum = 0.0;
    for (const double t : pooled_) {
        sum += t;
    }
    return std::max(1.0, sum / static_cast<double>(std::max<std::size_t>(pooled_.size(), 1)));
}

double PointSamples::worst_shared_type_a() const {
    const double n_eff = static_cast<double>(count_) / shared_tau();
    double worst = 0.0;
    for (const RunningStats& s : stats_) {
        worst = std::max(worst, type_a_uncertainty(s.sd(), n_eff));
    }
    return worst;
}

bool enough_samples(const SweepSettings& settings, PointSamples& samples) {
    const std::uint64_t count = samples.count();
    // A fixed count returns before any estimate is made here.
    if (settings.samples) {
        return count >= *settings.samples;
    }
    if (count >= settings.max_samples) {
        return true;
    }
    if (count < settings.min_samples) {
        return false;
    }
    if (samples.estimate_due()) {
        samples.estimate();
    }
    if (samples.worst_shared_type_a() > settings.sem_target) {
        return false;
    }
    // Good enough on an older estimate of the correlation: confirmed on all the samples.
    samples.estimate();
    // The fresh estimate may be longer and turn the answer back to no, so collection goes on.
    return samples.worst_shared_type_a() <= settings.sem_target;
}

std::uint64_t samples_needed(const SweepSettings& settings, const PointSamples& samples) noexcept {
    if (settings.samples) {
        return *settings.samples;
    }
    if (samples.count() < 2) {
        return settings.min_samples;
    }
    double want = 0.0;
    for (std::size_t i = 0; i < samples.channels(); ++i) {
        const double sd = samples.stats(i).sd();
        // An sd of 1.5, a target of 0.1 and a shared time of 5 ask for 225 * 5 = 1125 samples.
        want = std::max(want, std::pow(sd / settings.sem_target, 2.0) * samples.shared_tau());
    }
    // Capped before the cast, because converting a double too large for the integer type is
    // undefined.
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::min(std::ceil(want), 1e12)),
                                     settings.min_samples, settings.max_samples);
}

std::optional<std::uint16_t> take_sample(const DriverReader& reader,
                                         std::optional<std::uint16_t> last,
                                         std::span<std::int16_t> out) {
    const std::uint16_t before = reader.watchdog();
    // Compared for equality, not order, so a wrap from 65535 to 0 counts as new.
    if (last && before == *last) {
        return std::nullopt;
    }
    reader.inputs(out);
    // By now `out` is overwritten, so its contents count only when a value is returned.
    if (reader.watchdog() != before) {
        return std::nullopt;
    }
    return before;
}

}  // namespace kmvcal
