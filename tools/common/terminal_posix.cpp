#include <unistd.h>

#include <csignal>

#include "base/output_file.h"
#include "tools/common/terminal.h"

namespace tools {

bool stdout_is_terminal() noexcept {
    return ::isatty(STDOUT_FILENO) == 1;
}

int write_stdout(std::string_view bytes) noexcept {
    return base::write_all(STDOUT_FILENO, bytes).error;
}

void ignore_broken_pipes() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGPIPE, &action, nullptr);
}

// Terminals here take escape sequences and UTF-8 as they are.
TerminalOutput::TerminalOutput() noexcept : escapes_(stdout_is_terminal()) {}
TerminalOutput::~TerminalOutput() = default;

}  // namespace tools
