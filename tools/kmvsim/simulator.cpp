#include "tools/kmvsim/simulator.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/panic.h"

namespace kmvsim {

DeviceModel draw_model(std::size_t ai_channels, const DeviceSettings& settings, Engine& engine) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    DeviceModel model;
    model.noise = settings.noise;
    model.tau_ms = settings.tau_ms;
    model.nonlinearity = settings.nonlinearity;
    model.noise_tau_ms = settings.noise_tau_ms;
    model.drift = settings.drift;
    model.hysteresis = settings.hysteresis;
    model.channels.reserve(ai_channels);
    for (std::size_t i = 0; i < ai_channels; ++i) {
        const double gain = 1.0 + settings.gain_spread * unit(engine);
        const double offset = settings.offset_spread * unit(engine);
        model.channels.push_back({gain, offset});
    }
    // After every gain and offset, and only with a drift: a seed's errors and its noise stay
    // what they are without one.
    if (settings.drift != 0.0) {
        for (ChannelError& channel : model.channels) {
            channel.drift_per_min = settings.drift * unit(engine);
        }
    }
    return model;
}

std::int16_t level_count(double level, double noise) noexcept {
    constexpr double lo = std::numeric_limits<std::int16_t>::min();
    constexpr double hi = std::numeric_limits<std::int16_t>::max();
    const double value = std::round(level + noise);
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<std::int16_t>(std::clamp(value, lo, hi));
}

std::int16_t input_count(double output, const ChannelError& error, double noise) noexcept {
    return level_count(output * error.gain + error.offset, noise);
}

double bow(double output, double nonlinearity) noexcept {
    const double x = output / BOW_FULL_SCALE;
    return nonlinearity * x * x;
}

double target_level(double output, const ChannelError& error, double nonlinearity) noexcept {
    // Without a bow the sum stays exactly what it is without the term.
    const double linear = output * error.gain + error.offset;
    return nonlinearity == 0.0 ? linear : linear + bow(output, nonlinearity);
}

Settling settling_for(const DeviceModel& model, double period_ms) {
    Settling settling;
    // 1 - exp(-period / tau) without the cancellation of a long tau.
    settling.fraction = model.tau_ms > 0.0 ? -std::expm1(-period_ms / model.tau_ms) : 1.0;
    if (model.noise_tau_ms > 0.0) {
        settling.noise_carry = std::exp(-period_ms / model.noise_tau_ms);
        // sqrt(1 - carry^2), again without the cancellation of a long time constant.
        settling.noise_fresh = std::sqrt(-std::expm1(-2.0 * period_ms / model.noise_tau_ms));
    }
    settling.period_ms = period_ms;
    return settling;
}

void step(const ulvlibsh::LibShCached& catalogue, const DeviceModel& model, Settling& settling,
          Engine& engine) {
    if (model.channels.size() != catalogue.ai.size()) {
        base::panic(fmt::format("device model holds {} channels for {} analog inputs",
                                model.channels.size(), catalogue.ai.size()));
    }
    const bool first = settling.levels.empty();
    if (!first && settling.levels.size() != catalogue.ai.size()) {
        base::panic(fmt::format("settling holds {} levels for {} analog inputs",
                                settling.levels.size(), catalogue.ai.size()));
    }
    if (first) {
        settling.levels.resize(catalogue.ai.size());
        settling.noise.resize(catalogue.ai.size());
        settling.outputs.resize(catalogue.ai.size());
        settling.directions.resize(catalogue.ai.size());
    }
    const double minutes = static_cast<double>(settling.cycles) * settling.period_ms / 60'000.0;
    // A zero deviation is outside what the normal distribution accepts.
    std::normal_distribution<double> gauss(0.0, model.noise > 0.0 ? model.noise : 1.0);
    for (std::size_t i = 0; i < catalogue.ai.size(); ++i) {
        const double output = i < catalogue.ao.size() ? catalogue.ao[i]->read_short() : 0.0;
        const ChannelError& error = model.channels[i];
        double target = target_level(output, error, model.nonlinearity);
        // Without a drift or a hysteresis the target stays exactly what it is without the terms.
        if (error.drift_per_min != 0.0) {
            target += error.drift_per_min * minutes;
        }
        int& direction = settling.directions[i];
        if (!first && output != settling.outputs[i]) {
            direction = output > settling.outputs[i] ? 1 : -1;
        }
        settling.outputs[i] = output;
        if (model.hysteresis != 0.0 && direction != 0) {
            target -= model.hysteresis * direction;
        }
        double& level = settling.levels[i];
        // A fraction of 1 takes the target itself, not a sum that may round off it.
        level = first || settling.fraction >= 1.0 ? target
                                                  : level + (target - level) * settling.fraction;
        double& noise = settling.noise[i];
        const double fresh = model.noise > 0.0 ? gauss(engine) : 0.0;
        // The first sample is one of the stationary noise; white noise is the sample itself.
        noise = first || settling.noise_carry == 0.0
                    ? fresh
                    : settling.noise_carry * noise + settling.noise_fresh * fresh;
        catalogue.ai[i]->write_short(level_count(level, noise));
    }
    ++settling.cycles;

    // The relay variables are one byte wide: the request's first byte is its value.
    const auto request = static_cast<std::uint16_t>(catalogue.set_output_relay->read_short());
    catalogue.get_output_relay->write_byte(static_cast<std::uint8_t>(request & 0xFFu));

    catalogue.connect_status->write_byte(1);
    catalogue.connect_indikator->write_byte(1);

    const auto count = static_cast<std::uint16_t>(catalogue.watchdog->read_short());
    catalogue.watchdog->write_short(
        static_cast<std::int16_t>(static_cast<std::uint16_t>(count + 1u)));
}

void step(const ulvlibsh::LibShCached& catalogue, const DeviceModel& model, Engine& engine) {
    Settling none;
    step(catalogue, model, none, engine);
}

void disconnect(const ulvlibsh::LibShCached& catalogue) {
    catalogue.connect_status->write_byte(0);
    catalogue.connect_indikator->write_byte(0);
}

std::string model_json(const DeviceModel& model, std::uint64_t seed, double period_ms) {
    // 17 significant digits give every double back exactly; the values are finite.
    std::string out =
        fmt::format(R"({{"seed":{},"noise":{:.17g},"tau_ms":{:.17g},"nonlinearity":{:.17g},)"
                    R"("noise_tau_ms":{:.17g},"drift_per_min":{:.17g},"hysteresis":{:.17g},)"
                    R"("period_ms":{:.17g},"channels":[)",
                    seed, model.noise, model.tau_ms, model.nonlinearity, model.noise_tau_ms,
                    model.drift, model.hysteresis, period_ms);
    for (std::size_t i = 0; i < model.channels.size(); ++i) {
        const ChannelError& channel = model.channels[i];
        fmt::format_to(std::back_inserter(out),
                       R"({}{{"gain":{:.17g},"offset":{:.17g},"drift_per_min":{:.17g}}})",
                       i == 0 ? "" : ",", channel.gain, channel.offset, channel.drift_per_min);
    }
    out += "]}";
    return out;
}

}  // namespace kmvsim
