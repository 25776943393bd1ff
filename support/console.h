// The console seam: standard output and standard error as terminals, their escape sequences and
// colour, whole unbuffered writes, and the console's own text attributes. Every program writes
// its screen and its messages through these.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace support {

/// True when standard output is a terminal (a console), not a file or a pipe.
bool stdout_is_terminal() noexcept;

/// The size of a terminal's window, in characters.
struct TerminalSize {
    int rows = 0;
    int columns = 0;
};

/// The size of the window of the terminal on standard output, read now (it changes when the
/// window does); nothing for a file or a pipe, or a terminal that does not tell its size.
std::optional<TerminalSize> stdout_terminal_size() noexcept;

/// True when standard error is a console (a terminal), not a file or a pipe.
bool stderr_is_console() noexcept;

/// Switches on the processing of escape sequences by standard error's console; true when the
/// console takes them from now on. Terminals elsewhere always do.
bool enable_stderr_escapes() noexcept;

/// True unless colour is ruled out: NO_COLOR is set (to any value, even empty) or TERM is
/// "dumb".
bool colour_allowed() noexcept;

/// Writes all of `bytes` to standard output at once, unbuffered, resuming after partial writes.
/// Returns 0, or the OS error code of the write that failed.
int write_stdout(std::string_view bytes) noexcept;

/// The error of a write to standard output that failed with the OS error `error`: "cannot write
/// to standard output: {the system's text}".
quimbrel::Error stdout_write_error(int error);

/// Writes all of `bytes` to standard error; false when the stream refuses them. A console gets
/// the text as characters, so that it arrives whole whatever the console's code page.
bool write_stderr(std::string_view bytes) noexcept;

/// True when standard error takes a short record now, without a write that waits (a pipe that
/// nobody reads takes nothing once it is full).
bool stderr_ready() noexcept;

/// Prepares a console on standard output for as long as it lives: escape sequences and UTF-8
/// output on a Windows console, both given back at the end (after standard output's C stream is
/// flushed, since what it holds was written for UTF-8). Nothing elsewhere, and nothing for a
/// file or a pipe. Never fails visibly.
class ConsoleOutput {
  public:
    ConsoleOutput() noexcept;
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;
    ~ConsoleOutput();

    /// True when standard output is a terminal whose escape sequences move the cursor and colour
    /// the text.
    bool takes_escapes() const noexcept { return escapes_; }

  private:
    bool escapes_ = false;
    [[maybe_unused]] unsigned saved_code_page_ = 0;  // Windows only; 0: unchanged
    [[maybe_unused]] unsigned long saved_mode_ = 0;  // Windows only
    [[maybe_unused]] bool restore_mode_ = false;     // Windows only
};

/// Colour by the console's text attributes, for a console on standard error that takes no
/// escape sequences.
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

}  // namespace support
