// The logger's Windows side: standard error as a console or as a file or pipe, console text
// attributes, and the local offset from the system's time-zone rules.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/output_file.h"
#include "base/support_win32.h"
#include "src/log_console.h"

namespace quimbrel::console {
namespace {

// The most one WriteConsoleW call is handed.
constexpr std::size_t MAX_CHUNK = 1u << 30;

HANDLE stderr_handle() noexcept {
    return GetStdHandle(STD_ERROR_HANDLE);
}

bool is_console(HANDLE handle) noexcept {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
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

bool stderr_is_console() noexcept {
    return is_console(stderr_handle());
}

bool enable_virtual_terminal() noexcept {
    HANDLE handle = stderr_handle();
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

bool write_stderr(std::string_view bytes) noexcept {
    HANDLE handle = stderr_handle();
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    return is_console(handle)
               ? write_console(handle, bytes)
               : base::write_all(reinterpret_cast<std::intptr_t>(handle), bytes).whole();
}

bool stderr_ready() noexcept {
    HANDLE handle = stderr_handle();
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    // A console or a file takes a short write at once. A pipe that nobody reads makes a write
    // wait once its buffer is full, and how full it is cannot be told from the writing end.
    return GetFileType(handle) != FILE_TYPE_PIPE;
}

ConsoleAttributes::ConsoleAttributes() noexcept {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    // Without the console's attributes, its default: light grey on black.
    saved_ = GetConsoleScreenBufferInfo(stderr_handle(), &info)
                 ? info.wAttributes
                 : static_cast<std::uint16_t>(FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE);
}

void ConsoleAttributes::colour(base::log::Level level) noexcept {
    const auto attributes = static_cast<WORD>((saved_ & ~FOREGROUND_BITS) | foreground(level));
    (void)SetConsoleTextAttribute(stderr_handle(), attributes);
}

void ConsoleAttributes::restore() noexcept {
    (void)SetConsoleTextAttribute(stderr_handle(), saved_);
}

std::optional<std::chrono::seconds> local_offset_at(std::chrono::sys_seconds at) noexcept {
    // FILETIME counts 100 ns intervals from 1601-01-01 UTC.
    constexpr std::int64_t SECONDS_1601_TO_1970 = 11'644'473'600;
    constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;
    const std::int64_t since_1601 = at.time_since_epoch().count() + SECONDS_1601_TO_1970;
    if (since_1601 < 0 ||
        since_1601 > std::numeric_limits<std::int64_t>::max() / TICKS_PER_SECOND) {
        return std::nullopt;
    }
    ULARGE_INTEGER utc_ticks{};
    utc_ticks.QuadPart = static_cast<ULONGLONG>(since_1601 * TICKS_PER_SECOND);
    const FILETIME utc_file{utc_ticks.LowPart, utc_ticks.HighPart};
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    FILETIME local_file{};
    // The time zone in effect, with its daylight-saving rules for that moment.
    if (!FileTimeToSystemTime(&utc_file, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !SystemTimeToFileTime(&local, &local_file)) {
        return std::nullopt;
    }
    ULARGE_INTEGER local_ticks{};
    local_ticks.LowPart = local_file.dwLowDateTime;
    local_ticks.HighPart = local_file.dwHighDateTime;
    const auto difference = static_cast<std::int64_t>(local_ticks.QuadPart) -
                            static_cast<std::int64_t>(utc_ticks.QuadPart);
    return std::chrono::seconds(difference / TICKS_PER_SECOND);
}

}  // namespace quimbrel::console
