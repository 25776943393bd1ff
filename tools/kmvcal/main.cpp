// kmvcal: the calibration sweep. It steps the analog outputs through a list of set points, waits
// until the inputs have settled, collects new driver updates until each mean is good enough, fits
// gain and offset per channel, and leaves a folder with the points, the fit, plots and a report,
// and a line in the history of runs. It gives the outputs back however it ends.
//
// The entry parses the command line and runs the command it names (commands/).
#include "base/panic.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/stop.h"
#include "tools/kmvcal/commands/command_line.h"
#include "tools/kmvcal/commands/commands.h"

namespace {

int run(int argc, char** argv) {
    const auto invocation = kmvcal::parse_command_line(argc, argv);
    if (!invocation) {
        return support::code(invocation.error());
    }
    // A fatal error of the library ends the run with one line and ExitStatus::fatal; the outputs
    // are given back on the way out unless the table itself changed.
    support::report_on_stderr("kmvcal");
    (void)support::catch_stop_requests(support::StopOptions::for_tools());
    return support::code(kmvcal::run_command(*invocation));
}

}  // namespace

int main(int argc, char** argv) {
    base::exit_process(base::run_main([&] { return run(argc, argv); }));
}
