// The process's logging facade: one spdlog logger per target ("quimbrel", "ulvlibsh", ...), all
// sharing the sinks that the program installs once at start-up.
//
// A statement whose level is above the global level costs one comparison and builds nothing:
// the QLOG_* macros test the level before they evaluate any argument.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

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

/// spdlog's numbering of the same level (spdlog counts the other way round).
spdlog::level::level_enum to_spdlog(Level level) noexcept;
/// Our level of an spdlog level.
Level from_spdlog(spdlog::level::level_enum level) noexcept;

/// The logger of `target`, created on first use with the installed sinks. The reference stays
/// valid until the process ends.
spdlog::logger& target(std::string_view name);

/// Installs `sinks` (in this order) for every target, present and future, and sets the global
/// level. The program calls it once; tests may call it again to capture records.
void install(std::vector<spdlog::sink_ptr> sinks, Level global);

/// Takes one piece of a message.
using PieceWriter = std::function<void(std::string_view)>;
/// Produces a message piece by piece, in order; called once for each sink that takes it.
using MessageSource = std::function<void(const PieceWriter&)>;

/// A sink that takes a message in pieces, so that a very large one (the trace of a whole table)
/// is never held whole anywhere.
class StreamingSink {
  public:
    virtual ~StreamingSink() = default;
    /// Writes the record whose level, target and source position `msg` carries (its payload is
    /// empty), with the message that `message` produces.
    virtual void log_pieces(const spdlog::details::log_msg& msg, const MessageSource& message) = 0;
};

/// A sink that can write a record without waiting: not for its lock, which a stuck thread may
/// hold, nor for a stream that takes nothing more.
class NonBlockingSink {
  public:
    virtual ~NonBlockingSink() = default;
    /// Writes `msg` when that needs no wait; otherwise drops it.
    virtual void log_without_waiting(const spdlog::details::log_msg& msg) noexcept = 0;
};

/// Logs through `logger` a record whose message `message` produces in pieces. A sink that is
/// not a StreamingSink gets the message whole.
void log_streamed(spdlog::logger& logger, Level level, spdlog::source_loc source,
                  const MessageSource& message);

/// Hands one record to each installed NonBlockingSink that takes it without waiting, for a
/// process that must end now; every other sink goes without it.
void log_without_waiting(std::string_view target, Level level, std::string_view message) noexcept;

}  // namespace base::log

/// Logs through `logger` (an spdlog::logger&) at `level` with an fmt format and arguments, which
/// are evaluated only when the level passes.
#define QLOG(logger, level, ...)                                                              \
    do {                                                                                      \
        if (::base::log::enabled(level)) {                                                    \
            (logger).log(                                                                     \
                ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, \
                ::base::log::to_spdlog(level), __VA_ARGS__);                                  \
        }                                                                                     \
    } while (false)

/// Logs through `logger` at `level` a message produced in pieces by `source` (a MessageSource),
/// which runs only when the level passes.
#define QLOG_STREAMED(logger, level, source)                                                  \
    do {                                                                                      \
        if (::base::log::enabled(level)) {                                                    \
            ::base::log::log_streamed(                                                        \
                (logger), level,                                                              \
                ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, \
                (source));                                                                    \
        }                                                                                     \
    } while (false)

#define QLOG_ERROR(logger, ...) QLOG(logger, ::base::log::Level::error, __VA_ARGS__)
#define QLOG_WARN(logger, ...) QLOG(logger, ::base::log::Level::warn, __VA_ARGS__)
#define QLOG_INFO(logger, ...) QLOG(logger, ::base::log::Level::info, __VA_ARGS__)
#define QLOG_DEBUG(logger, ...) QLOG(logger, ::base::log::Level::debug, __VA_ARGS__)
#define QLOG_TRACE(logger, ...) QLOG(logger, ::base::log::Level::trace, __VA_ARGS__)
