// Files a program writes for the operator: the log, a table dumped as CSV, a report. Each is
// opened without ever waiting, only when it is a regular file, and never through a symbolic link
// another user planted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

/// What one write did: the bytes that went, and the OS error when not all of them did.
struct WriteResult {
    std::size_t written = 0;
    int error = 0;

    bool whole() const noexcept { return error == 0; }
};

/// Writes all of `bytes` to the open file, pipe or terminal `handle` (a descriptor on POSIX, a
/// HANDLE on Windows), resuming after interruptions and partial writes.
WriteResult write_all(std::intptr_t handle, std::string_view bytes) noexcept;

/// Why an output file could not be opened.
struct OpenFailure {
    enum class Kind {
        os,            // `code` is the OS error code
        not_regular,   // a FIFO, a device, a directory: nothing a file's content can go into
        foreign_link,  // a symbolic link that another user owns
    };
    Kind kind = Kind::os;
    int code = 0;

    /// The operator's text for the file at `path`: "{path} is not a regular file",
    /// "{path} is a symbolic link owned by another user", or "{message} (os error {code})".
    std::string text(const std::string& path) const;
};

/// A regular file opened for writing; other processes may read, write, rename or delete it
/// meanwhile. Closed when the object goes.
class OutputFile {
  public:
    /// What becomes of the file's earlier content.
    enum class Mode {
        append,   // kept: every write goes to the end of the file, which is never truncated
        replace,  // dropped: the file is truncated once it is known to be a regular file
    };

    /// Opens `path` without ever waiting (a FIFO there is refused, not opened for a blocking
    /// write), creating the file when it does not exist (never its folder) with permissions
    /// rw-r--r-- whatever the process's umask; an existing file keeps its permissions. Only a
    /// regular file is taken, and a symbolic link only when this user owns it: one planted by
    /// another user in a folder they may write would point the output at a file of their choice.
    /// Nothing is truncated before these checks have passed.
    static std::expected<OutputFile, OpenFailure> open(const std::string& path, Mode mode);

    OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, NO_HANDLE)) {}
    OutputFile& operator=(OutputFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, NO_HANDLE);
        }
        return *this;
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { close(); }

    /// Writes all of `bytes` (at the end of the file in append mode, after the previous write
    /// otherwise), resuming after partial writes.
    WriteResult write(std::string_view bytes) noexcept;

    /// True when the file is empty or ends with a line feed, or cannot be read to tell.
    bool ends_at_line_start() const noexcept;

  private:
    /// The handle of no file (-1, also INVALID_HANDLE_VALUE).
    static constexpr std::intptr_t NO_HANDLE = -1;

    explicit OutputFile(std::intptr_t handle) noexcept : handle_(handle) {}
    /// Closes the file; the platform's part.
    void close() noexcept;

    std::intptr_t handle_;
};

}  // namespace base
