// kmvsim's run: attach the table as the driver does, draw the device model, play one driver
// cycle every period until a stop is requested, then mark the connection down and release the
// table.
#pragma once

#include <chrono>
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
    bool force = false;                 // --force: no check for another live driver
};

/// How long a run watches the watchdog of a region that another process already holds, to
/// tell a live driver (its watchdog advances) from a monitor or a driver that stopped.
inline constexpr std::chrono::milliseconds OTHER_DRIVER_WINDOW{2000};

/// Writes the device's name and firmware version into KMVSH_DeviceName and
/// KMVSH_FirmwareVersion, as a driver does once it knows the device, when the table has those
/// variables (and their types take the values); a table without them is left as it is.
void write_device_identity(const ulvlibsh::LibShTable& table, const Settings& settings);

/// Sends the program's log records to standard error, one line each with the time, from
/// information up. The program calls it once, before run.
void log_to_stderr();

/// The run of `settings`, in a process that takes stop requests (support/stop.h): checks that
/// the definition files can be read, attaches, makes sure no other driver is writing the table,
/// logs the settings, prints the model when asked, and cycles until a stop is requested; then
/// marks the connection down and releases the table. A stop while the attachment waits for
/// another process, or while the watchdog is watched, ends the run with nothing written. A
/// simulator is stopped on purpose, so the run ends with success either way.
///
/// A region this run created starts at once. A region another process already held is
/// watched for OTHER_DRIVER_WINDOW first (unless `settings.force`): a watchdog that advances
/// means another driver is alive, and the run ends with ExitStatus::error and one line, having
/// written nothing into the table; a watchdog that stands still (a monitor, a stopped driver)
/// lets the run start. Definition files that cannot be read end it with ExitStatus::error and
/// one line naming the file and the commands that set up the folder; other failures of the
/// table are fatal errors (ExitStatus::fatal).
support::ExitStatus run(const Settings& settings);

}  // namespace kmvsim
