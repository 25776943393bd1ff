// kmvcal's commands: what each takes (the settings the command line turns its options into),
// the table of commands, and the commands themselves, one source each (sweep_command.cpp,
// fit_command.cpp, history_command.cpp, restore_command.cpp).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "support/exit_status.h"
#include "tools/kmvcal/model/calibration.h"
#include "tools/kmvcal/model/sweep_settings.h"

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

/// What the certificate of a run names, as the command line gives it: each empty when not
/// given.
struct CertificateRequest {
    std::optional<std::string> device_serial{};   // --device-serial
    std::optional<std::string> operator_name{};   // --operator
    std::optional<std::string> customer{};        // --customer
    std::optional<std::string> certificate{};     // --certificate: the number
    std::optional<std::string> reference_file{};  // --reference-file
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
    std::string history{};  // the history file the run is appended to
    CertificateRequest certificate{};
};

/// `kmvcal fit FILE`: the refit of a saved points.csv.
struct FitRequest {
    std::string points_file{};
    Tolerances tolerances{};
    OutputFolder out{};
    CertificateRequest certificate{};
};

/// `kmvcal history`: the past runs of a history file.
struct HistoryRequest {
    std::string history{};
};

/// `kmvcal restore`: gives back the values a sweep that did not finish saved.
struct RestoreRequest {
    TablePlace table{};
};

/// What the command line asked for: one command's settings.
using Request = std::variant<SweepRequest, FitRequest, HistoryRequest, RestoreRequest>;

/// One command of kmvcal: its name, its line in --help, and what runs it (with the request of
/// its own kind).
struct Command {
    std::string_view name;
    std::string_view summary;
    quimbrel::Result<support::ExitStatus> (*run)(const Request& request);
};

/// Every command, in the order --help lists them: sweep, fit, history, restore.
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
quimbrel::Result<support::ExitStatus> restore_command(const RestoreRequest& request);

}  // namespace kmvcal
