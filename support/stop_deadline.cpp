#include "support/stop_deadline.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"
#include "ulvlibsh/region.h"

namespace support {
namespace detail {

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
    ulvlibsh::detail::release_regions_for_exit();
    base::log::log_without_waiting(
        "quimbrel", base::log::Level::warn,
        fmt::format("the program did not end within {} s of the stop request (a thread is "
                    "blocked, most likely writing to an output that nobody reads): ending it now",
                    STOP_DEADLINE.count()));
    // Not exit(): no flush of standard output, which the stuck thread may hold locked.
    std::_Exit(0);
}

}  // namespace detail

void arm_stop_deadline() noexcept {
    detail::arm_stop_deadline(STOP_DEADLINE, [] { detail::end_now(); });
}

}  // namespace support
