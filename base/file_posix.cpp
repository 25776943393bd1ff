/*
 * Opens the path once and checks the open descriptor, not the name, so that a rename in between
 * cannot swap the file that was checked for another.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace base {

std::expected<std::string, FileError> read_regular_file(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::unexpected(FileError{FileError::Kind::os, errno});
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close() may overwrite errno, so the code is saved first.
        const int error = errno;
        ::close(fd);
        return std::unexpected(FileError{FileError::Kind::os, error});
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(FileError{FileError::Kind::not_regular, 0});
    }
    std::string content;
    // The size only saves regrowth: the loop reads to the end even when the file has changed
    // length since.
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal came before any byte was read; try again.
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return std::unexpected(FileError{FileError::Kind::os, error});
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace base
