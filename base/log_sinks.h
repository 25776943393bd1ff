// The sink side of the logging facade (base/log.h): what installs sinks and what sinks implement,
// in spdlog's types. Code that only logs needs base/log.h alone.
#pragma once

#include <vector>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>

#include "base/log.h"

namespace base::log {

/// spdlog's numbering of the same level (spdlog counts the other way round).
spdlog::level::level_enum to_spdlog(Level level) noexcept;
/// Our level of an spdlog level.
Level from_spdlog(spdlog::level::level_enum level) noexcept;

/// Installs `sinks` (in this order) for every target, present and future, and sets the global
/// level. The program calls it once; tests may call it again to capture records.
void install(std::vector<spdlog::sink_ptr> sinks, Level global);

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

}  // namespace base::log
