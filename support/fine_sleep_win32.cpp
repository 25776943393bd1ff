#include "base/support_win32.h"
// timeapi.h needs the types of windows.h first.
#include <timeapi.h>

#include <algorithm>
#include <chrono>

#include "support/fine_sleep.h"

// Windows 10 1803 and later: a timer that keeps deadlines finer than the system timer's period.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace support {
namespace {

// This thread's high-resolution timer; null where the system has none.
HANDLE fine_timer() noexcept {
    thread_local const base::win32::UniqueHandle timer(CreateWaitableTimerExW(
        nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS));
    return timer.get();
}

}  // namespace

FineSleep::FineSleep() noexcept : raised_(timeBeginPeriod(1) == TIMERR_NOERROR) {}

FineSleep::~FineSleep() {
    if (raised_) {
        (void)timeEndPeriod(1);
    }
}

void pause_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return;
    }
    if (const HANDLE timer = fine_timer(); timer != nullptr) {
        // Relative due times are negative, in units of 100 ns.
        LARGE_INTEGER due{};
        due.QuadPart = -std::max<LONGLONG>(
            1, std::chrono::ceil<std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>>(left)
                   .count());
        if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
            WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0) {
            return;
        }
    }
    // The system timer: whole milliseconds, since a shorter sleep returns at once.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    Sleep(static_cast<DWORD>(std::min<decltype(ms)>(ms, 60'000)));
}

}  // namespace support
