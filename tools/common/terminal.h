// Standard output as the tools use it: whether it is a terminal, colour, and unbuffered writes.
#pragma once

#include <string_view>

namespace tools {

/// True when standard output is a terminal (a console), not a file or a pipe.
bool stdout_is_terminal() noexcept;

/// True unless colour is ruled out: NO_COLOR is set (to any value, even empty) or TERM is
/// "dumb".
bool colour_allowed() noexcept;

/// Writes all of `bytes` to standard output at once, unbuffered, resuming after partial writes.
/// Returns 0, or the OS error code of the write that failed.
int write_stdout(std::string_view bytes) noexcept;

/// From now on a write to a pipe whose reader has gone fails with an error (reported like any
/// other) instead of ending the process.
void ignore_broken_pipes() noexcept;

/// Prepares a terminal on standard output for as long as it lives: on a Windows console, UTF-8
/// output and escape sequences (both given back at the end); nothing elsewhere.
class TerminalOutput {
  public:
    TerminalOutput() noexcept;
    TerminalOutput(const TerminalOutput&) = delete;
    TerminalOutput& operator=(const TerminalOutput&) = delete;
    ~TerminalOutput();

    /// True when escape sequences move the cursor and colour the text.
    bool takes_escapes() const noexcept { return escapes_; }

  private:
    bool escapes_ = false;
    [[maybe_unused]] unsigned saved_code_page_ = 0;  // Windows only
    [[maybe_unused]] unsigned long saved_mode_ = 0;  // Windows only
    [[maybe_unused]] bool restore_ = false;          // Windows only
};

}  // namespace tools
