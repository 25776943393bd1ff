/*
 * Polls a condition until it holds or the time runs out.
 */
#include "testing/eventually.h"

#include <thread>

namespace qtest {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The steady clock is not moved by changes to the system's time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked before the deadline is looked at, so even a zero timeout gives the condition one
        // try.
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace qtest
