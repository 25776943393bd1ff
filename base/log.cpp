/*
 * Keeps one logger per target name in a registry, beside the list of installed sinks. A logger is
 * created with the sinks and level of the moment, and a later install() replaces both in the
 * loggers that exist, so references already handed out stay good. Plain and formatted messages go
 * through the target's spdlog logger, while streamed messages and those logged without waiting are
 * built here and handed to the sinks directly.
 */
#include "base/log.h"

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "base/log_sinks.h"

namespace base::log {
namespace {

// A target's spdlog logger and the facade over it.
struct Target {
    Target(std::string name, const std::vector<spdlog::sink_ptr>& sinks)
        : backend(std::move(name), sinks.begin(), sinks.end()) {}
    spdlog::logger backend;
    // Points at `backend` in this same object: a copied or moved Target would have a facade that
    // still writes through the old one.
    Logger facade{backend};
};

// `mutex` guards both the sink list and the map.
struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    // std::map keeps references stable; targets are few.
    std::map<std::string, std::unique_ptr<Target>, std::less<>> loggers;
};

Registry& registry() {
    // Never destroyed: detached threads may log while the process ends.
    static auto* r = std::make_unique<Registry>().release();
    return *r;
}

void configure(spdlog::logger& logger, Level global) {
    logger.set_level(to_spdlog(global));
    // Each sink flushes as its own buffering rules say; the logger never forces a flush.
    logger.flush_on(spdlog::level::off);
    // A sink that cannot write must never report it: the program goes on.
    logger.set_error_handler([](const std::string&) {});
}

spdlog::source_loc to_spdlog(SourcePosition source) noexcept {
    return spdlog::source_loc{source.file, source.line, source.function};
}

}  // namespace

Level global_level() noexcept {
    return detail::global_level.load(std::memory_order_relaxed);
}

spdlog::level::level_enum to_spdlog(Level level) noexcept {
    switch (level) {
        case Level::error:
            return spdlog::level::err;
        case Level::warn:
            return spdlog::level::warn;
        case Level::info:
            return spdlog::level::info;
        case Level::debug:
            return spdlog::level::debug;
        case Level::trace:
            return spdlog::level::trace;
        case Level::off:
            break;
    }
    return spdlog::level::off;
}

// spdlog's critical has no counterpart here and becomes error, so it does not survive a round
// trip.
Level from_spdlog(spdlog::level::level_enum level) noexcept {
    switch (level) {
        case spdlog::level::trace:
            return Level::trace;
        case spdlog::level::debug:
            return Level::debug;
        case spdlog::level::info:
            return Level::info;
        case spdlog::level::warn:
            return Level::warn;
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::error;
        default:
            return Level::off;
    }
}

void Logger::log(Level level, SourcePosition source, std::string_view message) {
    // A string_view_t selects spdlog's overload for finished text, so braces in the message are
    // not read as a format.
    backend_->log(to_spdlog(source), to_spdlog(level),
                  spdlog::string_view_t(message.data(), message.size()));
}

void Logger::vlog(Level level, SourcePosition source, fmt::string_view format,
                  fmt::format_args args) {
    const spdlog::level::level_enum spdlog_level = to_spdlog(level);
    // Tested before formatting, so that a record the logger refuses costs no formatting, even for
    // callers that bypass the macros.
    if (!backend_->should_log(spdlog_level)) {
        return;
    }
    spdlog::memory_buf_t message;
    try {
        fmt::vformat_to(fmt::appender(message), format, args);
    } catch (const std::exception&) {
        // A message that cannot be formatted is dropped, as a sink that cannot write: the
        // program goes on.
        return;
    }
    backend_->log(to_spdlog(source), spdlog_level,
                  spdlog::string_view_t(message.data(), message.size()));
}

Logger& target(std::string_view name) {
    Registry& r = registry();
    // Held from the search to the insertion, so two threads that ask for a new name at once get
    // the same logger.
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it == r.loggers.end()) {
        auto logger = std::make_unique<Target>(std::string(name), r.sinks);
        // install() changes the sinks and the level under the same lock, so a new logger cannot
        // get the sinks of one call and the level of another.
        configure(logger->backend, global_level());
        it = r.loggers.emplace(std::string(name), std::move(logger)).first;
    }
    return it->second->facade;
}

void install(std::vector<spdlog::sink_ptr> sinks, Level global) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks = std::move(sinks);
    for (auto& [name, logger] : r.loggers) {
        logger->backend.sinks() = r.sinks;
        configure(logger->backend, global);
    }
    detail::global_level.store(global, std::memory_order_relaxed);
}

// Does not test the logger's level, which is left to QLOG_STREAMED; only the sinks' own filters
// apply here. `message` runs once for each sink that takes the record.
void Logger::log_streamed(Level level, SourcePosition source, const MessageSource& message) {
    const spdlog::details::log_msg msg(to_spdlog(source), backend_->name(), to_spdlog(level),
                                       spdlog::string_view_t());
    for (const spdlog::sink_ptr& sink : backend_->sinks()) {
        if (!sink->should_log(msg.level)) {
            continue;
        }
        // The try is inside the loop, so a sink that throws does not keep the record from those
        // after it.
        try {
            // StreamingSink is unrelated to spdlog's sink class, so only a dynamic_cast can tell
            // whether this object is both.
            if (auto* streaming = dynamic_cast<StreamingSink*>(sink.get())) {
                streaming->log_pieces(msg, message);
                continue;
            }
            std::string whole;
            message([&](std::string_view piece) { whole.append(piece); });
            // The payload goes into a copy because `msg` must keep its empty one for the sinks
            // that follow. It is only a view, so `whole` has to live until log() returns.
            spdlog::details::log_msg copy = msg;
            copy.payload = spdlog::string_view_t(whole.data(), whole.size());
            sink->log(copy);
        } catch (...) {
            // A sink that cannot write must never report it: the program goes on.
        }
    }
}

void log_without_waiting(std::string_view target, Level level, std::string_view message) noexcept {
    Registry& r = registry();
    // The holder of the lock may be stuck, so the record is dropped rather than waited for.
    std::unique_lock lock(r.mutex, std::try_to_lock);
    if (!lock) {
        return;
    }
    // Built without a Target: looking one up could create it, and the name is all the record
    // needs.
    const spdlog::details::log_msg msg(
        spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
        spdlog::string_view_t(message.data(), message.size()));
    for (const spdlog::sink_ptr& sink : r.sinks) {
        if (!sink->should_log(msg.level)) {
            continue;
        }
        if (auto* quick = dynamic_cast<NonBlockingSink*>(sink.get())) {
            quick->log_without_waiting(msg);
        }
    }
}

}  // namespace base::log
