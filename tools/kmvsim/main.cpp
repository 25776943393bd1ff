// kmvsim: plays the KMV driver on a machine without the device. It attaches to the shared
// variable table like the driver (either before or after the monitor), loops every analog output
// back into the analog input of the same index through the device model of simulator.h, and runs
// until a stop is requested (SIGINT or SIGTERM; on Windows a console control event), then
// releases the table and ends with status 0. It refuses a table that another live driver writes
// (status 1). The run is in run.h, the command line in command_line.h; this entry reads the one
// and starts the other.
#include <iostream>

#include "base/panic.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/stop.h"
#include "tools/kmvsim/command_line.h"
#include "tools/kmvsim/run.h"

namespace {

int run(int argc, char** argv) {
    const auto settings = kmvsim::parse_command_line(argc, argv, std::cout, std::cerr);
    if (!settings) {
        return support::code(settings.error());
    }
    // Errors and fatal errors are lines "kmvsim: error: ..." and "kmvsim: fatal error: ...", as
    // the other tools say them; the log's records keep their own lines, from information up.
    support::report_on_stderr("kmvsim");
    kmvsim::log_to_stderr();
    (void)support::catch_stop_requests(support::StopOptions::for_tools());
    return support::code(kmvsim::run(*settings));
}

}  // namespace

int main(int argc, char** argv) {
    base::exit_process(base::run_main([&] { return run(argc, argv); }));
}
