#include "support/stop_deadline.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"
#include "support/console.h"
#include "support/exit_status.h"
#include "support/messages.h"
#include "support/stop.h"
#include "ulvlibsh/region.h"

namespace support {
namespace {

struct Registered {
    std::uint64_t id;
    std::function<void()> action;
};

std::mutex& actions_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<Registered>& actions() {
    static std::vector<Registered> registered;
    return registered;
}

}  // namespace

ForcedEndAction::ForcedEndAction(std::function<void()> action) {
    static std::atomic<std::uint64_t> next{1};
    id_ = next.fetch_add(1);
    const std::lock_guard lock(actions_mutex());
    actions().push_back(Registered{id_, std::move(action)});
}

ForcedEndAction::~ForcedEndAction() {
    const std::lock_guard lock(actions_mutex());
    std::erase_if(actions(), [this](const Registered& r) { return r.id == id_; });
}

namespace detail {

void run_forced_end_actions() noexcept {
    const std::lock_guard lock(actions_mutex());
    for (const Registered& registered : std::views::reverse(actions())) {
        try {
            registered.action();
        } catch (...) {
            // The process ends all the same.
        }
    }
}

void arm_stop_deadline(std::chrono::milliseconds deadline, std::function<void()> end) noexcept {
    static std::atomic<bool> armed{false};
    if (armed.exchange(true)) {
        return;
    }
    try {
        const auto at = std::chrono::steady_clock::now() + deadline;
        auto thread = base::spawn_thread(std::string("stop-deadline"), [at, end = std::move(end)] {
            std::this_thread::sleep_until(at);
            end();
        });
        if (thread) {
            thread->detach();
        }
    } catch (...) {
        // Without a thread there is no deadline; the stop flag is set all the same.
    }
}

void end_now() {
    run_forced_end_actions();
    ulvlibsh::detail::release_regions_for_exit();
    base::log::log_without_waiting(
        "quimbrel", base::log::Level::warn,
        fmt::format("the program did not end within {} s of the stop request (a thread is "
                    "blocked, most likely writing to an output that nobody reads): ending it now",
                    STOP_DEADLINE.count()));
    // Not exit(): no flush of standard output, which the stuck thread may hold locked.
    std::_Exit(0);
}

void end_tool_now(int status) {
    run_forced_end_actions();
    ulvlibsh::detail::release_regions_for_exit();
    // Standard error may be stuck as standard output is: the line goes only when it is taken
    // at once.
    if (stderr_ready()) {
        try {
            (void)write_stderr(fmt::format(
                "{}: stopped by {}, and the program did not end within {} s (its output is not "
                "taken, most likely): ending it now with status {}\n",
                program_name(), stop_kind_text(stop_kind()), STOP_DEADLINE.count(), status));
        } catch (...) {
            // The process ends all the same.
        }
    }
    // Not exit(): no flush of standard output, which the stuck thread may hold locked.
    std::_Exit(status);
}

}  // namespace detail

void arm_stop_deadline() noexcept {
    detail::arm_stop_deadline(STOP_DEADLINE, [] { detail::end_now(); });
}

void arm_tool_stop_deadline() noexcept {
    detail::arm_stop_deadline(STOP_DEADLINE,
                              [] { detail::end_tool_now(code(stopped_status(stop_kind()))); });
}

}  // namespace support
