// The calibration loop: samples the first 8 analog inputs, keeps their history and redraws the
// live table about ten times a second, pausing while the operator enters an AO value, until a
// stop is requested.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>

#include "base/error.h"
#include "src/calib/ao_input.h"
#include "ulvlibsh/table.h"

namespace quimbrel::calib {

/// Cycles between two looks at the region and at the headers of the records the loop uses:
/// about a second at the nominal rate, paused or not.
inline constexpr unsigned WATCH_EVERY = 10;

/// AI channels sampled in every cycle: entries 0 to 7 of the catalogue's AI list.
inline constexpr std::size_t AI_CHANNELS = 8;
/// The nominal sampling rate; nothing measures or enforces it.
inline constexpr unsigned SAMPLE_RATE_HZ = 10;
/// The sleep at the end of every cycle and after every paused check.
inline constexpr std::chrono::milliseconds CYCLE_SLEEP_MS{100};

/// Runs the monitor on standard input and output until `stop` reads true, then writes a line
/// feed and returns success. Returns the error of a frame's final flush. An AI list of fewer
/// than 8 entries is a fatal error at the first cycle; so is a missing required variable (the
/// loop resolves the table's catalogue). About once a second, and before it writes the outputs,
/// the loop checks the region and the records it uses (LibShTable::check, check_records). In
/// every sampling cycle it also reads the driver's watchdog: one WARN record when it has not
/// changed for WATCHDOG_STILL_CYCLES cycles, one INFO record when it moves again (see
/// WatchdogWatch).
Result<> run_calib_loop(ulvlibsh::LibShTable& table, std::shared_ptr<std::atomic<bool>> stop);

/// Where the loop reads and writes, and how it waits: the program's streams and a real sleep,
/// or a test's own. The input thread shares the streams and may outlive the loop.
struct LoopIo {
    std::shared_ptr<std::FILE> in;
    std::shared_ptr<std::FILE> out;
    std::function<void()> sleep;              // one CYCLE_SLEEP_MS pause
    RejectHold reject_hold = hold_rejection;  // the pause after a rejected value
};

/// run_calib_loop with its streams and its sleep given.
Result<> run_calib_loop(ulvlibsh::LibShTable& table, std::shared_ptr<std::atomic<bool>> stop,
                        LoopIo io);

}  // namespace quimbrel::calib
