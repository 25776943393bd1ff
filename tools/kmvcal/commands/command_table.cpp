/*
 * Maps command names to handlers and runs the one the command line chose. Each table row pairs a
 * name with an instance of run_as, which unpacks the shared Request variant into the struct its
 * handler takes. The found row travels in an Invocation together with its request, and run_command
 * turns a returned error into a message and an exit status.
 */
#include "tools/kmvcal/commands/commands.h"

#include <array>

#include "support/messages.h"

namespace kmvcal {
namespace {

/// A command's entry: runs `command` with the request of its own kind.
template <class R, quimbrel::Result<support::ExitStatus> (*command)(const R&)>
quimbrel::Result<support::ExitStatus> run_as(const Request& request) {
    // std::get throws std::bad_variant_access when the variant holds another kind, so an
    // Invocation's command and request must match.
    return command(std::get<R>(request));
}

// The size is explicit: an eighth row needs it raised, and a removed row needs it lowered, or an
// entry with a null `run` remains.
constexpr std::array<Command, 7> COMMANDS = {{
    {"sweep", "The calibration run: steps the outputs, waits until settled, fits, reports",
     &run_as<SweepRequest, &sweep_command>},
    {"fit", "Refits a saved points.csv and writes the same results and report, without a driver",
     &run_as<FitRequest, &fit_command>},
    {"history", "The stored runs, one line per run and channel, and each channel's drift",
     &run_as<HistoryRequest, &history_command>},
    {"records",
     "The records themselves: init makes or migrates them, import moves in history "
     "files and run folders, export writes them as JSON or CSV",
     &run_as<RecordsRequest, &records_command>},
    {"reference",
     "The register of reference instruments: add a reference file, list them with "
     "their due dates",
     &run_as<ReferenceRequest, &reference_command>},
    {"device", "The devices calibrated: list them with their next due date, set one's interval",
     &run_as<DeviceRequest, &device_command>},
    {"restore", "Gives back the outputs' values saved by a sweep that did not finish",
     &run_as<RestoreRequest, &restore_command>},
}};

}  // namespace

std::span<const Command> command_table() {
    return COMMANDS;
}

const Command* find_command(std::string_view name) {
    for (const Command& command : COMMANDS) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

support::ExitStatus run_command(const Invocation& invocation) {
    // `command` must not be null, so find_command's null for an unknown name has to be dealt with
    // earlier.
    const quimbrel::Result<support::ExitStatus> status =
        invocation.command->run(invocation.request);
    if (!status) {
        support::say_error(status.error());
        return support::ExitStatus::error;
    }
    return *status;
}

}  // namespace kmvcal
