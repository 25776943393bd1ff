// The process's logging facade: one spdlog logger per target ("quimbrel", "ulvlibsh", ...), all
// sharing the sinks that the program installs once at start-up.
//
// A statement whose level is above the global level costs one comparison and builds nothing:
// the QLOG_* macros test the level before they evaluate any argument.
#pragma once

#include <atomic>
#include <cstdint>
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

#define QLOG_ERROR(logger, ...) QLOG(logger, ::base::log::Level::error, __VA_ARGS__)
#define QLOG_WARN(logger, ...) QLOG(logger, ::base::log::Level::warn, __VA_ARGS__)
#define QLOG_INFO(logger, ...) QLOG(logger, ::base::log::Level::info, __VA_ARGS__)
#define QLOG_DEBUG(logger, ...) QLOG(logger, ::base::log::Level::debug, __VA_ARGS__)
#define QLOG_TRACE(logger, ...) QLOG(logger, ::base::log::Level::trace, __VA_ARGS__)
