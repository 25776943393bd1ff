// The driver's health as the monitor sees it: the driver counts the watchdog variable on every
// cycle, so a watchdog that stands still means the values on the screen are no longer refreshed
// by anyone, however plausible they look.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quimbrel::calib {

/// Sampling cycles the watchdog may stand still before the monitor says so. Every cycle ends
/// with a CYCLE_SLEEP_MS sleep, so 20 of them span at least 2 s; counting cycles rather than
/// reading a clock keeps the loop as it is specified (it reads no clock) and makes the warning
/// follow the frames the operator has seen, whatever the machine's load.
inline constexpr unsigned WATCHDOG_STILL_CYCLES = 20;

/// The WARN record of a watchdog that has stood still for WATCHDOG_STILL_CYCLES cycles.
inline constexpr std::string_view WATCHDOG_STILL =
    "the driver's watchdog has not changed for 2 s: the values shown are not live";
/// The INFO record of a watchdog that moves again after that warning.
inline constexpr std::string_view WATCHDOG_MOVES =
    "the driver's watchdog moves again: the values shown are live";

/// What one look at the watchdog has to say.
enum class WatchdogNews : std::uint8_t {
    none,         // nothing new: still moving, or still standing after the warning
    still,        // it has just reached WATCHDOG_STILL_CYCLES cycles without a change
    moves_again,  // it changed after a warning
};

/// Follows the watchdog's value from one sampling cycle to the next. Any difference is a change,
/// the wrap from 65535 to 0 as well; a stall is told once, when it reaches
/// WATCHDOG_STILL_CYCLES cycles, and its end once, at the first change after it. The first value
/// seen counts as the start of a stall: a driver that never counts is told about too.
class WatchdogWatch {
  public:
    /// Takes this cycle's value (the watchdog's first two bytes) and says what is new.
    WatchdogNews see(std::uint16_t value) noexcept;

  private:
    std::optional<std::uint16_t> last_;
    unsigned unchanged_ = 0;  // cycles since the last change, up to WATCHDOG_STILL_CYCLES
    bool told_still_ = false;
};

}  // namespace quimbrel::calib
