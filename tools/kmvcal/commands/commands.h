// kmvcal's commands: what each takes (the settings the command line turns its options into),
// the table of commands, and the commands themselves, one source each (sweep_command.cpp,
// fit_command.cpp, history_command.cpp, records_command.cpp, reference_command.cpp,
// device_command.cpp, restore_command.cpp).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "support/exit_status.h"
#include "tools/kmvcal/model/calibration.h"
#include "tools/kmvcal/model/sweep_settings.h"
#include "tools/kmvcal/records/records.h"

namespace kmvcal {

/// The table a command attaches: --root (the folder of the definition files) and --region.
struct TablePlace {
    std::string root{};
    std::string region{};
};

/// The folder a run writes: --out, its default filled in, and --force.
struct OutputFolder {
    std::string path{};
    bool force = false;
};

/// The records a command reads or writes: --records, KMVCAL_RECORDS, --history or the bench's
/// default, and what is to be said before the command runs (a password on the command line, a
/// deprecated option).
struct RecordsChoice {
    RecordsPlace place{};
    std::vector<std::string> warnings{};
};

/// What the certificate of a run names, as the command line gives it: each empty when not
/// given.
struct CertificateRequest {
    std::optional<std::string> device_serial{};   // --device-serial
    std::optional<std::string> operator_name{};   // --operator
    std::optional<std::string> customer{};        // --customer
    std::optional<std::string> certificate{};     // --certificate: the number
    std::optional<std::string> reference_file{};  // --reference-file
    std::optional<std::string> reference_id{};    // sweep --reference-id: a serial of the register
    std::optional<std::string> lab_file{};        // --lab
    std::optional<double> temperature_c{};        // --temperature
    std::optional<double> humidity_percent{};     // --humidity
    std::optional<std::string> as_left_of{};      // sweep --as-left-of: the as-found run's folder
    /// sweep --as-left-limit-factor: the tolerances of an as-left run are these times the ones
    /// given (already applied to the request's tolerances).
    std::optional<double> as_left_limit_factor{};
};

/// `kmvcal sweep`: the calibration run on a live table.
struct SweepRequest {
    TablePlace table{};
    SweepSettings sweep{};
    Tolerances tolerances{};
    OutputFolder out{};
    RecordsChoice records{};  // where the run is stored
    CertificateRequest certificate{};
};

/// `kmvcal fit FILE`: the refit of a saved points.csv.
struct FitRequest {
    std::string points_file{};
    Tolerances tolerances{};
    OutputFolder out{};
    RecordsChoice records{};  // where the refit is stored
    CertificateRequest certificate{};
};

/// `kmvcal history`: the stored runs a query asks for, as a table or as JSON.
struct HistoryRequest {
    RecordsChoice records{};
    std::optional<std::string> device_serial{};  // --device
    std::optional<std::size_t> channel{};        // --channel
    std::optional<std::string> since{};          // --since: a UTC time stamp
    bool json = false;                           // --json
};

/// `kmvcal records init|import|export`: the records themselves.
struct RecordsRequest {
    enum class Action { init, import, export_json, export_csv };
    RecordsChoice records{};
    Action action = Action::init;
    std::vector<std::string> paths{};  // import: history files and run folders
    std::optional<std::string> out{};  // export: the file written; empty: standard output
};

/// `kmvcal reference add FILE|list`: the register of reference instruments.
struct ReferenceRequest {
    enum class Action { add, list };
    RecordsChoice records{};
    Action action = Action::list;
    std::string file{};  // add: the reference file
};

/// `kmvcal device list|interval SERIAL MONTHS`: the devices and their calibration intervals.
struct DeviceRequest {
    enum class Action { list, interval };
    RecordsChoice records{};
    Action action = Action::list;
    std::string serial{};
    int months = DEFAULT_INTERVAL_MONTHS;
};

/// `kmvcal restore`: gives back the values a sweep that did not finish saved.
struct RestoreRequest {
    TablePlace table{};
};

/// What the command line asked for: one command's settings.
using Request = std::variant<SweepRequest, FitRequest, HistoryRequest, RecordsRequest,
                             ReferenceRequest, DeviceRequest, RestoreRequest>;

/// One command of kmvcal: its name, its line in --help, and what runs it (with the request of
/// its own kind).
struct Command {
    std::string_view name;
    std::string_view summary;
    quimbrel::Result<support::ExitStatus> (*run)(const Request& request);
};

/// Every command, in the order --help lists them: sweep, fit, history, records, reference,
/// device, restore.
std::span<const Command> command_table();

/// The command of `name`, or null.
const Command* find_command(std::string_view name);

/// A command line parsed: the command and its request.
struct Invocation {
    const Command* command = nullptr;
    Request request;
};

/// Runs the command: its exit status; an error it returns is said on standard error ("kmvcal:
/// error: ...") and ends it with ExitStatus::error.
support::ExitStatus run_command(const Invocation& invocation);

/// The commands. Each returns its exit status, or the error that ended it.
quimbrel::Result<support::ExitStatus> sweep_command(const SweepRequest& request);
quimbrel::Result<support::ExitStatus> fit_command(const FitRequest& request);
quimbrel::Result<support::ExitStatus> history_command(const HistoryRequest& request);
quimbrel::Result<support::ExitStatus> records_command(const RecordsRequest& request);
quimbrel::Result<support::ExitStatus> reference_command(const ReferenceRequest& request);
quimbrel::Result<support::ExitStatus> device_command(const DeviceRequest& request);
quimbrel::Result<support::ExitStatus> restore_command(const RestoreRequest& request);

}  // namespace kmvcal
