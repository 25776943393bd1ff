// The process's logging facade: one logger per target ("quimbrel", "ulvlibsh", ...), all
// sharing the sinks that the program installs once at start-up (see base/log_sinks.h).
//
// A statement whose level is above the global level costs one comparison and builds nothing:
// the QLOG_* macros test the level before they evaluate any argument. The format is checked at
// compile time and the message formatted out of line from type-erased arguments, so that this
// header needs fmt's core only, and no spdlog.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/core.h>

namespace spdlog {
class logger;
}

namespace base::log {

/// Levels from least to most verbose; `off` is a filter that admits nothing.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

namespace detail {
inline std::atomic<Level> global_level{Level::off};
}

/// True when a record of `level` passes the global level.
inline bool enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) <=
               static_cast<std::uint8_t>(detail::global_level.load(std::memory_order_relaxed)) &&
           level != Level::off;
}

/// The global level: the most verbose of the installed sinks' filters.
Level global_level() noexcept;

/// Where a record was logged: file, line and function (nullptr and 0 when absent).
struct SourcePosition {
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
};

/// Takes one piece of a message.
using PieceWriter = std::function<void(std::string_view)>;
/// Produces a message piece by piece, in order; called once for each sink that takes it.
using MessageSource = std::function<void(const PieceWriter&)>;

/// The logger of one target: hands each record it admits to its sinks, each of which applies
/// its own filter. A sink that cannot write never reports it.
class Logger {
  public:
    /// A logger that writes through `backend`, which outlives it (target() gives the program's).
    explicit Logger(spdlog::logger& backend) noexcept : backend_(&backend) {}

    /// Logs at `level` the message `format` gives with `args`.
    template <typename... Args>
    void log(Level level, SourcePosition source, fmt::format_string<Args...> format,
             Args&&... args) {
        vlog(level, source, format, fmt::make_format_args(args...));
    }
    /// Logs at `level` the message `message` as it stands: without arguments nothing is
    /// formatted, and braces stay as they are.
    void log(Level level, SourcePosition source, std::string_view message);
    /// The out-of-line part of log(): formats and logs when the logger admits `level`.
    void vlog(Level level, SourcePosition source, fmt::string_view format, fmt::format_args args);
    /// Logs a record whose message `message` produces in pieces. A sink that is not a
    /// StreamingSink (base/log_sinks.h) gets the message whole.
    void log_streamed(Level level, SourcePosition source, const MessageSource& message);

    /// The spdlog logger behind this one.
    spdlog::logger& backend() const noexcept { return *backend_; }

  private:
    spdlog::logger* backend_;
};

/// The logger of `target`, created on first use with the installed sinks. The reference stays
/// valid until the process ends.
Logger& target(std::string_view name);

/// Hands one record to each installed NonBlockingSink that takes it without waiting, for a
/// process that must end now; every other sink goes without it.
void log_without_waiting(std::string_view target, Level level, std::string_view message) noexcept;

}  // namespace base::log

/// Logs through `logger` (a base::log::Logger&) at `level` with an fmt format and arguments,
/// which are evaluated only when the level passes.
#define QLOG(logger, level, ...)                                                          \
    do {                                                                                  \
        if (::base::log::enabled(level)) {                                                \
            (logger).log(level,                                                           \
                         ::base::log::SourcePosition{__FILE__, __LINE__,                  \
                                                     static_cast<const char*>(__func__)}, \
                         __VA_ARGS__);                                                    \
        }                                                                                 \
    } while (false)

/// Logs through `logger` at `level` a message produced in pieces by `source` (a MessageSource),
/// which runs only when the level passes.
#define QLOG_STREAMED(logger, level, source)                                                       \
    do {                                                                                           \
        if (::base::log::enabled(level)) {                                                         \
            (logger).log_streamed(level,                                                           \
                                  ::base::log::SourcePosition{__FILE__, __LINE__,                  \
                                                              static_cast<const char*>(__func__)}, \
                                  (source));                                                       \
        }                                                                                          \
    } while (false)

#define QLOG_ERROR(logger, ...) QLOG(logger, ::base::log::Level::error, __VA_ARGS__)
#define QLOG_WARN(logger, ...) QLOG(logger, ::base::log::Level::warn, __VA_ARGS__)
#define QLOG_INFO(logger, ...) QLOG(logger, ::base::log::Level::info, __VA_ARGS__)
#define QLOG_DEBUG(logger, ...) QLOG(logger, ::base::log::Level::debug, __VA_ARGS__)
#define QLOG_TRACE(logger, ...) QLOG(logger, ::base::log::Level::trace, __VA_ARGS__)
