// Taking samples from a running driver and judging them: the statistics of a series, the rule
// that tells when an input has settled, and the test that keeps only new driver updates.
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

/// The largest standard error of the mean over `stats` (0 for none): the channel a point waits
/// for.
double worst_sem(std::span<const RunningStats> stats) noexcept;

/// True when a point has samples enough, every channel counted alike: `settings.samples` of
/// them; or at least `min_samples` with every standard error at most `sem_target`, or
/// `max_samples` whatever the errors.
bool enough_samples(const SweepSettings& settings, std::span<const RunningStats> stats) noexcept;

/// How many samples a point needs in all, as far as `stats` tell: the fixed count, or the
/// samples the noisiest channel's spread needs for its standard error to reach `sem_target`,
/// (sd / sem_target)^2 within `min_samples` to `max_samples`. For the time left of a run.
std::uint64_t samples_needed(const SweepSettings& settings,
                             std::span<const RunningStats> stats) noexcept;

/// When the inputs have settled after a step: the samples are cut into successive windows of
/// `window` samples, and the inputs have settled when, for every channel, the means of the last
/// two windows differ by no more than `k` times the standard error of their difference,
/// k sqrt(sem1^2 + sem2^2). A transient shows as a difference far larger than the noise allows;
/// a settled input passes about 99.7 % of the time per channel with k = 3.
class SettleRule {
  public:
    /// `channels` inputs; windows of `window` samples (at least 2).
    SettleRule(std::size_t channels, std::size_t window, double k = 3.0);

    /// Adds one sample (one value per channel). True once the inputs have settled; from then on
    /// it stays true.
    bool add(std::span<const double> sample);
    bool settled() const noexcept { return settled_; }
    /// Samples added so far.
    std::uint64_t samples() const noexcept { return samples_; }

  private:
    std::size_t window_;
    double k_;
    std::vector<RunningStats> previous_;
    std::vector<RunningStats> current_;
    bool have_previous_ = false;
    bool settled_ = false;
    std::uint64_t samples_ = 0;
};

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
