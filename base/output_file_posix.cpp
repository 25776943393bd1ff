#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/output_file.h"

namespace base {
namespace {

// Opens the file for writing, creating it if need be; O_NONBLOCK so that a FIFO that appeared at
// the path since it was looked at is not waited on. Nothing is truncated here.
int open_for_writing(const std::string& path, bool follow, OutputFile::Mode mode) noexcept {
    const int flags = (mode == OutputFile::Mode::append ? O_APPEND : 0) | O_CLOEXEC | O_NOCTTY |
                      O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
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

std::expected<OutputFile, OpenFailure> OutputFile::open(const std::string& path, Mode mode) {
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
        const int fd = open_for_writing(path, follow, mode);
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
        OutputFile file(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            return std::unexpected(OpenFailure{OpenFailure::Kind::os, errno});
        }
        if (!S_ISREG(st.st_mode)) {
            return std::unexpected(OpenFailure{OpenFailure::Kind::not_regular, 0});
        }
        if (mode == Mode::replace && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
            return std::unexpected(OpenFailure{OpenFailure::Kind::os, errno});
        }
        // Writes to a regular file never wait for room; the flag only served the open.
        (void)::fcntl(fd, F_SETFL, mode == Mode::append ? O_APPEND : 0);
        return file;
    }
}

void OutputFile::close() noexcept {
    if (handle_ != NO_HANDLE) {
        ::close(static_cast<int>(handle_));
        handle_ = NO_HANDLE;
    }
}

WriteResult OutputFile::write(std::string_view bytes) noexcept {
    if (handle_ == NO_HANDLE) {
        return WriteResult{0, EBADF};
    }
    return write_all(handle_, bytes);
}

WriteResult write_all(std::intptr_t handle, std::string_view bytes) noexcept {
    const int fd = static_cast<int>(handle);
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

bool OutputFile::ends_at_line_start() const noexcept {
    const int fd = static_cast<int>(handle_);
    struct stat st {};
    if (handle_ == NO_HANDLE || ::fstat(fd, &st) != 0 || st.st_size == 0) {
        return true;
    }
    char last = '\n';
    return ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

}  // namespace base
