// The console seam: what standard output and standard input need from the platform.
#pragma once

#include <cstddef>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quimbrel::calib {

/// The longest line that operator input keeps, line feed included: far more than any value
/// needs. A longer line is read to its end and dropped.
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

/// Why a line could not be read.
enum class ReadFailure {
    os_error,      // the read failed: the input can give nothing more
    invalid_utf8,  // a line that is not UTF-8, consumed
    too_long,      // a line longer than MAX_LINE_BYTES, consumed
};

/// A failed read: why, and for os_error the system's error code.
struct ReadError {
    ReadFailure kind = ReadFailure::os_error;
    int code = 0;

    friend bool operator==(const ReadError&, const ReadError&) = default;
    friend bool operator==(const ReadError& e, ReadFailure k) noexcept { return e.kind == k; }
};

/// A line read: the text up to and including its line feed (the last line of the input may
/// lack one), or nothing at the end of the input.
using LineRead = std::expected<std::optional<std::string>, ReadError>;

/// Reads the next line typed on the console when `in` is the console's own input and the
/// console hands typed text to the C runtime in a code page of its own rather than as UTF-8:
/// the line as typed, converted to UTF-8 (text that is not valid Unicode is invalid_utf8, a
/// line longer than MAX_LINE_BYTES too_long). Ctrl+Z ends the console's input, as the C runtime
/// has it: at the start of a line it is the end; after text, that text is the last line.
/// Gives nothing for any other stream, whose bytes are the text.
std::optional<LineRead> read_console_line(std::FILE* in);

/// Gives back, when it goes, what enable_ansi changed on the console that would otherwise outlive
/// the program and trouble the programs run after it in the same console.
class [[nodiscard]] AnsiConsole {
  public:
    AnsiConsole() noexcept = default;
    /// `saved`: the platform's setting to give back, 0 for none.
    explicit AnsiConsole(unsigned saved) noexcept : saved_(saved) {}
    AnsiConsole(AnsiConsole&& other) noexcept : saved_(std::exchange(other.saved_, 0)) {}
    AnsiConsole& operator=(AnsiConsole&&) = delete;
    AnsiConsole(const AnsiConsole&) = delete;
    AnsiConsole& operator=(const AnsiConsole&) = delete;
    /// Flushes standard output, then gives the setting back; the platform's part.
    ~AnsiConsole();

  private:
    unsigned saved_ = 0;
};

/// Prepares the console so that it interprets the ANSI control sequences of the display. Never
/// fails visibly: where there is no console (a file, a pipe) or nothing to change, it does
/// nothing.
AnsiConsole enable_ansi();

/// Makes `stream` (standard output) pass each line on as soon as it ends. Where the C runtime
/// has no line buffering, write_out does it for this one stream: it flushes after a line end.
void make_line_buffered(std::FILE* stream);

/// Whether write_out must pass a line on itself once it has written a line end into `stream`.
bool flushes_lines_itself(std::FILE* stream) noexcept;

/// Holds a stream's own lock (the one each stdio call on it takes) while it lives, so that a
/// write and the test of the stream's error indicator are one step for other threads. Its
/// members are those stdio calls on the stream, made without taking the lock once more.
class StreamLock {
  public:
    explicit StreamLock(std::FILE* stream) noexcept;
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;
    ~StreamLock();

    /// fwrite of `bytes`: the count of bytes the stream took.
    std::size_t write(std::string_view bytes) noexcept;
    /// fflush: 0, or EOF when it failed.
    int flush() noexcept;
    /// ferror: whether the stream's error indicator is set.
    bool has_error() const noexcept;
    /// clearerr: clears the error and end-of-file indicators.
    void clear_error() noexcept;

  private:
    std::FILE* stream_;
};

}  // namespace quimbrel::calib
