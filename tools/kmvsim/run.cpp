#include "tools/kmvsim/run.h"

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/log_sinks.h"
#include "base/os_error.h"
#include "base/panic.h"
#include "support/attach.h"
#include "support/console.h"
#include "support/definition_files.h"
#include "support/messages.h"
#include "support/schedule.h"
#include "support/stop.h"
#include "ulvlibsh/liveness.h"
#include "ulvlibsh/table.h"
#include "ulvlibsh/value.h"

namespace kmvsim {
namespace {

// The settling, the bow, the noise's low pass, the drift and the hysteresis for the start-up
// record, when the run has them: without them the record reads as it always has.
std::string shaping_text(const DeviceSettings& device) {
    std::string out;
    if (device.tau_ms != 0.0) {
        out += fmt::format(", tau {} ms", device.tau_ms);
    }
    if (device.nonlinearity != 0.0) {
        out += fmt::format(", nonlinearity {}", device.nonlinearity);
    }
    if (device.noise_tau_ms != 0.0) {
        out += fmt::format(", noise tau {} ms", device.noise_tau_ms);
    }
    if (device.drift != 0.0) {
        out += fmt::format(", drift up to {} counts/min", device.drift);
    }
    if (device.hysteresis != 0.0) {
        out += fmt::format(", hysteresis {}", device.hysteresis);
    }
    return out;
}

std::uint64_t random_seed() {
    std::random_device device;
    return (std::uint64_t{device()} << 32) | device();
}

// True when another driver is writing the table: its watchdog advanced within
// OTHER_DRIVER_WINDOW. Empty when a stop was requested while watching.
std::optional<bool> another_driver_alive(const ulvlibsh::LibShCached& catalogue) {
    const std::optional<ulvlibsh::LibShLiveness> seen = ulvlibsh::watch_driver(
        *catalogue.watchdog,
        {.window = OTHER_DRIVER_WINDOW, .measure = std::chrono::nanoseconds::zero()},
        [] { return support::stop_requested(); });
    if (!seen) {
        return std::nullopt;
    }
    return seen->alive;
}

/// Writes `text` into the variable `name` when the table has it and its type takes the text.
void write_if_there(const ulvlibsh::LibShTable& table, std::string_view name,
                    const std::string& text) {
    const ulvlibsh::LibShItem* item = table.find(std::string(name));
    if (item == nullptr) {
        return;
    }
    const std::optional<ulvlibsh::LibShValueType> type = ulvlibsh::value_type(item->raw().type_);
    if (!type) {
        return;
    }
    if (const auto value = ulvlibsh::parse_value(*type, text)) {
        ulvlibsh::write_value(*item, *value);
    }
}

}  // namespace

void write_device_identity(const ulvlibsh::LibShTable& table, const Settings& settings) {
    write_if_there(table, "KMVSH_DeviceName", settings.device_name);
    write_if_there(table, "KMVSH_FirmwareVersion", std::to_string(settings.firmware));
}

void log_to_stderr() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_pattern("%Y-%m-%d %H:%M:%S.%f [%l] %n: %v");
    base::log::install({sink}, base::log::Level::info);
}

support::ExitStatus run(const Settings& settings) {
    base::log::Logger& log = base::log::target("kmvsim");
    const std::uint64_t seed = settings.seed ? *settings.seed : random_seed();
    const DeviceSettings& device = settings.device;

    if (auto readable = support::check_definition_files(settings.root); !readable) {
        support::say_error(readable.error());
        return support::ExitStatus::error;
    }
    // A stop requested while another process holds the region ends the wait, and the run.
    std::optional<ulvlibsh::LibShTable> table =
        support::attach_table(ulvlibsh::LibShSettings::in(settings.root, settings.region));
    if (!table) {
        QLOG_INFO(log, "stop requested before region {} could be attached", settings.region);
        return support::ExitStatus::success;
    }
    const ulvlibsh::LibShCached& catalogue = table->catalogue();
    // Two drivers would write the same inputs: a region someone else held is watched before
    // anything of this run goes into it.
    if (!table->first_holder() && !settings.force) {
        QLOG_INFO(log, "region {} is held by another process: watching its watchdog for {} ms",
                  settings.region, OTHER_DRIVER_WINDOW.count());
        const std::optional<bool> alive = another_driver_alive(catalogue);
        if (!alive) {
            QLOG_INFO(log, "stop requested while watching the watchdog of region {}",
                      settings.region);
            return support::ExitStatus::success;
        }
        if (*alive) {
            support::say_error(fmt::format(
                "another driver is writing region {} (its watchdog is advancing): stop it first, "
                "or start with --force",
                settings.region));
            return support::ExitStatus::error;
        }
    }
    write_device_identity(*table, settings);
    Engine engine(seed);
    const DeviceModel model = draw_model(catalogue.ai.size(), device, engine);
    QLOG_INFO(log,
              "attached to region {} from {}: {} analog inputs, {} analog outputs; seed {}, "
              "noise {}, gain spread {}, offset spread {}, period {} ms{}",
              settings.region, settings.root, catalogue.ai.size(), catalogue.ao.size(), seed,
              device.noise, device.gain_spread, device.offset_spread, settings.period_ms,
              shaping_text(device));
    if (settings.print_model) {
        const std::string line = model_json(model, seed, settings.period_ms) + "\n";
        if (const int error = support::write_stdout(line); error != 0) {
            base::panic(fmt::format("cannot write the model to standard output: {}",
                                    base::os_error_text(error)));
        }
    }
    Settling settling = settling_for(model, settings.period_ms);

    // A fixed schedule; after a stall the next cycle starts at once, without a burst.
    support::Pace pace(std::chrono::milliseconds(settings.period_ms),
                       std::chrono::steady_clock::now());
    do {
        step(catalogue, model, settling, engine);
    } while (!support::sleep_until_stop(pace.next(std::chrono::steady_clock::now())));

    disconnect(catalogue);
    QLOG_INFO(log, "stop requested, releasing region {}", settings.region);
    return support::ExitStatus::success;
}

}  // namespace kmvsim
