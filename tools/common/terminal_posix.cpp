#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "tools/common/terminal.h"

namespace tools {

bool stdout_is_terminal() noexcept {
    return ::isatty(STDOUT_FILENO) == 1;
}

int write_stdout(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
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
