// What the Windows console side of the console seam does with a line typed on the console, apart
// from the console itself, so that it can be tested without one.
#pragma once

#include <string_view>

#include "src/calib/console.h"

namespace quimbrel::calib::detail {

/// The line `typed` on the console (UTF-16, its line end included) as read_console_line gives
/// it: converted to UTF-8; Ctrl+Z (U+001A) ends the console's input, as the C runtime has it:
/// what stands before it is the last line (nothing: the end of the input), and `ended` is set
/// so that later reads give the end. A lone surrogate is invalid_utf8, a line longer than
/// MAX_LINE_BYTES in UTF-8 too_long.
LineRead typed_line(std::wstring_view typed, bool& ended);

}  // namespace quimbrel::calib::detail
