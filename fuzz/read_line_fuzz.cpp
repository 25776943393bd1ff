// Arbitrary bytes on the input thread's standard input. read_line must hand back every line
// exactly, with its line feed, fail (and consume) each line that is longer than its bound or not
// UTF-8, take a last line without a line feed as it is, and then report the end of the input,
// however the bytes arrive: from memory, through a pipe in small pieces, or as lines longer than
// the bound.
//
// Input: one byte choosing how the stream is fed, then the stream's bytes.
//   mode % 3 == 0: the bytes from memory;
//   mode % 3 == 1: the bytes through a pipe, written by another thread in pieces of
//                  1 + mode / 3 bytes;
//   mode % 3 == 2: the bytes repeated until the stream holds at least HUGE bytes, from memory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "src/calib/ao_input.h"

namespace quimbrel::fuzz {
namespace {

constexpr std::size_t HUGE = 2 * quimbrel::calib::MAX_LINE_BYTES + 1;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Reads `stream` to its end and checks each line against the bytes it came from.
void check_lines(std::FILE* stream, std::string_view bytes) {
    using quimbrel::calib::ReadFailure;
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        const std::string_view line = bytes.substr(0, lf == std::string_view::npos ? lf : lf + 1);
        bytes.remove_prefix(line.size());

        const quimbrel::calib::LineRead read = quimbrel::calib::read_line(stream);
        if (line.size() > quimbrel::calib::MAX_LINE_BYTES) {
            check(!read.has_value() && read.error() == ReadFailure::too_long,
                  "line longer than the bound fails");
        } else if (well_formed_utf8(line)) {
            check(read.has_value() && read->has_value() && **read == line, "line read whole");
        } else {
            check(!read.has_value() && read.error() == ReadFailure::invalid_utf8,
                  "line that is not UTF-8 fails");
        }
    }
    for (int again = 0; again < 2; ++again) {
        const quimbrel::calib::LineRead end = quimbrel::calib::read_line(stream);
        check(end.has_value() && !end->has_value(), "end of the input");
    }
}

void from_memory(std::string& bytes) {
    // Read-only, so nothing is written into the buffer; an empty stream is allowed.
    File stream(::fmemopen(bytes.data(), bytes.size(), "r"), &std::fclose);
    check(stream != nullptr, "fmemopen");
    check_lines(stream.get(), bytes);
}

void through_pipe(std::string_view bytes, std::size_t piece) {
    int fds[2];
    check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
    std::thread writer([fd = fds[1], bytes, piece] {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), std::min(piece, rest.size()));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            check(n > 0, "write to the pipe");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    File stream(::fdopen(fds[0], "r"), &std::fclose);
    check(stream != nullptr, "fdopen");
    check_lines(stream.get(), bytes);
    writer.join();
}

}  // namespace
}  // namespace quimbrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quimbrel::fuzz;
    if (size == 0) {
        return 0;
    }
    const unsigned mode = data[0];
    std::string bytes(as_text(data + 1, size - 1));
    switch (mode % 3) {
        case 0:
            from_memory(bytes);
            break;
        case 1:
            through_pipe(bytes, 1 + mode / 3);
            break;
        default:
            if (!bytes.empty()) {
                const std::string unit = bytes;
                while (bytes.size() < HUGE) {
                    bytes += unit;
                }
            }
            from_memory(bytes);
            break;
    }
    return 0;
}
