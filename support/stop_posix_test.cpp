// Console control events here are the signals SIGINT, SIGTERM and SIGHUP.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/exit_status.h"
#include "support/stop.h"
#include "support/stop_deadline.h"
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
            if (!catch_stop_requests({.handler = {}, .hang_up = false, .keep_ignored = true})) {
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
// ignore ignored; the monitor takes SIGINT and SIGTERM whatever came ignored, and SIGHUP as a
// request to terminate.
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
        {"tool, SIGHUP ignored (nohup)", tool, SIGHUP, SIGHUP, StopKind::none},
        {"tool, SIGQUIT ignored", tool, SIGQUIT, SIGQUIT, StopKind::none},
        {"tool, SIGPIPE ignored", tool, SIGPIPE, SIGPIPE, StopKind::none},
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
    // The monitor leaves the signals it does not take their default actions.
    for (const int sig : {SIGQUIT, SIGUSR1}) {
        EXPECT_EXIT(
            {
                (void)catch_stop_requests(monitor);
                std::raise(sig);
                finish("the signal did not end the process");
            },
            ::testing::KilledBySignal(sig), "")
            << sig;
    }
}

// Every catchable signal whose default action ends the process is a tool's stop request of its
// own kind, the status a shell shows for it: none of them ends the process.
TEST(StopDeathTest, EveryEndingSignalIsAToolsRequestOfItsOwnKind) {
    const struct {
        int signal;
        StopKind kind;
        ExitStatus status;
    } cases[] = {
        {SIGHUP, StopKind::hang_up, ExitStatus::hung_up},
        {SIGINT, StopKind::interrupt, ExitStatus::interrupted},
        {SIGQUIT, StopKind::quit, ExitStatus::quit},
        {SIGTERM, StopKind::terminate, ExitStatus::terminated},
        {SIGUSR1, StopKind::user1, ExitStatus::user1},
        {SIGUSR2, StopKind::user2, ExitStatus::user2},
        {SIGALRM, StopKind::alarm, ExitStatus::alarm},
        {SIGPIPE, StopKind::broken_pipe, ExitStatus::broken_pipe},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stop_kind_of_signal(c.signal), c.kind) << c.signal;
        EXPECT_EQ(code(stopped_status(c.kind)), 128 + c.signal) << c.signal;
        EXPECT_EQ(stopped_status(c.kind), c.status) << c.signal;
        EXPECT_EXIT(
            {
                if (!catch_stop_requests(StopOptions::for_tools())) {
                    finish("installation failed");
                }
                std::raise(c.signal);
                std::raise(SIGTERM);  // a later request leaves the first kind
                finish(stop_requested() && stop_kind() == c.kind ? ""
                                                                 : "another kind of stop, or none");
            },
            ::testing::ExitedWithCode(0), "")
            << c.signal;
    }
    for (const int other : {SIGCHLD, SIGSEGV, SIGKILL}) {
        EXPECT_EQ(stop_kind_of_signal(other), StopKind::none) << other;
    }
}

// A write to a pipe whose reader has gone is a tool's stop request, and the write itself still
// fails with EPIPE, so that the tool sees both.
TEST(StopDeathTest, AWriteToAClosedPipeIsAToolsRequestAndAWriteError) {
    EXPECT_EXIT(
        {
            if (!catch_stop_requests(StopOptions::for_tools())) {
                finish("installation failed");
            }
            int fds[2];
            if (::pipe(fds) != 0) {
                finish("no pipe");
            }
            ::close(fds[0]);
            const char byte = 'x';
            const ssize_t n = ::write(fds[1], &byte, 1);
            finish(n == -1 && errno == EPIPE && stop_kind() == StopKind::broken_pipe
                       ? ""
                       : "no EPIPE, or no broken-pipe request");
        },
        ::testing::ExitedWithCode(0), "");
}

// The whole way of a tool's stop while its main thread is stuck in a write that nobody takes:
// the request arms the deadline, and the forced end runs the actions and exits with the
// status of the signal.
TEST(StopDeathTest, AToolStuckInAWriteEndsWithTheStatusOfItsStop) {
    const struct {
        int signal;
        int status;
    } cases[] = {{SIGQUIT, 131}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                if (!catch_stop_requests(StopOptions::for_tools())) {
                    finish("installation failed");
                }
                const ForcedEndAction give_back([] { std::fputs("[given back]", stderr); });
                int fds[2];
                if (::pipe(fds) != 0) {
                    finish("no pipe");
                }
                std::raise(c.signal);
                const std::string block(1 << 20, 'x');  // more than a pipe holds
                (void)::write(fds[1], block.data(), block.size());
                finish("the write came back");
            },
            ::testing::ExitedWithCode(c.status), "\\[given back\\]")
            << c.signal;
    }
}

}  // namespace
}  // namespace support
