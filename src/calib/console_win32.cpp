// Standard output on Windows, as a C stream of the C runtime the program links against.
#include <atomic>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include "base/support_win32.h"
#include "src/calib/console.h"

namespace quimbrel::calib {
namespace {

// The C runtime has no line buffering (it takes _IOLBF for full buffering): standard output is
// fully buffered with room for far more than a line, and write_out flushes it after each line
// end. A line thus reaches the console in one write; in pieces of the small default buffer a
// character such as "±" could be cut into two bytes that the console shows as two wrong
// characters.
char output_buffer[64 * 1024];
// The stream whose lines write_out passes on itself.
std::atomic<std::FILE*> line_buffered{nullptr};

}  // namespace

void make_line_buffered(std::FILE* stream) {
    (void)std::setvbuf(stream, stream == stdout ? output_buffer : nullptr, _IOFBF,
                       sizeof output_buffer);
    line_buffered.store(stream);
}

bool flushes_lines_itself(std::FILE* stream) noexcept {
    return stream == line_buffered.load();
}

StreamLock::StreamLock(std::FILE* stream) noexcept : stream_(stream) {
    _lock_file(stream_);
}

StreamLock::~StreamLock() {
    _unlock_file(stream_);
}

// The C runtime the program links against (msvcrt) has no writes or flushes that skip the
// lock; taking the lock again from the thread that holds it is allowed.
std::size_t StreamLock::write(std::string_view bytes) noexcept {
    return std::fwrite(bytes.data(), 1, bytes.size(), stream_);
}

int StreamLock::flush() noexcept {
    return std::fflush(stream_);
}

bool StreamLock::has_error() const noexcept {
    return std::ferror(stream_) != 0;
}

void StreamLock::clear_error() noexcept {
    std::clearerr(stream_);
}

}  // namespace quimbrel::calib
