// Build-time settings. They are linked in, not compiled in: every executable links exactly one
// settings library (see quimbrel_add_settings in CMake), so that the end-to-end tests can run the
// real program against a folder and region of their own.
#pragma once

#include <chrono>
#include <string_view>

namespace base::build {

/// Folder holding kmvsh.mem, memsh.mem and log/quimbrel.log (cache variable ULVANE_ROOT).
std::string_view ulvane_root() noexcept;
/// Name of the shared variable table's region (cache variable LIBSH_REGION_NAME).
std::string_view region_name() noexcept;

/// How long attachment waits at most for another process that holds the region (5 s; the
/// end-to-end test of the limit builds the monitor with a shorter one). Defined in a file of its
/// own, so that a driver that defines the two settings above itself still gets this one from
/// the installed settings library.
std::chrono::milliseconds region_wait_limit() noexcept;

}  // namespace base::build
