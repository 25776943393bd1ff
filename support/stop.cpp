#include "support/stop.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "base/panic.h"
#include "base/thread.h"
#include "support/fine_sleep.h"
#include "support/stop_deadline.h"

namespace support {
namespace {

// The longest sleep between two looks at the stop flag.
constexpr std::chrono::milliseconds STOP_POLL{20};

// Set by the platform's handler, read by the program; both lock-free, so that a signal handler
// may store them.
std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<int> stop_kind_value{static_cast<int>(StopKind::none)};
static_assert(std::atomic<int>::is_always_lock_free);

// Held by the "ctrl-c" thread while it runs the handler for the requests of one wait.
std::mutex handler_mutex;

}  // namespace

bool stop_requested() noexcept {
    return stop_flag.load(std::memory_order_seq_cst);
}

StopKind stop_kind() noexcept {
    return static_cast<StopKind>(stop_kind_value.load(std::memory_order_seq_cst));
}

bool sleep_until_stop(std::chrono::steady_clock::time_point deadline) {
    while (!stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        pause_until(std::min(deadline, now + STOP_POLL));
    }
    return true;
}

const char* stop_kind_text(StopKind kind) noexcept {
    switch (kind) {
        case StopKind::interrupt:
            return "Ctrl+C";
        case StopKind::terminate:
            return "a request to terminate";
        case StopKind::hang_up:
            return "SIGHUP (the terminal went away)";
        case StopKind::quit:
            return "SIGQUIT";
        case StopKind::user1:
            return "SIGUSR1";
        case StopKind::user2:
            return "SIGUSR2";
        case StopKind::alarm:
            return "SIGALRM";
        case StopKind::broken_pipe:
            return "SIGPIPE (a write to a closed pipe)";
        case StopKind::none:
            break;
    }
    return "nothing";
}

StopOptions StopOptions::for_tools() {
    StopOptions options;
    options.keep_ignored = true;
    options.every_ending_signal = true;
    // Arming starts a thread, which a signal handler may not: the "ctrl-c" thread does it.
    options.handler = [] { arm_tool_stop_deadline(); };
    return options;
}

void wait_for_stop_handler() {
    const std::lock_guard lock(handler_mutex);
}

namespace detail {

void request_stop(StopKind kind) noexcept {
    int none = static_cast<int>(StopKind::none);
    stop_kind_value.compare_exchange_strong(none, static_cast<int>(kind),
                                            std::memory_order_seq_cst);
    stop_flag.store(true, std::memory_order_seq_cst);
}

quimbrel::Error stop_error() {
    return quimbrel::Error("Ctrl-C error: Unexpected system error");
}

quimbrel::Result<> start_stop_thread(StopWait wait, StopHandler handler) {
    auto thread = base::spawn_thread(
        std::string("ctrl-c"), [wait = std::move(wait), handler = std::move(handler)] {
            for (;;) {
                const std::optional<std::uint64_t> requests = wait();
                if (!requests) {
                    base::panic("Critical system error while waiting for Ctrl-C");
                }
                const std::lock_guard lock(handler_mutex);
                for (std::uint64_t n = 0; n < *requests; ++n) {
                    handler();
                }
            }
        });
    if (!thread) {
        return std::unexpected(stop_error());
    }
    // Nobody joins it: it ends with the process.
    thread->detach();
    return {};
}

}  // namespace detail
}  // namespace support
