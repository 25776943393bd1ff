// A missing standard stream has no handle, and files the program opens get handles of their
// own, never a standard stream's place: nothing to hold.
#include "support/standard_streams.h"

namespace support {

void hold_standard_streams() noexcept {}

}  // namespace support
