/*
 * Blocks the sweep until a steady-clock deadline, returning at once for one already reached, and
 * reports pending stop requests.
 */
#include "tools/kmvcal/live/system_clock.h"

namespace kmvcal {

void SystemClock::sleep_until(Clock::time_point deadline) {
    if (deadline > Clock::now()) {
        support::pause_until(deadline);
    }
}

support::StopKind SystemClock::stop_request() {
    return support::stop_requested() ? support::stop_kind() : support::StopKind::none;
}

}  // namespace kmvcal
