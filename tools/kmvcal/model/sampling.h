// Taking samples from a running driver and judging them: the statistics of a series, the samples
// of a point and when they are enough, and the test that keeps only new driver updates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "tools/kmvcal/model/sweep_settings.h"

namespace kmvcal {

/// Mean, spread and range of a series, added one value at a time (Welford's update, so that
/// a large common level does not cost the spread its digits).
class RunningStats {
  public:
    void add(double value) noexcept;
    std::uint64_t count() const noexcept { return count_; }
    double mean() const noexcept { return mean_; }
    /// The sample standard deviation (n - 1); 0 for fewer than two values.
    double sd() const noexcept;
    /// The standard error of the mean, sd / sqrt(n); 0 for fewer than two values.
    double sem() const noexcept;
    double min() const noexcept { return min_; }
    double max() const noexcept { return max_; }

  private:
    std::uint64_t count_ = 0;
    double mean_ = 0.0;
    double m2_ = 0.0;
    double min_ = 0.0;
    double max_ = 0.0;
};

/// The samples of one point as they are collected: per channel the running statistics and the
/// series, whose effective samples are estimated again each time it has grown by an eighth
/// (in between, the last estimate's autocorrelation time is carried over to the new count).
class PointSamples {
  public:
    /// The autocorrelation a channel showed at earlier points: their samples and the sum of
    /// their estimates weighted by them. The correlation of a channel's noise is the channel's,
    /// not the point's: pooled with the earlier points, the estimate scatters less than one
    /// point's alone (whose error is some 30 % at a few hundred samples).
    struct Prior {
        double samples = 0.0;
        double weighted_tau = 0.0;  // sum of samples x tau
    };

    explicit PointSamples(std::size_t channels);
    /// With each channel's prior (one per channel).
    PointSamples(std::size_t channels, std::vector<Prior> priors);

    /// Adds one sample, one count per channel.
    void add(std::span<const std::int16_t> sample);
    std::size_t channels() const noexcept { return stats_.size(); }
    std::uint64_t count() const noexcept { return count_; }
    const RunningStats& stats(std::size_t channel) const { return stats_.at(channel); }
    /// Channel `channel`'s values in the order taken.
    std::vector<double> series(std::size_t channel) const;
    /// Estimates every channel's effective samples from all its samples now.
    void estimate();
    /// The integrated autocorrelation time of `channel` as last estimated, pooled with its
    /// prior and held to at least 1 (1 before).
    double tau(std::size_t channel) const { return tau_.at(channel); }
    /// This point's own estimate of `channel`'s autocorrelation time, before pooling and
    /// holding: what the next point's prior adds.
    double own_tau(std::size_t channel) const { return own_tau_.at(channel); }
    /// The prior of the next point: `prior` with this point's samples added.
    Prior prior_after(std::size_t channel) const;
    /// count / tau.
    double n_eff(std::size_t channel) const;
    /// The type A standard uncertainty of the channel's mean, sd / sqrt(n_eff).
    double type_a(std::size_t channel) const;
    /// The largest type A standard uncertainty over the channels, each with its own
    /// autocorrelation time: what the points state.
    double worst_type_a() const;
    /// The autocorrelation time the channels share: the mean of their pooled estimates, held to
    /// at least 1. Each channel's own estimate scatters by some 30 % at a few hundred samples,
    /// and a point that waited for the worst of several such estimates would take a third more
    /// samples than white noise needs; their mean scatters less by the root of their number.
    double shared_tau() const;
    /// The largest type A standard uncertainty over the channels at the shared autocorrelation
    /// time, sd sqrt(shared_tau / n): what a point's collection waits for. A channel whose own
    /// correlation is longer than the others' states its larger uncertainty.
    double worst_shared_type_a() const;
    /// True when the samples are due for a new estimate (they grew by an eighth).
    bool estimate_due() const noexcept { return count_ >= next_estimate_; }

  private:
    std::vector<RunningStats> stats_;
    std::vector<std::int16_t> values_;  // sample by sample, channel by channel
    std::vector<double> tau_;
    std::vector<double> own_tau_;
    std::vector<double> pooled_;  // before it is held to at least 1
    std::vector<Prior> priors_;
    std::uint64_t count_ = 0;
    std::uint64_t next_estimate_ = 8;
};

/// True when a point has samples enough, every channel counted alike: `settings.samples` of
/// them; or at least `min_samples` with every type A standard uncertainty at the shared
/// autocorrelation time (worst_shared_type_a) at most `sem_target`, or `max_samples` whatever
/// they are. Estimates the effective samples again when
/// they are due, and before it says yes on the strength of an older estimate.
bool enough_samples(const SweepSettings& settings, PointSamples& samples);

/// How many samples a point needs in all, as far as `samples` tell: the fixed count, or the
/// samples the noisiest channel needs for its type A uncertainty to reach `sem_target`,
/// (sd / sem_target)^2 shared_tau, within `min_samples` to `max_samples`. For the time left.
std::uint64_t samples_needed(const SweepSettings& settings, const PointSamples& samples) noexcept;

/// Reads the driver's state once: its watchdog and the chosen inputs.
struct DriverReader {
    std::function<std::uint16_t()> watchdog;
    /// Fills one raw count per chosen input.
    std::function<void(std::span<std::int16_t>)> inputs;
};

/// One try at a new driver update: reads the watchdog, and when it differs from `last` (the
/// watchdog of the last sample kept) reads the inputs into `out` and the watchdog again. The
/// sample is whole when both watchdog reads agree: then it is kept, and the watchdog it belongs
/// to is returned. Empty when the driver has not written since `last` or was writing while the
/// inputs were read (the next try takes the update).
std::optional<std::uint16_t> take_sample(const DriverReader& reader,
                                         std::optional<std::uint16_t> last,
                                         std::span<std::int16_t> out);

}  // namespace kmvcal
