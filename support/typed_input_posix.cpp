// A terminal passes on the bytes typed, in the terminal's own encoding: read them as they are.
#include <cstdio>

#include "support/typed_input.h"

namespace support {

int next_input_byte(std::FILE* in, int& error) {
    return detail::next_stream_byte(in, error);
}

}  // namespace support
