/*
 * Keeps each thread's name and number in thread-local storage, so reading them takes no lock; only
 * the counter that hands out numbers is shared. A new thread names itself before its body runs,
 * since a name can only be set from within its own thread.
 */
#include "base/thread.h"

#include <atomic>
#include <utility>

#include "base/panic.h"

namespace base {
namespace {

thread_local std::string tl_name;
// 0 stands for "not numbered yet", which is why the counter starts at 1.
thread_local std::uint64_t tl_number = 0;
std::atomic<std::uint64_t> next_number{1};

}  // namespace

void set_current_thread_name(std::string_view name) {
    tl_name.assign(name);
    detail::set_os_thread_name(tl_name);
}

std::string_view current_thread_name() noexcept {
    return tl_name.empty() ? std::string_view("<unnamed>") : std::string_view(tl_name);
}

std::uint64_t current_thread_number() noexcept {
    if (tl_number == 0) {
        // Relaxed order is enough: the atomic increment alone keeps numbers distinct.
        tl_number = next_number.fetch_add(1, std::memory_order_relaxed);
    }
    return tl_number;
}

std::expected<std::thread, std::error_code> spawn_thread(std::optional<std::string> name,
                                                         std::move_only_function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() mutable noexcept {
            if (name) {
                set_current_thread_name(*name);
            }
            run_thread_body(std::ref(body));
        });
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
}

}  // namespace base
