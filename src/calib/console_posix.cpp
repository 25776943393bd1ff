/*
 * Leaves line buffering to the C library, and brackets the unlocked stdio calls with the stream's
 * own lock.
 */
#include <cstdio>

#include "src/calib/console.h"

namespace quimbrel::calib {

// Call it before any other operation on the stream, as setvbuf requires.
void make_line_buffered(std::FILE* stream) {
    (void)std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
}

bool flushes_lines_itself(std::FILE* /*stream*/) noexcept {
    return false;
}

StreamLock::StreamLock(std::FILE* stream) noexcept : stream_(stream) {
    ::flockfile(stream_);
}

StreamLock::~StreamLock() {
    ::funlockfile(stream_);
}

std::size_t StreamLock::write(std::string_view bytes) noexcept {
    // Item size 1 makes the result a byte count, which write_out compares with bytes.size().
    return ::fwrite_unlocked(bytes.data(), 1, bytes.size(), stream_);
}

int StreamLock::flush() noexcept {
    return ::fflush_unlocked(stream_);
}

bool StreamLock::has_error() const noexcept {
    return ::ferror_unlocked(stream_) != 0;
}

void StreamLock::clear_error() noexcept {
    ::clearerr_unlocked(stream_);
}

}  // namespace quimbrel::calib
