// The executable: runs the entry on the main thread and turns its result into the exit status,
// 0 after a requested stop, 1 after a program error (reported on standard error), 101 after a
// fatal error.
#include "base/error.h"
#include "base/panic.h"
#include "src/entry.h"
#include "support/console.h"
#include "support/standard_streams.h"
#include "support/stop.h"

int main() {
    support::hold_standard_streams();
    support::ignore_broken_pipes();
    const int status = base::run_main([] {
        const quimbrel::Result<> result = quimbrel::run_entry();
        if (!result) {
            // Through the console's own writer, so that a system message in the user's
            // language reaches a console whole, whatever its code page.
            (void)support::write_stderr(quimbrel::exit_report(result.error()));
            return 1;
        }
        return 0;
    });
    base::exit_process(status);
}
