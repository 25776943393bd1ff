// Build-time settings. They are linked in, not compiled in: every executable links exactly one
// settings library (see quimbrel_add_settings in CMake), so that the end-to-end tests can run the
// real program against a folder and region of their own.
#pragma once

#include <string_view>

namespace base::build {

/// Folder holding kmvsh.mem, memsh.mem and log/quimbrel.log (cache variable ULVANE_ROOT).
std::string_view ulvane_root() noexcept;
/// Name of the shared variable table's region (cache variable LIBSH_REGION_NAME).
std::string_view region_name() noexcept;

}  // namespace base::build
