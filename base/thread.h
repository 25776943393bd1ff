// Thread names and numbers, as the fatal error report and the log records show them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace base {

/// Names the calling thread ("main", "ctrl-c"); also passed to the operating system, where it
/// helps debuggers. A thread that was never named reports "<unnamed>".
void set_current_thread_name(std::string_view name);

/// The calling thread's name, or "<unnamed>".
std::string_view current_thread_name() noexcept;

/// The calling thread's number: 1, 2, 3, ... in the order in which threads first ask.
std::uint64_t current_thread_number() noexcept;

/// Starts a detached-ready thread that runs `body` under run_thread_body(), named `name` when
/// given; the body may own move-only state. Fails with the system's error when the thread cannot be
/// started.
std::expected<std::thread, std::error_code> spawn_thread(std::optional<std::string> name,
                                                         std::move_only_function<void()> body);

namespace detail {
/// Hands the name to the operating system (best effort, results ignored).
void set_os_thread_name(const std::string& name) noexcept;
}  // namespace detail

}  // namespace base
