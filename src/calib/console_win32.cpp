// The Windows console takes the display's control sequences once its virtual-terminal processing
// is on, and its characters as UTF-8 once its output code page says so; typed text is read from
// it as characters and converted to UTF-8.
#include <atomic>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include "base/support_win32.h"
#include "src/calib/console.h"
#include "src/calib/console_win32.h"

namespace quimbrel::calib {
namespace {

// The C runtime has no line buffering (it takes _IOLBF for full buffering): standard output is
// fully buffered with room for far more than a line, and write_out flushes it after each line
// end. A line thus reaches the console in one write; in pieces of the small default buffer a
// character such as "±" could be cut into two bytes that the console shows as two wrong
// characters.
char output_buffer[64 * 1024];
// The stream whose lines write_out passes on itself.
std::atomic<std::FILE*> line_buffered{nullptr};

}  // namespace

AnsiConsole enable_ansi() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // Fails for a file, a pipe, or no console at all: then there is nothing to prepare.
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) {
        return {};
    }
    (void)SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    // The code page belongs to the console, not to this process: give it back at the end.
    const UINT code_page = GetConsoleOutputCP();
    if (code_page == 0 || code_page == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) {
        return {};
    }
    return AnsiConsole(code_page);
}

AnsiConsole::~AnsiConsole() {
    if (saved_ != 0) {
        // What is still buffered was written for UTF-8.
        (void)std::fflush(stdout);
        (void)SetConsoleOutputCP(saved_);
    }
}

std::optional<LineRead> read_console_line(std::FILE* in) {
    // Through the C runtime the console's text arrives in the console's input code page, and
    // setting that to UTF-8 turns every character outside ASCII into a zero byte on many
    // Windows versions: read the characters themselves instead.
    if (_fileno(in) != _fileno(stdin)) {
        return std::nullopt;
    }
    HANDLE console = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (console == nullptr || console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
        return std::nullopt;
    }
    // Ctrl+Z after text: that text was the last line, and the input has ended since.
    static bool ended = false;  // only the input thread reads the console
    if (ended) {
        return LineRead(std::optional<std::string>());
    }
    std::wstring line;
    bool too_long = false;
    for (;;) {
        wchar_t buffer[1024];
        DWORD read = 0;
        if (!ReadConsoleW(console, buffer, static_cast<DWORD>(std::size(buffer)), &read, nullptr)) {
            return LineRead(std::unexpected(
                ReadError{ReadFailure::os_error, static_cast<int>(GetLastError())}));
        }
        if (read == 0) {
            break;  // the end of the input
        }
        const bool line_end = buffer[read - 1] == L'\n';
        // Every UTF-16 unit becomes at least one byte of UTF-8: more units than the bound
        // allows bytes is too long for sure.
        if (!too_long && line.size() + read > MAX_LINE_BYTES) {
            too_long = true;
            std::wstring().swap(line);
        }
        if (!too_long) {
            line.append(buffer, read);
        }
        if (line_end) {
            break;
        }
    }
    if (too_long) {
        return LineRead(std::unexpected(ReadError{ReadFailure::too_long}));
    }
    return detail::typed_line(line, ended);
}

namespace detail {

LineRead typed_line(std::wstring_view typed, bool& ended) {
    if (const auto ctrl_z = typed.find(L'\x1a'); ctrl_z != std::wstring_view::npos) {
        ended = true;
        typed = typed.substr(0, ctrl_z);
    }
    if (typed.empty()) {
        return LineRead(std::optional<std::string>());
    }
    if (typed.size() > MAX_LINE_BYTES) {
        return LineRead(std::unexpected(ReadError{ReadFailure::too_long}));
    }
    const int length = static_cast<int>(typed.size());
    const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, typed.data(), length,
                                           nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return LineRead(std::unexpected(ReadError{ReadFailure::invalid_utf8}));  // a lone surrogate
    }
    if (static_cast<std::size_t>(needed) > MAX_LINE_BYTES) {
        return LineRead(std::unexpected(ReadError{ReadFailure::too_long}));
    }
    std::string utf8(static_cast<std::size_t>(needed), '\0');
    (void)WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, typed.data(), length, utf8.data(),
                              needed, nullptr, nullptr);
    return LineRead(std::optional<std::string>(std::move(utf8)));
}

}  // namespace detail

void make_line_buffered(std::FILE* stream) {
    (void)std::setvbuf(stream, stream == stdout ? output_buffer : nullptr, _IOFBF,
                       sizeof output_buffer);
    line_buffered.store(stream);
}

bool flushes_lines_itself(std::FILE* stream) noexcept {
    return stream == line_buffered.load();
}

StreamLock::StreamLock(std::FILE* stream) noexcept : stream_(stream) {
    _lock_file(stream_);
}

StreamLock::~StreamLock() {
    _unlock_file(stream_);
}

// The C runtime the program links against (msvcrt) has no writes or flushes that skip the
// lock; taking the lock again from the thread that holds it is allowed.
std::size_t StreamLock::write(std::string_view bytes) noexcept {
    return std::fwrite(bytes.data(), 1, bytes.size(), stream_);
}

int StreamLock::flush() noexcept {
    return std::fflush(stream_);
}

bool StreamLock::has_error() const noexcept {
    return std::ferror(stream_) != 0;
}

void StreamLock::clear_error() noexcept {
    std::clearerr(stream_);
}

}  // namespace quimbrel::calib
