// What the programs know of the KMV device beyond the table's records: how a raw count reads in
// volts, which analog outputs and inputs form a channel, and how a channel's gain error is told.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ulvlibsh/catalogue.h"

namespace ulvlibsh {

/// Raw counts per volt of the analog inputs and outputs: 8191 counts are 10 V.
inline constexpr double COUNTS_PER_VOLT = 819.1;

/// A raw 16-bit count in volts: the count as a double, divided by COUNTS_PER_VOLT.
constexpr double to_volts(std::int16_t raw) noexcept {
    return static_cast<double>(raw) / COUNTS_PER_VOLT;
}

/// A number of counts (a mean, an offset) in volts.
constexpr double counts_to_volts(double counts) noexcept {
    return counts / COUNTS_PER_VOLT;
}

/// A reading in volts in counts.
constexpr double volts_to_counts(double volts) noexcept {
    return volts * COUNTS_PER_VOLT;
}

/// How many analog channels the table pairs: channel i is analog output i written and analog
/// input i read, for every i below the length of the shorter family.
std::size_t analog_pairs(const LibShCached& catalogue) noexcept;

/// A fitted gain's error in parts per million: (gain - 1) x 10^6.
constexpr double gain_error_ppm(double gain) noexcept {
    return (gain - 1.0) * 1e6;
}

}  // namespace ulvlibsh
