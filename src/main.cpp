// The executable: runs the entry on the main thread and turns its result into the exit status,
// 0 after a requested stop, 1 after a program error (reported on standard error), 101 after a
// fatal error.
#include "base/error.h"
#include "base/panic.h"
#include "src/ctrlc.h"
#include "src/entry.h"
#include "src/log_console.h"
#include "src/standard_streams.h"

int main() {
    quimbrel::hold_standard_streams();
    quimbrel::ignore_broken_pipes();
    const int status = base::run_main([] {
        const quimbrel::Result<> result = quimbrel::run_entry();
        if (!result) {
            // Through the console's own writer, so that a system message in the user's
            // language reaches a console whole, whatever its code page.
            (void)quimbrel::console::write_stderr(quimbrel::exit_report(result.error()));
            return 1;
        }
        return 0;
    });
    base::exit_process(status);
}
