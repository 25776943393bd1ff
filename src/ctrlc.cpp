#include "src/ctrlc.h"

#include <mutex>
#include <string>
#include <utility>

#include "base/panic.h"
#include "base/thread.h"

namespace quimbrel {
namespace {

// Held by the "ctrl-c" thread while it runs the handler for the events of one wait.
std::mutex handler_mutex;

}  // namespace

void wait_for_ctrlc_handler() {
    const std::lock_guard lock(handler_mutex);
}

namespace detail {

Error ctrlc_error() {
    return Error("Ctrl-C error: Unexpected system error");
}

Result<> start_ctrlc_thread(CtrlCWait wait, CtrlCHandler handler) {
    auto thread = base::spawn_thread(
        std::string("ctrl-c"), [wait = std::move(wait), handler = std::move(handler)] {
            for (;;) {
                const std::optional<std::uint64_t> events = wait();
                if (!events) {
                    base::panic("Critical system error while waiting for Ctrl-C");
                }
                const std::lock_guard lock(handler_mutex);
                for (std::uint64_t n = 0; n < *events; ++n) {
                    handler();
                }
            }
        });
    if (!thread) {
        return std::unexpected(ctrlc_error());
    }
    // Nobody joins it: it ends with the process.
    thread->detach();
    return {};
}

}  // namespace detail
}  // namespace quimbrel
