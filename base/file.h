// Whole-file reading for the definition files. Other processes may read, write, rename or delete
// a file while it is read.
#pragma once

#include <expected>
#include <string>

namespace base {

/// Why a file could not be read.
struct FileError {
    enum class Kind {
        os,           // the open or a read failed: `code` is the OS error code
        not_regular,  // the path names a FIFO, a device, a directory or the like
    };
    Kind kind = Kind::os;
    int code = 0;

    /// "{message} (os error {code})", or "not a regular file".
    std::string text() const;
};

/// The whole content of the regular file at `path`. Anything else (a FIFO, a device such as
/// /dev/zero) is refused at once, without a blocking open or read.
std::expected<std::string, FileError> read_regular_file(const std::string& path);

}  // namespace base
