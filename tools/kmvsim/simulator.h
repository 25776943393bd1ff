// The simulated KMV device: what the driver writes into the shared variable table each cycle.
//
// Each analog input reads back the analog output of the same index through the channel's fixed
// gain and offset error plus Gaussian noise, rounded and clamped to a 16-bit count; an input
// without an output partner reads noise around its offset. The relay state follows the relay
// request, the connection variables read "connected" and the watchdog counts the cycles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "ulvlibsh/catalogue.h"

namespace kmvsim {

/// The random engine of a run; a seed makes the channel errors and the noise repeatable.
using Engine = std::mt19937_64;

/// How far the simulated device strays from an ideal loopback.
struct DeviceSettings {
    double noise = 1.5;          // standard deviation of the input noise, in counts
    double gain_spread = 0.01;   // each channel's gain lies in [1 - spread, 1 + spread]
    double offset_spread = 8.0;  // each channel's offset lies in [-spread, +spread], in counts
};

/// One analog input's fixed error: it reads `output * gain + offset`, plus noise.
struct ChannelError {
    double gain = 1.0;
    double offset = 0.0;
};

/// The errors of every analog input and the noise level, fixed for a run.
struct DeviceModel {
    std::vector<ChannelError> channels;  // channel i belongs to analog input i
    double noise = 0.0;                  // standard deviation in counts; 0 for none
};

/// Draws the fixed errors of `ai_channels` inputs, uniformly within the spreads.
DeviceModel draw_model(std::size_t ai_channels, const DeviceSettings& settings, Engine& engine);

/// The count an input reads for `output` (its partner's raw value, 0 without a partner) with
/// `error` and the noise sample `noise`: rounded half away from zero, clamped to int16.
std::int16_t input_count(double output, const ChannelError& error, double noise) noexcept;

/// One driver cycle: writes every analog input from its output partner, mirrors the relay
/// request into the relay state, marks the connection up and counts the watchdog on (wrapping
/// from 32767 to -32768). The model must hold one channel per analog input.
void step(const ulvlibsh::LibShCached& catalogue, const DeviceModel& model, Engine& engine);

/// Marks the connection down, as the driver leaves.
void disconnect(const ulvlibsh::LibShCached& catalogue);

}  // namespace kmvsim
