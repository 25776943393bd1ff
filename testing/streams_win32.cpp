/*
 * Builds the same pipe helpers on the Windows C runtime's descriptors, with error codes taken from
 * the system rather than from errno.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "testing/streams.h"

namespace qtest {

TestPipe::TestPipe() {
    int fds[2] = {-1, -1};
    // Binary mode keeps line ends untranslated. Without inheritance, a child process cannot hold a
    // copy of the write end, which would keep the reader from seeing the end of the input.
    if (::_pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) {
        ADD_FAILURE() << "cannot create a pipe";
        return;
    }
    std::FILE* reader = ::_fdopen(fds[0], "rb");
    if (reader == nullptr) {
        ADD_FAILURE() << "cannot open the pipe's read end";
        ::_close(fds[0]);
        ::_close(fds[1]);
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
        // The count of _write is an unsigned int, narrower than size_t on 64-bit systems, so long
        // input goes in pieces: 100000 bytes as 65536 and then 34464, if each is taken whole.
        const unsigned chunk = bytes.size() < 65536u ? static_cast<unsigned>(bytes.size()) : 65536u;
        const int n = ::_write(write_fd_, bytes.data(), chunk);
        if (n <= 0) {
            ADD_FAILURE() << "cannot write into the pipe";
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TestPipe::close_write() {
    if (write_fd_ >= 0) {
        ::_close(write_fd_);
        write_fd_ = -1;
    }
}

int disk_full_error() {
    return ERROR_DISK_FULL;
}

BrokenPipe broken_pipe() {
    int fds[2] = {-1, -1};
    if (::_pipe(fds, 4096, _O_BINARY | _O_NOINHERIT) != 0) {
        ADD_FAILURE() << "cannot create a pipe";
        return {};
    }
    ::_close(fds[0]);
    BrokenPipe pipe;
    // The handle still belongs to the descriptor and must not be closed separately. Writing
    // through it leaves the system's own code in GetLastError.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fds[1]));
    DWORD written = 0;
    if (WriteFile(handle, "x", 1, &written, nullptr) == FALSE) {
        pipe.write_error = static_cast<int>(GetLastError());
    }
    std::FILE* writer = ::_fdopen(fds[1], "wb");
    if (writer == nullptr) {
        ADD_FAILURE() << "cannot open the pipe's write end";
        ::_close(fds[1]);
        return {};
    }
    pipe.stream = {writer, [](std::FILE* s) { (void)std::fclose(s); }};
    return pipe;
}

}  // namespace qtest
