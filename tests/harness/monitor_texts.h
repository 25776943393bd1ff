// Test support: the texts the monitor writes, as its end-to-end tests expect them in its log and
// on its screen.
#pragma once

#include <string>
#include <vector>

namespace quimbrel::testing {

inline const std::string STARS(40, '*');
inline const std::string STARTING = "starting quimbrel v1.0.0";
/// The calibration loop's start: the last record before the loop runs.
inline const std::string LOOP_START = "reading 8 analog inputs at 10 Hz";
inline const std::string CTRL_C = "Ctrl+C received, exiting...";
/// The messages of a run stopped by one control event.
inline const std::vector<std::string> NORMAL_RUN = {STARS, STARTING, LOOP_START, CTRL_C, "exit"};
inline const std::string PROMPT = "AO raw value: ";
inline const std::string REJECTED = "bad value, ignored";

}  // namespace quimbrel::testing
