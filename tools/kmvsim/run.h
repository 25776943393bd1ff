// kmvsim's run: attach the table as the driver does, draw the device model, play one driver
// cycle every period until a stop is requested, then mark the connection down and release the
// table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/exit_status.h"
#include "tools/kmvsim/simulator.h"
#include "ulvlibsh/table.h"

namespace kmvsim {

/// What a run is given, as the command line gave it.
struct Settings {
    std::string root;                   // --root: the folder of the definition files
    std::string region;                 // --region: the table's region
    DeviceSettings device;              // --noise, --gain-spread, --offset-spread, --tau-ms, ...
    std::optional<std::uint64_t> seed;  // --seed; none: a random one, drawn at the start
    int period_ms = 10;                 // --period-ms: the cycle period
    bool print_model = false;           // --print-model: the model as one JSON line on stdout
    std::string device_name = "KMV88";  // --device-name: KMVSH_DeviceName
    std::uint16_t firmware = 100;       // --firmware: KMVSH_FirmwareVersion
};

/// Writes the device's name and firmware version into KMVSH_DeviceName and
/// KMVSH_FirmwareVersion, as a driver does once it knows the device, when the table has those
/// variables (and their types take the values); a table without them is left as it is.
void write_device_identity(const ulvlibsh::LibShTable& table, const Settings& settings);

/// Sends the program's log records to standard error, one line each with the time, from
/// information up. The program calls it once, before run.
void log_to_stderr();

/// The run of `settings`, in a process that takes stop requests (support/stop.h): attaches,
/// logs the settings, prints the model when asked, and cycles until a stop is requested; then
/// marks the connection down and releases the table. A stop while the attachment waits for
/// another process ends the run with nothing attached. A simulator is stopped on purpose, so
/// the run ends with success either way; failures of the table are fatal errors.
support::ExitStatus run(const Settings& settings);

}  // namespace kmvsim
