// A terminal passes on the bytes typed, in the terminal's own encoding: read them as they are.
#include <cerrno>
#include <cstdio>

#include "support/typed_input.h"

namespace support {

int next_input_byte(std::FILE* in, int& error) {
    error = 0;
    for (;;) {
        const int c = std::getc(in);
        if (c != EOF || std::ferror(in) == 0) {
            return c;
        }
        if (errno == EINTR) {
            std::clearerr(in);
            continue;
        }
        error = errno;
        return EOF;
    }
}

}  // namespace support
