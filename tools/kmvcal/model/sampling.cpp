#include "tools/kmvcal/model/sampling.h"

#include <algorithm>
#include <cmath>

#include "base/panic.h"

namespace kmvcal {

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

double worst_sem(std::span<const RunningStats> stats) noexcept {
    double worst = 0.0;
    for (const RunningStats& s : stats) {
        worst = std::max(worst, s.sem());
    }
    return worst;
}

bool enough_samples(const SweepSettings& settings, std::span<const RunningStats> stats) noexcept {
    const std::uint64_t count = stats.empty() ? 0 : stats.front().count();
    if (settings.samples) {
        return count >= *settings.samples;
    }
    return count >= settings.max_samples ||
           (count >= settings.min_samples && worst_sem(stats) <= settings.sem_target);
}

std::uint64_t samples_needed(const SweepSettings& settings,
                             std::span<const RunningStats> stats) noexcept {
    if (settings.samples) {
        return *settings.samples;
    }
    if (stats.empty() || stats.front().count() < 2) {
        return settings.min_samples;
    }
    double worst_sd = 0.0;
    for (const RunningStats& s : stats) {
        worst_sd = std::max(worst_sd, s.sd());
    }
    const double want = std::ceil(std::pow(worst_sd / settings.sem_target, 2.0));
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::min(want, 1e12)),
                                     settings.min_samples, settings.max_samples);
}

SettleRule::SettleRule(std::size_t channels, std::size_t window, double k)
    : window_(std::max<std::size_t>(window, 2)), k_(k), previous_(channels), current_(channels) {}

bool SettleRule::add(std::span<const double> sample) {
    if (sample.size() != current_.size()) {
        base::panic("a sample of the settle rule holds another number of channels");
    }
    ++samples_;
    if (settled_) {
        return true;
    }
    for (std::size_t i = 0; i < sample.size(); ++i) {
        current_[i].add(sample[i]);
    }
    if (current_.front().count() < window_) {
        return false;
    }
    if (have_previous_) {
        settled_ = true;
        for (std::size_t i = 0; i < current_.size(); ++i) {
            const double se = std::hypot(previous_[i].sem(), current_[i].sem());
            if (std::abs(current_[i].mean() - previous_[i].mean()) > k_ * se) {
                settled_ = false;
                break;
            }
        }
    }
    previous_ = current_;
    have_previous_ = true;
    std::fill(current_.begin(), current_.end(), RunningStats{});
    return settled_;
}

std::optional<std::uint16_t> take_sample(const DriverReader& reader,
                                         std::optional<std::uint16_t> last,
                                         std::span<std::int16_t> out) {
    const std::uint16_t before = reader.watchdog();
    if (last && before == *last) {
        return std::nullopt;
    }
    reader.inputs(out);
    if (reader.watchdog() != before) {
        return std::nullopt;
    }
    return before;
}

}  // namespace kmvcal
