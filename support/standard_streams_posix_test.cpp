// A process started without a standard stream: the stand-in keeps the stream's place, and the
// stream still fails as a missing one does.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/standard_streams.h"

namespace support {
namespace {

// Runs in a child: closes `fd`, holds the streams, then opens a file and uses the stream.
// Exit status 0 when the file lands above the standard streams and the stream fails with EBADF;
// otherwise a status that tells which check failed.
[[noreturn]] void check_missing_stream(int fd) {
    ::close(fd);
    hold_standard_streams();
    const int opened = ::open("/dev/zero", O_RDONLY);
    if (opened <= STDERR_FILENO) {
        std::_Exit(1);
    }
    char byte = 'x';
    const ssize_t n = fd == STDIN_FILENO ? ::read(fd, &byte, 1) : ::write(fd, &byte, 1);
    if (n != -1 || errno != EBADF) {
        std::_Exit(2);
    }
    // The streams that were there are untouched.
    for (int other = STDIN_FILENO; other <= STDERR_FILENO; ++other) {
        if (other != fd && ::fcntl(other, F_GETFD) == -1) {
            std::_Exit(3);
        }
    }
    std::_Exit(0);
}

TEST(StandardStreamsDeathTest, MissingStreamKeepsItsPlaceAndStillFails) {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE(fd);
        EXPECT_EXIT(check_missing_stream(fd), ::testing::ExitedWithCode(0), "");
    }
}

TEST(StandardStreamsTest, OpenStreamsAreLeftAlone) {
    int flags[3];
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        flags[fd] = ::fcntl(fd, F_GETFL);
    }
    const int before = ::open("/dev/null", O_RDONLY);
    ::close(before);
    hold_standard_streams();
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        EXPECT_EQ(::fcntl(fd, F_GETFL), flags[fd]) << fd;
    }
    const int after = ::open("/dev/null", O_RDONLY);
    ::close(after);
    EXPECT_EQ(after, before) << "nothing new was opened";
}

}  // namespace
}  // namespace support
