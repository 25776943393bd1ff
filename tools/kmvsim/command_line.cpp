#include "tools/kmvsim/command_line.h"

#include <optional>

#include <CLI/CLI.hpp>

#include "support/cli/command_line.h"
#include "support/cli/options.h"

namespace kmvsim {

std::expected<Settings, support::ExitStatus> parse_command_line(int argc, const char* const* argv,
                                                                std::ostream& out,
                                                                std::ostream& err) {
    // Each check names its value's unit in --help.
    const auto finite_non_negative = [](std::string unit) {
        return support::finite_number({.lo = 0.0}, "must be a finite number, 0 or more",
                                      std::move(unit));
    };
    const CLI::Validator finite = support::finite_number({}, "must be a finite number", "COUNTS");

    Settings settings;
    DeviceSettings& device = settings.device;
    CLI::App app{
        "kmvsim: plays the KMV driver. Loops each analog output back into the analog input of "
        "the same index, with fixed per-channel gain and offset errors and Gaussian noise."};
    support::prepare_command_line(app, "kmvsim", support::help_width(out));
    app.add_option("--seed", settings.seed,
                   "Seed of the channel errors and the noise (default: random)")
        ->option_text("SEED");
    app.add_option("--noise", device.noise, "Standard deviation of the input noise, in counts")
        ->check(finite_non_negative("COUNTS"))
        ->capture_default_str();
    app.add_option("--gain-spread", device.gain_spread,
                   "Channel gains lie within 1 - spread and 1 + spread")
        ->check(finite_non_negative("FRACTION"))
        ->capture_default_str();
    app.add_option("--offset-spread", device.offset_spread,
                   "Channel offsets lie within -spread and +spread, in counts")
        ->check(finite_non_negative("COUNTS"))
        ->capture_default_str();
    support::add_table_options(app, settings.root, settings.region);
    app.add_option("--period-ms", settings.period_ms, "Cycle period in milliseconds")
        ->check(CLI::Range(1, 60'000))
        ->option_text("MS")
        ->capture_default_str();
    app.add_option("--tau-ms", device.tau_ms,
                   "Time constant of each analog input's first-order settling towards its target, "
                   "in ms, advanced once per cycle period (0: the target at once); the noise is "
                   "added after it")
        ->check(finite_non_negative("MS"))
        ->capture_default_str();
    app.add_option("--nonlinearity", device.nonlinearity,
                   "Quadratic bow added to each analog input: C x (output / 8192)^2 counts, i.e. C "
                   "counts at an output of +-8192 (may be negative)")
        ->check(finite)
        ->capture_default_str();
    app.add_option("--noise-tau-ms", device.noise_tau_ms,
                   "Time constant of a first-order low pass of each analog input's noise, in ms, "
                   "advanced once per cycle period; its standard deviation stays --noise (0: "
                   "white noise, every sample independent)")
        ->check(finite_non_negative("MS"))
        ->capture_default_str();
    app.add_option("--drift", device.drift,
                   "Largest drift of the analog inputs' offsets, in counts per minute of the run "
                   "(cycles x period): each channel drifts its own share of it, drawn once in "
                   "[-1, 1] from the seed after the gains and offsets")
        ->check(finite_non_negative("COUNTS"))
        ->capture_default_str();
    app.add_option("--hysteresis", device.hysteresis,
                   "Counts each analog input lags behind the way its output last moved: its "
                   "target less H after the output went up, plus H after it went down, nothing "
                   "before its first move")
        ->check(finite_non_negative("COUNTS"))
        ->capture_default_str();
    app.add_option("--device-name", settings.device_name,
                   "The device's name the driver publishes in KMVSH_DeviceName, when the table "
                   "has it (at most 63 bytes of UTF-8)")
        ->check([](const std::string& text) -> std::string {
            if (text.size() > 63) {
                return "must be at most 63 bytes";
            }
            for (const char c : text) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    return "must not hold a control character";
                }
            }
            return "";
        })
        ->option_text("NAME")
        ->capture_default_str();
    app.add_option("--firmware", settings.firmware,
                   "The firmware version the driver publishes in KMVSH_FirmwareVersion, when the "
                   "table has it")
        ->check(CLI::Range(0, 65535))
        ->option_text("VERSION")
        ->capture_default_str();
    app.add_flag("--print-model", settings.print_model,
                 "Once attached, print the drawn model as one line of JSON on standard output: "
                 "seed, noise, tau_ms, nonlinearity, noise_tau_ms, drift_per_min, hysteresis, "
                 "period_ms and each analog input's gain, offset and drift_per_min");
    app.add_flag("--force", settings.force,
                 "Start on a table that another process holds without watching its watchdog "
                 "first (by default a watchdog that advances within 2 s means another driver is "
                 "alive, and kmvsim refuses to start)");
    if (const std::optional<support::ExitStatus> ended =
            support::parse_command_line(app, argc, argv, out, err)) {
        return std::unexpected(*ended);
    }
    return settings;
}

}  // namespace kmvsim
