#include "base/log.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

namespace base::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    // std::map keeps references stable; targets are few.
    std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> loggers;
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

spdlog::logger& target(std::string_view name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it == r.loggers.end()) {
        auto logger =
            std::make_unique<spdlog::logger>(std::string(name), r.sinks.begin(), r.sinks.end());
        configure(*logger, global_level());
        it = r.loggers.emplace(std::string(name), std::move(logger)).first;
    }
    return *it->second;
}

void install(std::vector<spdlog::sink_ptr> sinks, Level global) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks = std::move(sinks);
    for (auto& [name, logger] : r.loggers) {
        logger->sinks() = r.sinks;
        configure(*logger, global);
    }
    detail::global_level.store(global, std::memory_order_relaxed);
}

void log_streamed(spdlog::logger& logger, Level level, spdlog::source_loc source,
                  const MessageSource& message) {
    const spdlog::details::log_msg msg(source, logger.name(), to_spdlog(level),
                                       spdlog::string_view_t());
    for (const spdlog::sink_ptr& sink : logger.sinks()) {
        if (!sink->should_log(msg.level)) {
            continue;
        }
        try {
            if (auto* streaming = dynamic_cast<StreamingSink*>(sink.get())) {
                streaming->log_pieces(msg, message);
                continue;
            }
            std::string whole;
            message([&](std::string_view piece) { whole.append(piece); });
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
    std::unique_lock lock(r.mutex, std::try_to_lock);
    if (!lock) {
        return;
    }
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
