// The simulated KMV device: what the driver writes into the shared variable table each cycle.
//
// Each analog input reads back the analog output of the same index through the channel's fixed
// gain and offset error plus Gaussian noise, rounded and clamped to a 16-bit count; an input
// without an output partner reads noise around its offset. Optionally the input's target also
// bows quadratically with the output (C x (output / 8192)^2 counts: C counts at +-8192), drifts
// linearly in time (each channel's own rate, counts per minute of the run's cycles x the nominal
// period) and lags H counts behind the way its output last moved (hysteresis); the input settles
// first-order towards its target with a time constant tau, advanced once each nominal cycle
// period. The noise is added after the settling: white by default, so samples stay independent,
// or low-passed first order (its own time constant) with the same standard deviation. The relay
// state follows the relay request, the connection variables read "connected" and the watchdog
// counts the cycles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ulvlibsh/catalogue.h"

namespace kmvsim {

/// The random engine of a run; a seed makes the channel errors and the noise repeatable.
using Engine = std::mt19937_64;

/// The output at which the quadratic bow of the inputs reaches its full size.
inline constexpr double BOW_FULL_SCALE = 8192.0;

/// How far the simulated device strays from an ideal loopback.
struct DeviceSettings {
    double noise = 1.5;          // standard deviation of the input noise, in counts
    double gain_spread = 0.01;   // each channel's gain lies in [1 - spread, 1 + spread]
    double offset_spread = 8.0;  // each channel's offset lies in [-spread, +spread], in counts
    double tau_ms = 0.0;         // time constant of the inputs' settling, in ms; 0 for none
    double nonlinearity = 0.0;   // counts the bow adds at an output of +-8192; may be negative
    double noise_tau_ms = 0.0;   // time constant of the noise's low pass, in ms; 0: white noise
    double drift = 0.0;          // counts per minute at most; each channel drifts a share of it
    double hysteresis = 0.0;     // counts an input lags behind its output's last move
};

/// One analog input's fixed error: it reads `output * gain + offset`, plus noise; the offset
/// moves by `drift_per_min` counts each minute of the run.
struct ChannelError {
    double gain = 1.0;
    double offset = 0.0;
    double drift_per_min = 0.0;
};

/// The errors of every analog input, the noise, the settling, the bow, the drift and the
/// hysteresis, fixed for a run.
struct DeviceModel {
    std::vector<ChannelError> channels;  // channel i belongs to analog input i
    double noise = 0.0;                  // standard deviation in counts; 0 for none
    double tau_ms = 0.0;                 // time constant of the settling in ms; 0 for none
    double nonlinearity = 0.0;           // counts of the bow at an output of +-8192
    double noise_tau_ms = 0.0;           // time constant of the noise's low pass; 0: white
    double drift = 0.0;                  // the largest drift, in counts per minute
    double hysteresis = 0.0;             // counts an input lags behind its output's last move
};

/// Draws the fixed errors of `ai_channels` inputs, uniformly within the spreads: each channel's
/// gain, then its offset. With a drift, each channel's share of it follows, drawn uniformly in
/// [-1, 1] after every gain and offset, so that the gains and offsets of a seed stay what they
/// are without it. The noise, the settling, the bow and the hysteresis come from `settings` as
/// they are.
DeviceModel draw_model(std::size_t ai_channels, const DeviceSettings& settings, Engine& engine);

/// The count an input reads for `output` (its partner's raw value, 0 without a partner) with
/// `error` and the noise sample `noise`: rounded half away from zero, clamped to int16.
std::int16_t input_count(double output, const ChannelError& error, double noise) noexcept;

/// The count of an input whose level (target, after settling) is `level`, with the noise sample
/// `noise` added: rounded half away from zero, clamped to int16; 0 for NaN.
std::int16_t level_count(double level, double noise) noexcept;

/// The quadratic bow of an input at `output`: nonlinearity x (output / 8192)^2 counts.
double bow(double output, double nonlinearity) noexcept;

/// The level an input settles to for `output`: output x gain + offset + the bow.
double target_level(double output, const ChannelError& error, double nonlinearity) noexcept;

/// Each analog input's state, carried from one cycle to the next: its settled level, which every
/// cycle covers `fraction` of the way to its target (1 - exp(-period / tau)); its noise, which
/// low-passed keeps `noise_carry` of itself (exp(-period / noise tau)) and adds
/// `noise_fresh` (sqrt(1 - carry^2)) of a new sample, so that its deviation stays the model's;
/// its output of the last cycle and the way that output last moved. The first cycle starts each
/// input at its target and its noise at a sample of the stationary noise, so a run has no
/// transient at its start; `cycles` counts the cycles done, the drift's clock.
struct Settling {
    double fraction = 1.0;        // of the way covered per cycle; 1: the target at once
    double noise_carry = 0.0;     // of the last noise kept per cycle; 0: white noise
    double noise_fresh = 1.0;     // of the new sample added per cycle
    double period_ms = 0.0;       // the nominal period, to turn cycles into time
    std::uint64_t cycles = 0;     // the cycles done before this one
    std::vector<double> levels;   // channel i's level; empty before the first cycle
    std::vector<double> noise;    // channel i's last noise sample
    std::vector<double> outputs;  // channel i's output of the last cycle
    std::vector<int> directions;  // +1: channel i's output last went up, -1 down, 0 not yet
};

/// The settling of `model`'s inputs at one cycle each `period_ms` (the nominal period, so that a
/// seeded run repeats whatever the scheduling): a fraction of 1 when tau is 0, a carry of 0
/// when the noise tau is 0.
Settling settling_for(const DeviceModel& model, double period_ms);

/// One driver cycle: writes every analog input from its output partner, its target shifted by
/// the drift (the channel's rate x cycles done x period) and by -H when the output last went up,
/// +H when it last went down (0 before its first move), settling each through `settling`,
/// adding the noise one draw per input and cycle, in the order of the inputs; mirrors the relay
/// request into the relay state, marks the connection up and counts the watchdog on (wrapping from
/// 32767 to -32768). The model must hold one channel per analog input.
void step(const ulvlibsh::LibShCached& catalogue, const DeviceModel& model, Settling& settling,
          Engine& engine);

/// One driver cycle without settling state: every input reads its target at once, as at the
/// first cycle of a run (no drift yet, no hysteresis, a fresh noise sample).
void step(const ulvlibsh::LibShCached& catalogue, const DeviceModel& model, Engine& engine);

/// Marks the connection down, as the driver leaves.
void disconnect(const ulvlibsh::LibShCached& catalogue);

/// The model of a run as one line of JSON, without a line feed: {"seed":S,"noise":N,
/// "tau_ms":T,"nonlinearity":C,"noise_tau_ms":T,"drift_per_min":D,"hysteresis":H,
/// "period_ms":P,"channels":[{"gain":g,"offset":o,"drift_per_min":d},...]}, channel i for
/// analog input i, every double to 17 significant digits (it reads back exactly).
std::string model_json(const DeviceModel& model, std::uint64_t seed, double period_ms);

}  // namespace kmvsim
