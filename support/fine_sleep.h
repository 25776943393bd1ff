// Sleeps as short as a fast schedule needs them.
#pragma once

#include <chrono>

namespace support {

/// While it lives, the process's sleeps end within about a millisecond of their deadline: on
/// Windows the system timer runs at 1 ms instead of its usual 15.6 ms; elsewhere sleeps are that
/// fine already and nothing changes.
class FineSleep {
  public:
    FineSleep() noexcept;
    FineSleep(const FineSleep&) = delete;
    FineSleep& operator=(const FineSleep&) = delete;
    ~FineSleep();

  private:
    [[maybe_unused]] bool raised_ = false;  // Windows only
};

/// Sleeps until `deadline` or a little after. On Windows the sleep is whole milliseconds: a
/// shorter one returns at once there, and a caller waiting for a near deadline would spin.
void pause_until(std::chrono::steady_clock::time_point deadline);

}  // namespace support
