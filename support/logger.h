// The program's logger: a terminal sink on standard error and a file sink appending to the log
// file, shared by every target through the base::log facade.
//
// A record reads: local time stamp, "[LEVEL] ", for DEBUG and TRACE "(thread) target: ", for
// TRACE "[file:line] ", then the message and a line feed. The terminal sink's filter comes from
// the QUIMBREL_LOG variable; the file sink always takes everything up to DEBUG.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include "base/error.h"
#include "base/log_sinks.h"
#include "base/output_file.h"
#include "support/console.h"

namespace support {

inline constexpr std::string_view LOG_LEVEL_VARIABLE = "QUIMBREL_LOG";

/// The terminal filter for the variable's value; nullptr when the variable is absent.
base::log::Level terminal_filter(const char* value);

/// ULVANE_ROOT/log/quimbrel.log, from base::build::ulvane_root().
std::string log_file_path();

/// Sets up the logger once: returns the OS error (Error::from_os) when the log file cannot be
/// opened; nothing is logged then. At its end it installs the fatal-error report hook.
quimbrel::Result<> log_init();

namespace logging {

/// A moment in UTC, to the nanosecond.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
/// Where a sink reads the present moment.
using Clock = std::function<Instant()>;

/// The system clock.
Instant system_now() noexcept;

/// True for a local offset the time stamps can carry: within +-25:59:59.
bool offset_in_range(std::chrono::seconds offset) noexcept;

/// The local offset at `now`, taken once at start-up. A fatal error when the operating system
/// cannot tell it or it is out of range.
std::chrono::seconds local_offset(std::chrono::sys_seconds now);

/// "YYYY-MM-DD HH:MM:SS.ffffff" of `utc` moved by `offset`; the fraction is cut to
/// microseconds, never rounded.
std::string time_stamp(Instant utc, std::chrono::seconds offset);

/// The level as records show it: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_text(base::log::Level level) noexcept;

/// The ANSI sequence of the level's foreground colour.
std::string_view level_ansi_colour(base::log::Level level) noexcept;

/// Switches colour off; also written before every level colour.
inline constexpr std::string_view ANSI_RESET = "\x1b[0m";

/// What the layout shows of a record.
struct RecordFields {
    base::log::Level level;
    std::string_view target;
    std::string_view message;
    const char* file;  // nullptr when absent
    int line;          // 0 when absent
    std::uint64_t thread;
};

/// The fields of an spdlog record, with the calling thread's number.
RecordFields fields_of(const spdlog::details::log_msg& msg);

/// The elements of a record, in the order they are written.
enum class Element : std::uint8_t { stamp, level, thread, target, position, message, end };

/// Hands the elements of a record before its message to `out(element, text)` in order, with
/// `stamp` as the time stamp. Stops at the first call that returns false and returns false then.
template <typename Out>
bool lay_out_head(std::string_view stamp, const RecordFields& r, Out&& out) {
    using base::log::Level;
    fmt::basic_memory_buffer<char, 64> text;
    const auto emit = [&](Element element) {
        return out(element, std::string_view(text.data(), text.size()));
    };
    fmt::format_to(std::back_inserter(text), "{} ", stamp);
    if (!emit(Element::stamp)) {
        return false;
    }
    text.clear();
    fmt::format_to(std::back_inserter(text), "[{}] ", level_text(r.level));
    if (!emit(Element::level)) {
        return false;
    }
    if (r.level == Level::debug || r.level == Level::trace) {
        text.clear();
        fmt::format_to(std::back_inserter(text), "({}) ", r.thread);
        if (!emit(Element::thread)) {
            return false;
        }
        text.clear();
        fmt::format_to(std::back_inserter(text), "{}: ", r.target);
        if (!emit(Element::target)) {
            return false;
        }
    }
    if (r.level == Level::trace) {
        text.clear();
        const std::string_view file = r.file != nullptr ? r.file : "<unknown>";
        if (r.line > 0) {
            fmt::format_to(std::back_inserter(text), "[{}:{}] ", file, r.line);
        } else {
            fmt::format_to(std::back_inserter(text), "[{}:<unknown>] ", file);
        }
        if (!emit(Element::position)) {
            return false;
        }
    }
    return true;
}

/// Hands the elements of a record to `out(element, text)` in order, with `stamp` as the time
/// stamp. Stops at the first call that returns false and returns false then.
template <typename Out>
bool lay_out(std::string_view stamp, const RecordFields& r, Out&& out) {
    return lay_out_head(stamp, r, out) && out(Element::message, r.message) &&
           out(Element::end, std::string_view("\n"));
}

/// The same for a record whose message `message` produces in pieces, each handed over as a
/// message element; once `out` has refused one, the rest are dropped.
template <typename Out>
bool lay_out_streamed(std::string_view stamp, const RecordFields& r,
                      const base::log::MessageSource& message, Out&& out) {
    if (!lay_out_head(stamp, r, out)) {
        return false;
    }
    bool accepted = true;
    message([&](std::string_view piece) {
        if (accepted) {
            accepted = out(Element::message, piece);
        }
    });
    return accepted && out(Element::end, std::string_view("\n"));
}

/// The whole record as one text.
std::string render(std::string_view stamp, const RecordFields& r);

/// Lays records out for both sinks. Each use reads the clock itself.
class RecordFormatter final : public spdlog::formatter {
  public:
    explicit RecordFormatter(std::chrono::seconds offset, Clock clock = system_now);

    /// The whole record; the level element is marked as the colour range.
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

    /// Hands the record's elements to `out` (see lay_out), stamped with the present moment.
    template <typename Out>
    bool write(const spdlog::details::log_msg& msg, Out&& out) const {
        return lay_out(time_stamp(clock_(), offset_), fields_of(msg), out);
    }
    /// The same with the message produced in pieces (see lay_out_streamed).
    template <typename Out>
    bool write_streamed(const spdlog::details::log_msg& msg,
                        const base::log::MessageSource& message, Out&& out) const {
        return lay_out_streamed(time_stamp(clock_(), offset_), fields_of(msg), message, out);
    }

  private:
    std::chrono::seconds offset_;
    Clock clock_;
};

/// How the terminal sink colours the level element.
enum class Colour : std::uint8_t { none, ansi, attributes };

/// What the colour decision looks at.
struct ColourEnvironment {
    bool no_color = false;                 // NO_COLOR is present, whatever its value
    std::optional<std::string_view> term;  // TERM, when set
    bool console = false;                  // standard error is a console
};

/// The terminal sink's colour. `enable_vt` switches the console's escape-sequence processing on
/// and tells whether that worked; it is called only when standard error is a console and
/// nothing has ruled colour out.
Colour choose_colour(const ColourEnvironment& env, const std::function<bool()>& enable_vt);

/// The colour environment of this process.
ColourEnvironment colour_environment();

/// Writes records to standard error (or to `writer`): each record is gathered in an 8 KiB
/// buffer and handed over in one write; a message produced in pieces goes out a buffer at a
/// time. A failed write drops the rest of that record only.
class TerminalSink final : public spdlog::sinks::sink,
                           public base::log::StreamingSink,
                           public base::log::NonBlockingSink {
  public:
    using Writer = std::function<bool(std::string_view)>;
    /// True when the destination takes a record now, without making the writer wait.
    using Ready = std::function<bool()>;

    TerminalSink(base::log::Level filter, Colour colour, std::chrono::seconds offset,
                 Writer writer = write_stderr, Clock clock = system_now,
                 Ready ready = stderr_ready);

    void log(const spdlog::details::log_msg& msg) override;
    void log_pieces(const spdlog::details::log_msg& msg,
                    const base::log::MessageSource& message) override;
    void log_without_waiting(const spdlog::details::log_msg& msg) noexcept override;
    void flush() override {}
    // The layout is fixed.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    static constexpr std::size_t BUFFER_SIZE = 8192;

    // Writes one record laid out by `layout(emit)`; the caller holds the lock. `in_pieces` lets
    // a message larger than the buffer go out a buffer at a time.
    template <typename Layout>
    void write_record(base::log::Level level, bool in_pieces, Layout&& layout);

    std::mutex mutex_;
    RecordFormatter formatter_;
    Colour colour_;
    Writer writer_;
    Ready ready_;
    std::optional<ConsoleAttributes> attributes_;
    fmt::basic_memory_buffer<char, BUFFER_SIZE> buffer_;
};

/// Appends records to the log file with a fixed filter DEBUG. Nothing is buffered: each element
/// of a record goes to the file as soon as it is laid out, and a failed write drops the rest of
/// that record. A record that could not be written whole is reported once, with the system's
/// error, through the failure report; later failures are not reported until a record has been
/// written whole again. After a record was cut, and when the file does not end with a line feed
/// when it is opened, the next record starts with a line feed, so that no record is ever glued
/// to the end of another line.
class FileSink final : public spdlog::sinks::sink,
                       public base::log::StreamingSink,
                       public base::log::NonBlockingSink {
  public:
    /// Writes bytes at the end of the file: how many went, and the OS error if not all.
    using Writer = std::function<base::WriteResult(std::string_view)>;
    /// Takes the message that reports a record not written whole.
    using FailureReport = std::function<void(std::string_view)>;

    /// Opens `path` for appending (see base::OutputFile). Fails with the OS error, or with
    /// "{path} is not a regular file" or "{path} is a symbolic link owned by another user".
    static quimbrel::Result<std::shared_ptr<FileSink>> open(const std::string& path,
                                                            std::chrono::seconds offset,
                                                            Clock clock = system_now,
                                                            FailureReport report = {});

    /// A sink on `writer`; `at_line_start` tells whether the file ends with a line feed (or is
    /// empty) now. `path` names the file in the failure report.
    FileSink(Writer writer, bool at_line_start, std::string path, std::chrono::seconds offset,
             Clock clock, FailureReport report);

    void log(const spdlog::details::log_msg& msg) override;
    void log_pieces(const spdlog::details::log_msg& msg,
                    const base::log::MessageSource& message) override;
    void log_without_waiting(const spdlog::details::log_msg& msg) noexcept override;
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    // Writes one record laid out by `layout(emit)`; the caller holds the lock. Gives the failure
    // report's message when one is due.
    template <typename Layout>
    std::optional<std::string> write_record(Layout&& layout);
    void report(const std::optional<std::string>& message);

    std::mutex mutex_;
    RecordFormatter formatter_;
    Writer writer_;
    std::string path_;
    bool mid_line_;          // the file may end inside a line: the next record starts a new one
    bool reported_ = false;  // a failure has been reported and no record went whole since
    FailureReport report_;
};

/// Steps of log_init after the offset is known: creates the terminal sink, opens the log file,
/// and installs both sinks (terminal first) with the global level at the more verbose filter.
/// On failure nothing is installed.
quimbrel::Result<> install_logger(base::log::Level terminal, Colour colour, const std::string& path,
                                  std::chrono::seconds offset);

}  // namespace logging
}  // namespace support
