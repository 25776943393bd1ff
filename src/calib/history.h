// The sample history: the voltages of the last HISTORY_LEN cycles, and the window statistics
// that the display shows for each channel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ulvlibsh/device.h"

namespace quimbrel::calib {

/// Records kept in the history.
inline constexpr std::size_t HISTORY_LEN = 100;
/// Raw counts per volt; to_volts divides by it.
using ulvlibsh::COUNTS_PER_VOLT;
/// Channels in one sample.
inline constexpr std::size_t SAMPLE_CHANNELS = 8;

/// One cycle's voltages; element i belongs to AI channel i.
using Sample = std::array<double, SAMPLE_CHANNELS>;

/// A raw 16-bit count in volts: the count as a double, divided by COUNTS_PER_VOLT.
using ulvlibsh::to_volts;

/// A double-ended queue of samples, oldest first, holding at most HISTORY_LEN of them. Its
/// storage is allocated once, when it is created: appending never allocates.
class SampleHistory {
  public:
    SampleHistory() { records_.reserve(HISTORY_LEN); }

    /// Adds `sample` as the newest record; when that makes more than HISTORY_LEN, the oldest
    /// record goes.
    void append(const Sample& sample);

    std::size_t size() const noexcept { return records_.size(); }
    bool empty() const noexcept { return records_.empty(); }
    /// Record `i`, counted from the oldest (0) to the newest (size() - 1).
    const Sample& operator[](std::size_t i) const noexcept {
        std::size_t at = oldest_ + i;
        if (at >= records_.size()) {
            at -= records_.size();
        }
        return records_[at];
    }
    /// The records as they lie in storage: the first run followed by the second are the records
    /// from the oldest to the newest.
    std::array<std::span<const Sample>, 2> runs() const noexcept {
        const std::span<const Sample> all(records_);
        return {all.subspan(oldest_), all.first(oldest_)};
    }
    const Sample& front() const noexcept { return (*this)[0]; }
    const Sample& back() const noexcept { return (*this)[size() - 1]; }

  private:
    // Grows up to HISTORY_LEN records, then works as a ring: `oldest_` is where the oldest
    // record sits and where the next append overwrites.
    std::vector<Sample> records_;
    std::size_t oldest_ = 0;
};

/// Mean and population standard deviation of `values`, summed one at a time in order, in two
/// passes; (0, 0) for no values.
std::pair<double, double> mean_std(std::span<const double> values) noexcept;

/// Mean and standard deviation of `channel` over the `window` newest records (all records when
/// there are fewer), taken newest first; (0, 0) for an empty history. A channel outside 0 to 7
/// is a fatal error.
std::pair<double, double> window_stats(const SampleHistory& history, std::size_t channel,
                                       std::size_t window);

/// The mean and standard deviation of each channel, channel 0 first.
using ChannelStats = std::array<std::pair<double, double>, SAMPLE_CHANNELS>;

/// window_stats of every channel over the same `window`, to the last bit: each channel's values
/// are summed in the same order. The channels are summed side by side, in one pass over the
/// records for the sums and one for the squares.
ChannelStats window_stats_all(const SampleHistory& history, std::size_t window) noexcept;

}  // namespace quimbrel::calib
