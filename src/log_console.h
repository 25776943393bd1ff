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
    std::uint16_t saved_ = 0;
};

/// Local time minus UTC at the moment `at`, in whole seconds; nothing when the operating system
/// cannot convert that moment to local time.
std::optional<std::chrono::seconds> local_offset_at(std::chrono::sys_seconds at) noexcept;

/// A file opened for appending: every write goes to its end, it is never truncated, and other
/// processes may read, write, rename or delete it meanwhile. Closed when the object goes.
class AppendFile {
  public:
    /// Opens `path`, creating the file when it does not exist (never its folder). Fails with
    /// the operating system's error code.
    static std::expected<AppendFile, int> open(const std::string& path);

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

    /// Writes all of `bytes` at the end of the file; false when the file refuses them.
    bool write(std::string_view bytes) noexcept;

  private:
    /// The handle of no file (-1, also INVALID_HANDLE_VALUE).
    static constexpr std::intptr_t NO_HANDLE = -1;

    explicit AppendFile(std::intptr_t handle) noexcept : handle_(handle) {}
    /// Closes the file; the platform's part.
    void close() noexcept;

    std::intptr_t handle_;
};

}  // namespace quimbrel::console
