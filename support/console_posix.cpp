// Terminals here take escape sequences and UTF-8 as they are; colour always goes by escape
// sequences.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/output_file.h"
#include "support/console.h"

namespace support {

bool stdout_is_terminal() noexcept {
    return ::isatty(STDOUT_FILENO) == 1;
}

std::optional<TerminalSize> stdout_terminal_size() noexcept {
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
        return std::nullopt;
    }
    return TerminalSize{size.ws_row, size.ws_col};
}

bool stderr_is_console() noexcept {
    return ::isatty(STDERR_FILENO) == 1;
}

bool enable_stderr_escapes() noexcept {
    return true;
}

int write_stdout(std::string_view bytes) noexcept {
    return base::write_all(STDOUT_FILENO, bytes).error;
}

bool write_stderr(std::string_view bytes) noexcept {
    return base::write_all(STDERR_FILENO, bytes).whole();
}

bool stderr_ready() noexcept {
    struct pollfd fd {};
    fd.fd = STDERR_FILENO;
    fd.events = POLLOUT;
    // A pipe that polls writable has room for a page, more than one record needs.
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLOUT) != 0;
}

ConsoleOutput::ConsoleOutput() noexcept : escapes_(stdout_is_terminal()) {}
ConsoleOutput::~ConsoleOutput() = default;

ConsoleAttributes::ConsoleAttributes() noexcept = default;
void ConsoleAttributes::colour(base::log::Level) noexcept {}
void ConsoleAttributes::restore() noexcept {}

}  // namespace support
