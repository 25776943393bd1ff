// Whole-file reading for the definition files. Other processes may read, write, rename or delete
// a file while it is read.
#pragma once

#include <expected>
#include <string>

namespace base {

/// The whole content of the file at `path`, or the OS error code of the failed open or read.
std::expected<std::string, int> read_whole_file(const std::string& path);

}  // namespace base
