// Standard output and error in binary mode from the start: the C runtime then passes every byte
// through as written, so lines end in a single line feed (no CR added) whether the stream is a
// console, a file or a pipe. Standard input stays in text mode, where the console's Ctrl+Z ends
// the input and CR LF reads as LF.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

[[maybe_unused]] const bool binary_output = [] {
    // A stream without a handle (no console, nothing redirected) has no descriptor: nothing to do.
    if (const int fd = _fileno(stdout); fd >= 0) {
        (void)_setmode(fd, _O_BINARY);
    }
    if (const int fd = _fileno(stderr); fd >= 0) {
        (void)_setmode(fd, _O_BINARY);
    }
    return true;
}();

}  // namespace
