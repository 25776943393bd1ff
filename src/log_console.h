// What the logger needs of the operating system: the standard error stream and whether it is a
// console, the log file opened for appending, and the local time-zone offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace quimbrel::console {

/// True when standard error is a console (a terminal), not a file or a pipe.
bool stderr_is_console() noexcept;

/// Switches on the processing of escape sequences by standard error's console; true when the
/// console takes them from now on.
bool enable_virtual_terminal() noexcept;

/// Writes all of `bytes` to standard error; false when the stream refuses them.
bool write_stderr(std::string_view bytes) noexcept;

/// True when standard error takes a short record now, without a write that waits (a pipe that
/// nobody reads takes nothing once it is full).
bool stderr_ready() noexcept;

/// Colour by the console's text attributes, for a console that takes no escape sequences.
class ConsoleAttributes {
  public:
    /// Remembers the attributes standard error's console has now.
    ConsoleAttributes() noexcept;
    /// Sets the foreground to the level's colour (normal, not bright).
    void colour(base::log::Level level) noexcept;
    /// Restores the attributes remembered at creation.
    void restore() noexcept;

  private:
    // Used on Windows only: on POSIX colour goes by escape sequences and this class does nothing.
    [[maybe_unused]] std::uint16_t saved_ = 0;
};

/// Local time minus UTC at the moment `at`, in whole seconds; nothing when the operating system
/// cannot convert that moment to local time.
std::optional<std::chrono::seconds> local_offset_at(std::chrono::sys_seconds at) noexcept;

/// What one write did: the bytes that went, and the OS error when not all of them did.
struct WriteResult {
    std::size_t written = 0;
    int error = 0;

    bool whole() const noexcept { return error == 0; }
};

/// Why the log file could not be opened.
struct OpenFailure {
    enum class Kind {
        os,            // `code` is the OS error code
        not_regular,   // a FIFO, a device, a directory: nothing a log can go into
        foreign_link,  // a symbolic link that another user owns
    };
    Kind kind = Kind::os;
    int code = 0;
};

/// A file opened for appending: every write goes to its end, it is never truncated, and other
/// processes may read, write, rename or delete it meanwhile. Closed when the object goes.
class AppendFile {
  public:
    /// Opens `path` without ever waiting (a FIFO there is refused, not opened for a blocking
    /// write), creating the file when it does not exist (never its folder) with permissions
    /// rw-r--r-- whatever the process's umask. Only a regular file is taken, and a symbolic link
    /// only when this user owns it: one planted by another user in a folder they may write
    /// would point the log at a file of their choice.
    static std::expected<AppendFile, OpenFailure> open(const std::string& path);

    AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, NO_HANDLE)) {}
    AppendFile& operator=(AppendFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, NO_HANDLE);
        }
        return *this;
    }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() { close(); }

    /// Writes all of `bytes` at the end of the file, resuming after partial writes.
    WriteResult write(std::string_view bytes) noexcept;

    /// True when the file is empty or ends with a line feed, or cannot be read to tell.
    bool ends_at_line_start() const noexcept;

  private:
    /// The handle of no file (-1, also INVALID_HANDLE_VALUE).
    static constexpr std::intptr_t NO_HANDLE = -1;

    explicit AppendFile(std::intptr_t handle) noexcept : handle_(handle) {}
    /// Closes the file; the platform's part.
    void close() noexcept;

    std::intptr_t handle_;
};

}  // namespace quimbrel::console
