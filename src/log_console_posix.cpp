#include <poll.h>
#include <unistd.h>

#include <ctime>

#include "base/output_file.h"
#include "src/log_console.h"

namespace quimbrel::console {
bool stderr_is_console() noexcept {
    return ::isatty(STDERR_FILENO) == 1;
}

bool enable_virtual_terminal() noexcept {
    // Terminals here take escape sequences as they are.
    return true;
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

// Terminals here always take escape sequences (enable_virtual_terminal), so the logger never
// colours by attributes; these keep the interface whole.
ConsoleAttributes::ConsoleAttributes() noexcept = default;
void ConsoleAttributes::colour(base::log::Level) noexcept {}
void ConsoleAttributes::restore() noexcept {}

std::optional<std::chrono::seconds> local_offset_at(std::chrono::sys_seconds at) noexcept {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) {
        return std::nullopt;
    }
    return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace quimbrel::console
