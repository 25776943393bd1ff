// kmvsim: plays the KMV driver on a machine without the device. It attaches to the shared
// variable table like the driver (either before or after the monitor), loops every analog output
// back into the analog input of the same index through the device model of simulator.h, and runs
// until a stop is requested (SIGINT or SIGTERM; on Windows a console control event), then
// releases the table and ends with status 0.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <CLI/CLI.hpp>

#include "base/log_sinks.h"
#include "base/os_error.h"
#include "base/panic.h"
#include "support/cli/options.h"
#include "support/stop.h"
#include "support/cli/options.h"
#include "support/console.h"
#include "support/schedule.h"
#include "tools/kmvsim/simulator.h"
#include "ulvlibsh/table.h"

namespace {

const CLI::Validator finite_non_negative =
    support::finite_number({.lo = 0.0}, "must be a finite number, 0 or more", "NUMBER>=0");
const CLI::Validator finite = support::finite_number({}, "must be a finite number", "NUMBER");

// The settling and the bow for the start-up record, when the run has them: without them the
// record reads as it always has.
std::string shaping_text(const kmvsim::DeviceSettings& device) {
    std::string out;
    if (device.tau_ms != 0.0) {
        out += fmt::format(", tau {} ms", device.tau_ms);
    }
    if (device.nonlinearity != 0.0) {
        out += fmt::format(", nonlinearity {}", device.nonlinearity);
    }
    return out;
}

std::uint64_t random_seed() {
    std::random_device device;
    return (std::uint64_t{device()} << 32) | device();
}

int run(int argc, char** argv) {
    kmvsim::DeviceSettings device;
    std::uint64_t seed = random_seed();
    std::string root;
    std::string region;
    int period_ms = 10;
    bool print_model = false;

    CLI::App app{
        "kmvsim: plays the KMV driver. Loops each analog output back into the analog input of "
        "the same index, with fixed per-channel gain and offset errors and Gaussian noise."};
    app.add_option("--seed", seed, "Seed of the channel errors and the noise (default: random)");
    app.add_option("--noise", device.noise, "Standard deviation of the input noise, in counts")
        ->check(finite_non_negative)
        ->capture_default_str();
    app.add_option("--gain-spread", device.gain_spread,
                   "Channel gains lie within 1 - spread and 1 + spread")
        ->check(finite_non_negative)
        ->capture_default_str();
    app.add_option("--offset-spread", device.offset_spread,
                   "Channel offsets lie within -spread and +spread, in counts")
        ->check(finite_non_negative)
        ->capture_default_str();
    support::add_table_options(app, root, region);
    app.add_option("--period-ms", period_ms, "Cycle period in milliseconds")
        ->check(CLI::Range(1, 60'000))
        ->capture_default_str();
    app.add_option("--tau-ms", device.tau_ms,
                   "Time constant of each analog input's first-order settling towards its target, "
                   "in ms, advanced once per cycle period (0: the target at once); the noise is "
                   "added after it")
        ->check(finite_non_negative)
        ->capture_default_str();
    app.add_option("--nonlinearity", device.nonlinearity,
                   "Quadratic bow added to each analog input: C x (output / 8192)^2 counts, i.e. C "
                   "counts at an output of +-8192 (may be negative)")
        ->check(finite)
        ->capture_default_str();
    app.add_flag("--print-model", print_model,
                 "Once attached, print the drawn model as one line of JSON on standard output: "
                 "seed, noise, tau_ms, nonlinearity, period_ms and each analog input's gain and "
                 "offset");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;  // 2: the usual status of a usage error
    }

    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_pattern("%Y-%m-%d %H:%M:%S.%f [%l] %n: %v");
    base::log::install({sink}, base::log::Level::info);
    base::log::Logger& log = base::log::target("kmvsim");

    (void)support::catch_stop_requests(support::StopOptions::for_tools());

    const auto period = std::chrono::milliseconds(period_ms);
    {
        // A stop requested while another process holds the region ends the wait, and the run.
        std::optional<ulvlibsh::LibShTable> table = ulvlibsh::LibShTable::attach(
            ulvlibsh::LibShSettings::in(root, region), [] { return support::stop_requested(); });
        if (!table) {
            QLOG_INFO(log, "stop requested before region {} could be attached", region);
            return 0;
        }
        const ulvlibsh::LibShCached& catalogue = table->catalogue();
        kmvsim::Engine engine(seed);
        const kmvsim::DeviceModel model = kmvsim::draw_model(catalogue.ai.size(), device, engine);
        QLOG_INFO(log,
                  "attached to region {} from {}: {} analog inputs, {} analog outputs; seed {}, "
                  "noise {}, gain spread {}, offset spread {}, period {} ms{}",
                  region, root, catalogue.ai.size(), catalogue.ao.size(), seed, device.noise,
                  device.gain_spread, device.offset_spread, period_ms, shaping_text(device));
        if (print_model) {
            const std::string line = kmvsim::model_json(model, seed, period_ms) + "\n";
            if (const int error = support::write_stdout(line); error != 0) {
                base::panic(fmt::format("cannot write the model to standard output: {}",
                                        base::os_error_text(error)));
            }
        }
        kmvsim::Settling settling = kmvsim::settling_for(model, period_ms);

        // A fixed schedule; after a stall the next cycle starts at once, without a burst.
        support::Pace pace(period, std::chrono::steady_clock::now());
        do {
            kmvsim::step(catalogue, model, settling, engine);
        } while (!support::sleep_until_stop(pace.next(std::chrono::steady_clock::now())));

        kmvsim::disconnect(catalogue);
        QLOG_INFO(log, "stop requested, releasing region {}", region);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    base::exit_process(base::run_main([&] { return run(argc, argv); }));
}
