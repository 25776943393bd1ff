#include "src/calib/history.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/panic.h"

namespace quimbrel::calib {

void SampleHistory::append(const Sample& sample) {
    if (records_.size() < HISTORY_LEN) {
        records_.push_back(sample);
        return;
    }
    records_[oldest_] = sample;
    oldest_ = (oldest_ + 1) % HISTORY_LEN;
}

std::pair<double, double> mean_std(std::span<const double> values) noexcept {
    if (values.empty()) {
        return {0.0, 0.0};
    }
    const auto count = static_cast<double>(values.size());
    double sum = 0.0;
    for (const double v : values) {
        sum += v;
    }
    const double mean = sum / count;
    double squares = 0.0;
    for (const double v : values) {
        const double d = v - mean;
        squares += d * d;
    }
    return {mean, std::sqrt(squares / count)};
}

std::pair<double, double> window_stats(const SampleHistory& history, std::size_t channel,
                                       std::size_t window) {
    if (channel >= SAMPLE_CHANNELS) {
        base::panic(fmt::format("channel {} is out of range: a sample has {} channels", channel,
                                SAMPLE_CHANNELS));
    }
    const std::size_t k = std::min(window, history.size());
    if (history.empty()) {
        return {0.0, 0.0};
    }
    // The history never holds more than HISTORY_LEN records, so the window fits on the stack.
    std::array<double, HISTORY_LEN> values{};
    const std::size_t newest = history.size() - 1;
    for (std::size_t i = 0; i < k; ++i) {
        values[i] = history[newest - i][channel];
    }
    return mean_std(std::span<const double>(values.data(), k));
}

}  // namespace quimbrel::calib
