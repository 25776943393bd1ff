// The console seam on Windows: a console takes escape sequences once its virtual-terminal
// processing is on, its characters as UTF-8 once its output code page says so, and text written
// as UTF-16 whatever its code page; a file or a pipe takes the bytes as they are.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "base/output_file.h"
#include "base/support_win32.h"
#include "support/console.h"

namespace support {
namespace {

// The most one WriteConsoleW call is handed.
constexpr std::size_t MAX_CHUNK = 1u << 30;

bool is_console(HANDLE handle) noexcept {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// Switches on the escape sequences of the console `handle`; true when it takes them.
bool enable_escapes(HANDLE handle) noexcept {
    DWORD mode = 0;
    if (!is_console(handle) || !GetConsoleMode(handle, &mode)) {
        return false;
    }
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        return true;
    }
    // Consoles before Windows 10 refuse the flag.
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// A console takes text as UTF-16, whatever its code page is set to: every character of the UTF-8
// text reaches it whole.
bool write_console(HANDLE handle, std::string_view bytes) noexcept {
    std::wstring text;
    try {
        text = base::win32::widen(bytes);
    } catch (...) {
        return false;
    }
    std::wstring_view rest(text);
    while (!rest.empty()) {
        const auto chunk = static_cast<DWORD>(std::min(rest.size(), MAX_CHUNK));
        DWORD written = 0;
        if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        rest.remove_prefix(written);
    }
    return true;
}

// The foreground bits of the attributes, and the level's colour among them.
constexpr WORD FOREGROUND_BITS =
    FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE | FOREGROUND_INTENSITY;

WORD foreground(base::log::Level level) noexcept {
    using base::log::Level;
    switch (level) {
        case Level::error:
            return FOREGROUND_RED;
        case Level::warn:
            return FOREGROUND_RED | FOREGROUND_GREEN;
        case Level::info:
            return FOREGROUND_BLUE;
        case Level::debug:
            return FOREGROUND_GREEN | FOREGROUND_BLUE;
        case Level::trace:
        case Level::off:
            break;
    }
    return FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
}

}  // namespace

bool stdout_is_terminal() noexcept {
    return is_console(GetStdHandle(STD_OUTPUT_HANDLE));
}

std::optional<TerminalSize> stdout_terminal_size() noexcept {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return std::nullopt;
    }
    // The window, not the buffer: the buffer holds the scroll-back too.
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (rows <= 0 || columns <= 0) {
        return std::nullopt;
    }
    return TerminalSize{rows, columns};
}

bool stderr_is_console() noexcept {
    return is_console(GetStdHandle(STD_ERROR_HANDLE));
}

bool enable_stderr_escapes() noexcept {
    return enable_escapes(GetStdHandle(STD_ERROR_HANDLE));
}

int write_stdout(std::string_view bytes) noexcept {
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return ERROR_INVALID_HANDLE;
    }
    return base::write_all(reinterpret_cast<std::intptr_t>(handle), bytes).error;
}

bool write_stderr(std::string_view bytes) noexcept {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    return is_console(handle)
               ? write_console(handle, bytes)
               : base::write_all(reinterpret_cast<std::intptr_t>(handle), bytes).whole();
}

bool stderr_ready() noexcept {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    // A console or a file takes a short write at once. A pipe that nobody reads makes a write
    // wait once its buffer is full, and how full it is cannot be told from the writing end.
    return GetFileType(handle) != FILE_TYPE_PIPE;
}

ConsoleOutput::ConsoleOutput() noexcept {
    const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // Fails for a file, a pipe, or no console at all: then there is nothing to prepare.
    if (!is_console(handle) || !GetConsoleMode(handle, &mode)) {
        return;
    }
    saved_mode_ = mode;
    restore_mode_ = true;
    escapes_ = enable_escapes(handle);
    // The code page belongs to the console, not to this process: give it back at the end.
    const UINT code_page = GetConsoleOutputCP();
    if (code_page != 0 && code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        saved_code_page_ = code_page;
    }
}

ConsoleOutput::~ConsoleOutput() {
    if (!restore_mode_) {
        return;
    }
    // What is still buffered was written for UTF-8.
    (void)std::fflush(stdout);
    if (saved_code_page_ != 0) {
        (void)SetConsoleOutputCP(saved_code_page_);
    }
    (void)SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), static_cast<DWORD>(saved_mode_));
}

ConsoleAttributes::ConsoleAttributes() noexcept {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    // Without the console's attributes, its default: light grey on black.
    saved_ = GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)
                 ? info.wAttributes
                 : static_cast<std::uint16_t>(FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE);
}

void ConsoleAttributes::colour(base::log::Level level) noexcept {
    const auto attributes = static_cast<WORD>((saved_ & ~FOREGROUND_BITS) | foreground(level));
    (void)SetConsoleTextAttribute(GetStdHandle(STD_ERROR_HANDLE), attributes);
}

void ConsoleAttributes::restore() noexcept {
    (void)SetConsoleTextAttribute(GetStdHandle(STD_ERROR_HANDLE), saved_);
}

}  // namespace support
