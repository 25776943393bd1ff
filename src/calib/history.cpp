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

namespace {

// Calls `step` with each of the `count` newest records of `history`, newest first, walking the
// storage from the end of each run.
template <typename Step>
void newest_first(const SampleHistory& history, std::size_t count, Step&& step) {
    const auto [older, newer] = history.runs();
    for (const std::span<const Sample> run : {newer, older}) {
        const Sample* record = run.data() + run.size();
        const std::size_t here = std::min(count, run.size());
        for (const Sample* const last = record - here; record != last;) {
            step(*--record);
        }
        count -= here;
    }
}

}  // namespace

ChannelStats window_stats_all(const SampleHistory& history, std::size_t window) noexcept {
    ChannelStats stats{};
    const std::size_t k = std::min(window, history.size());
    if (k == 0) {
        return stats;
    }
    // As mean_std does for one channel: the sum newest first, then the squared deviations in
    // the same order. The channels do not mix, so each channel's sums are those of mean_std.
    // Unrolled, the channels' accumulators stay in registers.
    const auto count = static_cast<double>(k);
    Sample sum{};
    newest_first(history, k, [&sum](const Sample& s) {
#pragma GCC unroll 8
        for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
            sum[c] += s[c];
        }
    });
    Sample mean{};
    for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
        mean[c] = sum[c] / count;
    }
    Sample squares{};
    newest_first(history, k, [&squares, &mean](const Sample& s) {
#pragma GCC unroll 8
        for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
            const double d = s[c] - mean[c];
            squares[c] += d * d;
        }
    });
    for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
        stats[c] = {mean[c], std::sqrt(squares[c] / count)};
    }
    return stats;
}

}  // namespace quimbrel::calib
