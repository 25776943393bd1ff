#include "tools/kmvsim/simulator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/panic.h"

namespace kmvsim {

DeviceModel draw_model(std::size_t ai_channels, const DeviceSettings& settings, Engine& engine) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    DeviceModel model;
    model.noise = settings.noise;
    model.channels.reserve(ai_channels);
    for (std::size_t i = 0; i < ai_channels; ++i) {
        const double gain = 1.0 + settings.gain_spread * unit(engine);
        const double offset = settings.offset_spread * unit(engine);
        model.channels.push_back({gain, offset});
    }
    return model;
}

std::int16_t input_count(double output, const ChannelError& error, double noise) noexcept {
    constexpr double lo = std::numeric_limits<std::int16_t>::min();
    constexpr double hi = std::numeric_limits<std::int16_t>::max();
    const double value = std::round(output * error.gain + error.offset + noise);
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<std::int16_t>(std::clamp(value, lo, hi));
}

void step(const ulvlibsh::LibShCached& catalogue, const DeviceModel& model, Engine& engine) {
    if (model.channels.size() != catalogue.ai.size()) {
        base::panic(fmt::format("device model holds {} channels for {} analog inputs",
                                model.channels.size(), catalogue.ai.size()));
    }
    // A zero deviation is outside what the normal distribution accepts.
    std::normal_distribution<double> gauss(0.0, model.noise > 0.0 ? model.noise : 1.0);
    for (std::size_t i = 0; i < catalogue.ai.size(); ++i) {
        const double output = i < catalogue.ao.size() ? catalogue.ao[i]->read_short() : 0.0;
        const double noise = model.noise > 0.0 ? gauss(engine) : 0.0;
        catalogue.ai[i]->write_short(input_count(output, model.channels[i], noise));
    }

    // The relay variables are one byte wide: the request's first byte is its value.
    const auto request = static_cast<std::uint16_t>(catalogue.set_output_relay->read_short());
    catalogue.get_output_relay->write_byte(static_cast<std::uint8_t>(request & 0xFFu));

    catalogue.connect_status->write_byte(1);
    catalogue.connect_indikator->write_byte(1);

    const auto count = static_cast<std::uint16_t>(catalogue.watchdog->read_short());
    catalogue.watchdog->write_short(
        static_cast<std::int16_t>(static_cast<std::uint16_t>(count + 1u)));
}

void disconnect(const ulvlibsh::LibShCached& catalogue) {
    catalogue.connect_status->write_byte(0);
    catalogue.connect_indikator->write_byte(0);
}

}  // namespace kmvsim
