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
        {"installation",
         [] {
             (void)catch_stop_requests({.handler = [] {}, .hang_up = true, .keep_ignored = false});
         }},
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

// Without a handler the flag alone carries the requests, with the kind of the first one, and no
// "ctrl-c" thread runs.
TEST(StopDeathTest, WithoutAHandlerTheFlagCarriesTheFirstKind) {
    EXPECT_EXIT(
        {
            if (!catch_stop_requests(StopOptions::for_tools())) {
                finish("installation failed");
            }
            if (stop_requested() || stop_kind() != StopKind::none) {
                finish("a stop before any request");
            }
            std::raise(SIGTERM);
            std::raise(SIGINT);
            finish(stop_requested() && stop_kind() == StopKind::terminate
                       ? ""
                       : "the flag or the first request's kind is not kept");
        },
        ::testing::ExitedWithCode(0), "");
}

// What a signal does once the requests are taken: a tool leaves a signal it was started to
// ignore ignored and SIGHUP its default action; the monitor takes every one of them.
TEST(StopDeathTest, IgnoredSignalsAndTheHangUpFollowTheOptions) {
    const StopOptions tool = StopOptions::for_tools();
    const StopOptions monitor{.handler = [] {}, .hang_up = true, .keep_ignored = false};
    struct Case {
        const char* what = "";
        StopOptions options;
        int ignored_at_start = 0;  // 0 for none
        int signal = 0;
        StopKind kind = StopKind::none;  // none: the signal is not taken as a request
    };
    const Case cases[] = {
        {"tool, SIGINT ignored", tool, SIGINT, SIGINT, StopKind::none},
        {"tool, SIGTERM ignored", tool, SIGTERM, SIGTERM, StopKind::none},
        {"tool, SIGINT", tool, 0, SIGINT, StopKind::interrupt},
        {"monitor, SIGINT ignored", monitor, SIGINT, SIGINT, StopKind::interrupt},
        {"monitor, SIGHUP", monitor, 0, SIGHUP, StopKind::terminate},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                if (c.ignored_at_start != 0) {
                    std::signal(c.ignored_at_start, SIG_IGN);
                }
                if (!catch_stop_requests(c.options)) {
                    finish("installation failed");
                }
                std::raise(c.signal);
                finish(stop_kind() == c.kind ? "" : "another kind of stop, or none");
            },
            ::testing::ExitedWithCode(0), "")
            << c.what;
    }
    // A tool's hang-up keeps its default action: it ends the process.
    EXPECT_EXIT(
        {
            (void)catch_stop_requests(tool);
            std::raise(SIGHUP);
            finish("the hang-up did not end the process");
        },
        ::testing::KilledBySignal(SIGHUP), "");
}

}  // namespace
}  // namespace support
