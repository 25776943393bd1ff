#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "src/log_console.h"

namespace quimbrel::console {
namespace {

// Writes everything, resuming after interruptions and partial writes; false when the stream
// refuses some of it.
bool write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool stderr_is_console() noexcept {
    return ::isatty(STDERR_FILENO) == 1;
}

bool enable_virtual_terminal() noexcept {
    // Terminals here take escape sequences as they are.
    return true;
}

bool write_stderr(std::string_view bytes) noexcept {
    return write_all(STDERR_FILENO, bytes);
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
