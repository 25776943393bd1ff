#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "src/log_console.h"

namespace quimbrel::console {
namespace {

// Writes everything, resuming after interruptions and partial writes.
WriteResult write_all(int fd, std::string_view bytes) noexcept {
    WriteResult result;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.error = errno;
            return result;
        }
        if (n == 0) {
            result.error = EIO;
            return result;
        }
        result.written += static_cast<std::size_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return result;
}

// Opens the log file for appending, creating it if need be; O_NONBLOCK so that a FIFO that
// appeared at the path since it was looked at is not waited on.
int open_for_append(const std::string& path, bool follow) noexcept {
    const int flags = O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    // Read access as well, where the file grants it, to look at its last byte.
    int fd = ::open(path.c_str(), O_RDWR | flags);
    if (fd < 0 && errno == EACCES) {
        fd = ::open(path.c_str(), O_WRONLY | flags);
    }
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0644);
    if (fd >= 0) {
        // The umask may have taken permissions away, or (umask 000) given write to everyone.
        (void)::fchmod(fd, 0644);
    }
    return fd;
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
    return write_all(STDERR_FILENO, bytes).whole();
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

std::expected<AppendFile, OpenFailure> AppendFile::open(const std::string& path) {
    // A regular file is opened as it is; a symbolic link is followed only when it is this
    // user's; anything else is refused. A name that appears or changes between the look and the
    // open is looked at again.
    for (int attempt = 0;; ++attempt) {
        struct stat link {};
        bool follow = false;
        if (::lstat(path.c_str(), &link) == 0) {
            if (S_ISLNK(link.st_mode)) {
                if (link.st_uid != ::geteuid()) {
                    return std::unexpected(OpenFailure{OpenFailure::Kind::foreign_link, 0});
                }
                follow = true;
            } else if (!S_ISREG(link.st_mode)) {
                return std::unexpected(OpenFailure{OpenFailure::Kind::not_regular, 0});
            }
        } else if (errno != ENOENT) {
            return std::unexpected(OpenFailure{OpenFailure::Kind::os, errno});
        }
        const int fd = open_for_append(path, follow);
        if (fd < 0) {
            const int error = errno;
            if ((error == ELOOP || error == EEXIST) && attempt < 3) {
                continue;  // it became a link, or was created, since the look
            }
            if (error == ENXIO) {
                // A FIFO without a reader, reached through a link of this user's.
                return std::unexpected(OpenFailure{OpenFailure::Kind::not_regular, 0});
            }
            return std::unexpected(OpenFailure{OpenFailure::Kind::os, error});
        }
        AppendFile file(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            return std::unexpected(OpenFailure{OpenFailure::Kind::os, errno});
        }
        if (!S_ISREG(st.st_mode)) {
            return std::unexpected(OpenFailure{OpenFailure::Kind::not_regular, 0});
        }
        // Writes to a regular file never wait for room; the flag only served the open.
        (void)::fcntl(fd, F_SETFL, O_APPEND);
        return file;
    }
}

void AppendFile::close() noexcept {
    if (handle_ != NO_HANDLE) {
        ::close(static_cast<int>(handle_));
        handle_ = NO_HANDLE;
    }
}

WriteResult AppendFile::write(std::string_view bytes) noexcept {
    if (handle_ == NO_HANDLE) {
        return WriteResult{0, EBADF};
    }
    return write_all(static_cast<int>(handle_), bytes);
}

bool AppendFile::ends_at_line_start() const noexcept {
    const int fd = static_cast<int>(handle_);
    struct stat st {};
    if (handle_ == NO_HANDLE || ::fstat(fd, &st) != 0 || st.st_size == 0) {
        return true;
    }
    char last = '\n';
    return ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

}  // namespace quimbrel::console
