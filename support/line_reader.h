// Lines of text as the programs read what an operator types: one bounded reader, and a thread
// that reads standard input ahead so that a program waiting for an answer still sees a stop
// request.
#pragma once

#include <cstddef>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace support {

/// Why a line could not be read.
enum class ReadFailure {
    os_error,      // the read failed: the input can give nothing more
    invalid_utf8,  // a line that is not UTF-8, consumed
    too_long,      // a line longer than the bound, consumed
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

/// What a reader accepts as a line.
struct LineRules {
    /// The longest line kept, its line feed included. A longer line is read to its end and
    /// dropped (too_long), so that its rest is never taken for the next line.
    std::size_t max_bytes = std::size_t{64} * 1024;
    /// A line that is not valid UTF-8 is invalid_utf8 (consumed); false hands it on as it is.
    bool utf8_only = true;
};

/// Reads the next line of `in` (see next_input_byte: a Windows console's typed characters
/// arrive as UTF-8). A failed read is os_error; a line cut short by it is lost.
LineRead read_line(std::FILE* in, const LineRules& rules = {});

/// The lines of standard input, read ahead by a thread of their own, so that a program waiting
/// for the operator's answer still sees a stop request. The thread stays blocked in its read
/// when the program ends; the process ends without waiting for it.
class TypedLines {
  public:
    /// Starts the reading thread with `rules`; `stop_requested` is what next() watches.
    TypedLines(LineRules rules, std::function<bool()> stop_requested);

    /// The next line, without its line end ("\n" or "\r\n"); a line that breaks the rules as
    /// its failure. Nothing at the end of the input (a failed read counts as one) or once
    /// `stop_requested` reads true.
    std::optional<std::expected<std::string, ReadFailure>> next();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::function<bool()> stop_requested_;
};

}  // namespace support
