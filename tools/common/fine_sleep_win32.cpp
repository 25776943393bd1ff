#include "base/support_win32.h"
// timeapi.h needs the types of windows.h first.
#include <timeapi.h>

#include "tools/common/fine_sleep.h"

namespace tools {

FineSleep::FineSleep() noexcept : raised_(timeBeginPeriod(1) == TIMERR_NOERROR) {}

FineSleep::~FineSleep() {
    if (raised_) {
        (void)timeEndPeriod(1);
    }
}

}  // namespace tools
