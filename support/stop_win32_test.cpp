// Console control events on Windows: each test that raises them runs in a child process (a death
// test) with a console of its own, so that the events reach that process alone.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/support_win32.h"
#include "support/stop.h"
#include "support/stop_test_support.h"

namespace support {
namespace testing {

// Leaves the console shared with the test runner for a new one of this process's own. Wine's
// console server refuses an allocation now and then while many processes start at once: it is
// asked again until it gives one, for up to 30 s.
void own_console() {
    (void)FreeConsole();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!AllocConsole()) {
        const DWORD error = GetLastError();
        if (std::chrono::steady_clock::now() >= give_up) {
            finish(fmt::format("no console of our own (error {})", error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Ctrl+C as the console raises it when the key is pressed: to every process attached to it.
void raise_control_event(std::uint64_t /*n*/) {
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        finish(fmt::format("cannot raise Ctrl+C (error {})", GetLastError()));
    }
}

const std::uint64_t BURST_EVENTS = 40;

}  // namespace testing

namespace {

using namespace std::chrono_literals;

constexpr int NOT_ENDED = 3;

TEST(CtrlCDeathTest, ControlEventEndsTheProcessUntilInstalled) {
    // The console's default reaction ends the process: with STATUS_CONTROL_C_EXIT on Windows,
    // with status 0 under Wine.
    EXPECT_EXIT(
        {
            testing::own_console();
            testing::raise_control_event(0);
            std::this_thread::sleep_for(20s);
            std::_Exit(NOT_ENDED);
        },
        [](int status) {
            return status == 0 || static_cast<DWORD>(status) == STATUS_CONTROL_C_EXIT;
        },
        "");
}

}  // namespace
}  // namespace support
