// What the logger needs of the operating system: the standard error stream and whether it is a
// console, and the local time-zone offset. (The log file is a base::OutputFile.)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace quimbrel::console
