// ulvsh: inspects the shared variable table by name. It lists, gets and sets any variable,
// watches values change, records them to CSV, and tells whether the driver is alive. It attaches
// like every program on the table (writing the headers of its definition files) and works on any
// table those files describe. The commands are in commands/, one file each; this entry reads the
// command line and runs the command it names.
#include <iostream>

#include "base/panic.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/stop.h"
#include "tools/ulvsh/command_line.h"
#include "tools/ulvsh/commands/commands.h"

namespace {

int run(int argc, char** argv) {
    const auto invocation = ulvsh::parse_command_line(argc, argv, std::cout, std::cerr);
    if (!invocation) {
        return support::code(invocation.error());
    }
    // A fatal error of the library ends the command with one line and status 101.
    support::report_on_stderr("ulvsh");
    (void)support::catch_stop_requests(support::StopOptions::for_tools());

    const quimbrel::Result<support::ExitStatus> status =
        invocation->command->run(invocation->settings);
    if (!status) {
        support::say_error(status.error().text());
        return support::code(support::ExitStatus::error);
    }
    return support::code(*status);
}

}  // namespace

int main(int argc, char** argv) {
    base::exit_process(base::run_main([&] { return run(argc, argv); }));
}
