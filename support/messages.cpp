/*
 * Puts a tool's messages on standard error, each after the program's name. report_on_stderr stores
 * that name and sends panics and the log to the same stream; it has to run first, because say
 * reads the stored name and both say_error overloads end in say.
 */
#include "support/messages.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/log_sinks.h"
#include "base/panic.h"

namespace support {
namespace {

// Set once at start-up, before any other thread runs.
std::string_view program;

}  // namespace

void report_on_stderr(std::string_view name) {
    program = name;
    base::set_panic_hook([name](const base::PanicInfo& info) {
        fmt::print(stderr, "{}: fatal error: {}\n", name, info.message);
        std::fflush(stderr);
    });
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_pattern(fmt::format("{}: %l: %v", name));
    base::log::install({sink}, base::log::Level::warn);
}

std::string_view program_name() noexcept {
    return program;
}

void say(std::string_view line) {
    fmt::print(stderr, "{}: {}\n", program, line);
    std::fflush(stderr);
}

void say_error(std::string_view text) {
    say(fmt::format("error: {}", text));
}

void say_error(const quimbrel::Error& error) {
    // The string_view argument selects the overload above, which adds "error: "; causes go
    // straight to say without it.
    say_error(std::string_view(error.text()));
    for (const std::string& cause : error.causes()) {
        say(fmt::format("  caused by: {}", cause));
    }
}

}  // namespace support
