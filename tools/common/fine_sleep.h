// Sleeps as short as a fast schedule needs them.
#pragma once

namespace tools {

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

}  // namespace tools
