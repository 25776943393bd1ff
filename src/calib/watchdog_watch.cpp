/*
 * Compares each reading with the one before and counts repeats, so a stall and its end each
 * surface once.
 */
#include "src/calib/watchdog_watch.h"

namespace quimbrel::calib {

WatchdogNews WatchdogWatch::see(std::uint16_t value) noexcept {
    if (!last_ || *last_ != value) {
        last_ = value;
        unchanged_ = 0;
        if (told_still_) {
            told_still_ = false;
            return WatchdogNews::moves_again;
        }
        return WatchdogNews::none;
    }
    if (unchanged_ < WATCHDOG_STILL_CYCLES) {
        ++unchanged_;
    }
    // The count stays at 20 for the rest of a stall; only told_still_ stops a repeat.
    if (unchanged_ == WATCHDOG_STILL_CYCLES && !told_still_) {
        told_still_ = true;
        return WatchdogNews::still;
    }
    return WatchdogNews::none;
}

}  // namespace quimbrel::calib
