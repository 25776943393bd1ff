// A missing standard stream has no handle, and files the program opens get handles of their
// own, never a standard stream's place: nothing to hold.
#include "src/standard_streams.h"

namespace quimbrel {

void hold_standard_streams() noexcept {}

}  // namespace quimbrel
