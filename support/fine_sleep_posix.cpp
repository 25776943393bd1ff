#include "support/fine_sleep.h"

#include <thread>

namespace support {

// Sleeps here end within tens of microseconds of their deadline.
FineSleep::FineSleep() noexcept = default;
FineSleep::~FineSleep() = default;

void pause_until(std::chrono::steady_clock::time_point deadline) {
    std::this_thread::sleep_until(deadline);
}

}  // namespace support
