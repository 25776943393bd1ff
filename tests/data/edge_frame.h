// Test data: the frame that the monitor draws for inputs and outputs at the ends of their ranges
// and around zero, held still (every window's standard deviation 0). tests/data/frame.txt holds
// it, written once for the display's tests and the end-to-end tests; it is built into the test
// binaries, so that they need no path to it when they run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quimbrel::test_data {

/// The raw counts of KMVSH_AI_00 to KMVSH_AI_07 that the frame shows.
inline constexpr std::array<std::int16_t, 8> EDGE_AI = {-32768, 32767, 0, 1, -1, 8191, 4096, -8191};
/// The values of KMVSH_AO_00 to KMVSH_AO_07 that the frame shows.
inline constexpr std::array<std::int16_t, 8> EDGE_AO = {-32768, 32767, 0, 1, -1, 4096, 100, -100};

/// The frame as frame.txt spells it: each escape character written as the three letters "ESC".
std::string_view edge_frame_shown();
/// The frame as the monitor writes it, escape characters and all: cursor-home, twelve lines.
std::string edge_frame();

}  // namespace quimbrel::test_data
