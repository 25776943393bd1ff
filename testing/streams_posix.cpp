/*
 * Builds the pipe helpers on POSIX descriptors. The read end becomes a FILE closed by its last
 * holder, while the write end stays a bare descriptor, -1 when there is none to close.
 */
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

#include "testing/streams.h"

namespace qtest {

TestPipe::TestPipe() {
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "cannot create a pipe";
        return;
    }
    // On success the FILE owns the descriptor and fclose closes it; on failure both ends must
    // still be closed here.
    std::FILE* reader = ::fdopen(fds[0], "rb");
    if (reader == nullptr) {
        ADD_FAILURE() << "cannot open the pipe's read end";
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    read_end_ = {reader, [](std::FILE* s) { (void)std::fclose(s); }};
    write_fd_ = fds[1];
}

TestPipe::~TestPipe() {
    close_and_wait();
}

void TestPipe::write(std::string_view bytes) const {
    while (!bytes.empty()) {
        // A write may take fewer bytes than asked, so the loop drops what went through and goes on
        // with the rest.
        const ssize_t n = ::write(write_fd_, bytes.data(), bytes.size());
        if (n <= 0) {
            ADD_FAILURE() << "cannot write into the pipe";
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TestPipe::close_write() {
    if (write_fd_ >= 0) {
        ::close(write_fd_);
        // Makes a second call, such as the destructor's, do nothing.
        write_fd_ = -1;
    }
}

int disk_full_error() {
    return ENOSPC;
}

BrokenPipe broken_pipe() {
    // A write into it fails with EPIPE instead of ending the test.
    (void)std::signal(SIGPIPE, SIG_IGN);
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "cannot create a pipe";
        return {};
    }
    ::close(fds[0]);
    BrokenPipe pipe;
    if (::write(fds[1], "x", 1) < 0) {
        // Read at once, before a later call can change errno.
        pipe.write_error = errno;
    }
    std::FILE* writer = ::fdopen(fds[1], "wb");
    if (writer == nullptr) {
        ADD_FAILURE() << "cannot open the pipe's write end";
        ::close(fds[1]);
        return {};
    }
    pipe.stream = {writer, [](std::FILE* s) { (void)std::fclose(s); }};
    return pipe;
}

}  // namespace qtest
