// Arbitrary bytes on an operator's standard input. read_line, the one line reader of every
// program, must hand back every line exactly, with its line feed, fail (and consume) each line
// that is longer than its bound or (where the rules ask for UTF-8) not UTF-8, take a last line
// without a line feed as it is, and then report the end of the input, however the bytes arrive:
// from memory, in small pieces with interrupted reads between them, through a pipe, or with
// lines longer than the bound.
//
// Input: one byte choosing how the stream is fed, then the stream's bytes.
//   mode % 3 == 0: the bytes from memory;
//   mode % 3 == 1: the bytes from a reader in memory that hands out at most 1 + mode / 3 bytes
//                  per read, as a slow pipe does, and fails every third read as interrupted
//                  (EINTR), as a signal makes it; when mode / 3 % 8 == 0, through a real
//                  pipe instead, filled before it is read;
//   mode % 3 == 2: the bytes from memory, read with a bound of 1 + mode / 6 bytes instead of
//                  the monitor's MAX_LINE_BYTES, so that an input of the fuzzer's length has
//                  lines longer than the bound (the unit tests take the monitor's own bound);
//                  for an odd mode / 3 with lines that are not UTF-8 taken as they are, as
//                  kmvcal reads a reference reading.
// The harness runs in the fuzzer's process and thread: no thread, no process, no file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "src/calib/ao_input.h"
#include "support/line_reader.h"

namespace quimbrel::fuzz {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Reads `stream` to its end, with lines of at most `bound` bytes, and checks each line against
// the bytes it came from.
void check_lines(std::FILE* stream, std::string_view bytes,
                 support::LineRules rules = quimbrel::calib::OPERATOR_LINES) {
    using support::ReadFailure;
    const std::size_t bound = rules.max_bytes;
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        const std::string_view line = bytes.substr(0, lf == std::string_view::npos ? lf : lf + 1);
        bytes.remove_prefix(line.size());

        const support::LineRead read = support::read_line(stream, rules);
        if (line.size() > bound) {
            check(!read.has_value() && read.error() == ReadFailure::too_long,
                  "line longer than the bound fails");
        } else if (!rules.utf8_only || well_formed_utf8(line)) {
            check(read.has_value() && read->has_value() && **read == line, "line read whole");
        } else {
            check(!read.has_value() && read.error() == ReadFailure::invalid_utf8,
                  "line that is not UTF-8 fails");
        }
    }
    for (int again = 0; again < 2; ++again) {
        const support::LineRead end = support::read_line(stream, rules);
        check(end.has_value() && !end->has_value(), "end of the input");
    }
}

void from_memory(std::string& bytes, support::LineRules rules = quimbrel::calib::OPERATOR_LINES) {
    // Read-only, so nothing is written into the buffer; an empty stream is allowed.
    File stream(::fmemopen(bytes.data(), bytes.size(), "r"), &std::fclose);
    check(stream != nullptr, "fmemopen");
    check_lines(stream.get(), bytes, rules);
}

// A reader in memory behind a C stream, handing out the bytes in pieces.
struct Pieces {
    std::string_view rest;
    std::size_t piece;
    unsigned reads = 0;
};

ssize_t read_piece(void* cookie, char* buffer, std::size_t size) {
    auto& pieces = *static_cast<Pieces*>(cookie);
    if (++pieces.reads % 3 == 0) {
        errno = EINTR;
        return -1;
    }
    const std::size_t n = std::min({pieces.piece, size, pieces.rest.size()});
    std::memcpy(buffer, pieces.rest.data(), n);
    pieces.rest.remove_prefix(n);
    return static_cast<ssize_t>(n);
}

void in_pieces(std::string_view bytes, std::size_t piece) {
    Pieces pieces{bytes, piece};
    File stream(::fopencookie(&pieces, "r", {read_piece, nullptr, nullptr, nullptr}), &std::fclose);
    check(stream != nullptr, "fopencookie");
    check_lines(stream.get(), bytes);
}

// Whole into the pipe, then read from it: a pipe holds 64 KiB, more than an input of the
// fuzzer's default length. A longer input goes to the reader in memory.
void through_pipe(std::string_view bytes) {
    int fds[2];
    check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
    File stream(::fdopen(fds[0], "r"), &std::fclose);
    check(stream != nullptr, "fdopen");
    const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (capacity < 0 || bytes.size() > static_cast<std::size_t>(capacity)) {
        ::close(fds[1]);
        in_pieces(bytes, bytes.size());
        return;
    }
    for (std::string_view rest = bytes; !rest.empty();) {
        const ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        check(n > 0, "write to the pipe");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
    check_lines(stream.get(), bytes);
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
            if (mode / 3 % 8 == 0) {
                through_pipe(bytes);
            } else {
                in_pieces(bytes, 1 + mode / 3);
            }
            break;
        default:
            from_memory(bytes, {.max_bytes = 1 + mode / 6, .utf8_only = mode / 3 % 2 == 0});
            break;
    }
    return 0;
}
