// Console control events here are the signals SIGINT, SIGTERM and SIGHUP.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iterator>

#include <gtest/gtest.h>

#include "support/stop.h"
#include "support/stop_test_support.h"

namespace support {
namespace {

const int CONTROL_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

namespace testing {

void own_console() {}

// The three signals in turn. A raise is delivered to the raising thread before it returns, so
// the system merges none of a burst.
void raise_control_event(std::uint64_t n) {
    std::raise(CONTROL_SIGNALS[n % std::size(CONTROL_SIGNALS)]);
}

// More than the self-pipe holds bytes: the count, not the bytes, must carry the events.
const std::uint64_t BURST_EVENTS = 70'000;

}  // namespace testing

namespace {

using testing::finish;

TEST(CtrlCDeathTest, ControlSignalsEndTheProcessUntilInstalled) {
    for (const int sig : CONTROL_SIGNALS) {
        EXPECT_EXIT(std::raise(sig), ::testing::KilledBySignal(sig), "") << sig;
    }
}

TEST(CtrlCDeathTest, WriteToClosedPipeIsAWriteError) {
    const struct {
        const char* name;
        void (*prepare)();
    } cases[] = {
        {"installation", [] { (void)catch_stop_requests({.handler = [] {}, .hang_up = true, .keep_ignored = false}); }},
        {"ignore_broken_pipes", [] { ignore_broken_pipes(); }},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                c.prepare();
                int fds[2];
                if (::pipe(fds) != 0) {
                    finish("no pipe");
                }
                ::close(fds[0]);
                const char byte = 'x';
                const ssize_t n = ::write(fds[1], &byte, 1);
                finish(n == -1 && errno == EPIPE ? "" : "the write did not fail with EPIPE");
            },
            ::testing::ExitedWithCode(0), "")
            << c.name;
    }
}

}  // namespace
}  // namespace support
