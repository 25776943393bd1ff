/*
 * Reads single bytes through the C runtime, retrying interrupted reads and telling the end of
 * input from a failure.
 */
#include "support/typed_input.h"

#include <cerrno>

namespace support::detail {

int next_stream_byte(std::FILE* in, int& error) {
    error = 0;
    for (;;) {
        const int c = std::getc(in);
        // EOF without a stream error is the real end, returned with `error` still 0.
        if (c != EOF || std::ferror(in) == 0) {
            return c;
        }
        if (errno == EINTR) {
            // The stream's error mark stays until cleared and would make a later end of input look
            // like a failure.
            std::clearerr(in);
            continue;
        }
        error = errno;
        return EOF;
    }
}

}  // namespace support::detail
