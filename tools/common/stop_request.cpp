#include "tools/common/stop_request.h"

#include <atomic>

namespace tools {
namespace {

// Set by the platform's handler, read by the loop; nothing else happens in the handler.
std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

bool stop_requested() noexcept {
    return stop_flag.load(std::memory_order_relaxed);
}

namespace detail {

void request_stop() noexcept {
    stop_flag.store(true, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace tools
