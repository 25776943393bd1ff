// The Ctrl+C notification driven by real console control events (signals on POSIX, console
// events on Windows), and the "ctrl-c" thread below them. Each test that installs the handler runs
// in a child process (a death test) and reports through its exit status.
#include "support/stop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "base/thread.h"
#include "support/stop_test_support.h"
#include "testing/eventually.h"

namespace support {
namespace {

using namespace std::chrono_literals;
using qtest::eventually;
using testing::BURST_EVENTS;
using testing::Calls;
using testing::finish;
using testing::own_console;
using testing::raise_control_event;

// Waits until `count` has reached `n` and the batch that brought it there is over, then tells
// whether it is exactly `n`. Every run of that batch is counted by then, and so is every run of
// the batches before it; the batch of a later event begins only after them.
bool handled_exactly(const std::atomic<std::uint64_t>& count, std::uint64_t n) {
    if (!eventually([&] { return count.load() >= n; })) {
        return false;
    }
    wait_for_stop_handler();
    return count.load() == n;
}

TEST(CtrlCDeathTest, EachEventRunsTheHandlerOnceOnTheCtrlCThread) {
    EXPECT_EXIT(
        {
            base::set_current_thread_name("main");
            own_console();
            Calls calls;
            if (!catch_stop_requests(
                    {.handler = calls.handler(), .hang_up = true, .keep_ignored = false})) {
                finish("installation failed");
            }
            // Nothing runs twice: each event's batch is over with exactly one more run, and a
            // run that an event would cause late would be counted by the next event's check.
            constexpr std::uint64_t EVENTS = 3;
            for (std::uint64_t n = 0; n < EVENTS; ++n) {
                raise_control_event(n);
                if (!handled_exactly(calls.count, n + 1)) {
                    finish(fmt::format("{} calls for {} events", calls.count.load(), n + 1));
                }
            }
            // Only on its own thread, and the process lives on.
            std::lock_guard lock(calls.mutex);
            finish(calls.threads == std::set<std::string>{"ctrl-c"}
                       ? ""
                       : "the handler ran on another thread than \"ctrl-c\"");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CtrlCDeathTest, BurstWhileTheHandlerIsBusyLosesNothing) {
    // Events raised while the handler is blocked in its first run: every one must be counted.
    EXPECT_EXIT(
        {
            own_console();
            std::atomic<std::uint64_t> count{0};
            std::promise<void> gate;
            std::shared_future<void> opened = gate.get_future().share();
            auto blocked_first = [&] {
                if (count.fetch_add(1) == 0) {
                    opened.wait();
                }
            };
            if (!catch_stop_requests(
                    {.handler = blocked_first, .hang_up = true, .keep_ignored = false})) {
                finish("installation failed");
            }
            raise_control_event(0);
            if (!eventually([&] { return count.load() == 1; })) {
                finish("the first event was not handled");
            }
            for (std::uint64_t n = 0; n < BURST_EVENTS; ++n) {
                raise_control_event(n);
            }
            gate.set_value();
            if (!handled_exactly(count, BURST_EVENTS + 1)) {
                finish(fmt::format("{} calls for {} events", count.load(), BURST_EVENTS + 1));
            }
            // One more event: the thread takes it only after the wake-ups of the burst that it
            // had already read, so a run that one of those caused would be counted here too.
            raise_control_event(BURST_EVENTS);
            finish(handled_exactly(count, BURST_EVENTS + 2)
                       ? ""
                       : fmt::format("{} calls for {} events", count.load(), BURST_EVENTS + 2));
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CtrlCDeathTest, SecondInstallationFailsAndTheFirstStays) {
    EXPECT_EXIT(
        {
            own_console();
            Calls first;
            Calls second;
            if (!catch_stop_requests(
                    {.handler = first.handler(), .hang_up = true, .keep_ignored = false})) {
                finish("first installation failed");
            }
            const quimbrel::Result<> again = catch_stop_requests(
                {.handler = second.handler(), .hang_up = true, .keep_ignored = false});
            if (again || again.error().text() != "Ctrl-C error: Unexpected system error") {
                finish("second installation did not fail as expected");
            }
            raise_control_event(0);
            if (!eventually([&] { return first.count.load() == 1; })) {
                finish("the first handler did not run");
            }
            finish(second.count.load() == 0 ? "" : "the refused handler ran");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CtrlCDeathTest, WaitForHandlerCoversTheWholeBatchInProgress) {
    // The handler sets the flag first and is slow afterwards, as the real one is while it logs:
    // once the flag is seen, waiting must cover the rest of that run and the batch's second run.
    EXPECT_EXIT(
        {
            std::atomic<bool> flag{false};
            std::atomic<int> finished{0};
            const quimbrel::Result<> started = detail::start_stop_thread(
                [waits = 0]() mutable -> std::optional<std::uint64_t> {
                    if (waits++ == 0) {
                        return 2;
                    }
                    std::promise<void>().get_future().wait();  // no further events
                    return std::nullopt;
                },
                [&] {
                    flag.store(true);
                    std::this_thread::sleep_for(100ms);
                    finished.fetch_add(1);
                });
            if (!started) {
                finish("the thread did not start");
            }
            if (!eventually([&] { return flag.load(); })) {
                finish("the handler did not run");
            }
            wait_for_stop_handler();
            finish(finished.load() == 2
                       ? ""
                       : fmt::format("{} of 2 runs finished after the wait", finished.load()));
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CtrlCThreadTest, FailingWaitEndsOnlyTheCtrlCThreadThroughTheFatalPath) {
    struct Shared {
        std::atomic<int> waits{0};
        std::atomic<int> calls{0};
        std::string thread;
        std::string message;
    };
    auto shared = std::make_shared<Shared>();
    std::promise<void> reported;
    base::set_panic_hook([&](const base::PanicInfo& info) {
        shared->thread = info.thread_name;
        shared->message = info.message;
        reported.set_value();
    });
    // Two events, then one, then the wait fails; a fourth wait must never happen.
    const quimbrel::Result<> started = detail::start_stop_thread(
        [shared]() -> std::optional<std::uint64_t> {
            switch (shared->waits.fetch_add(1)) {
                case 0:
                    return 2;
                case 1:
                    return 1;
                default:
                    return std::nullopt;
            }
        },
        [shared] { shared->calls.fetch_add(1); });
    ASSERT_TRUE(started.has_value());
    ASSERT_EQ(reported.get_future().wait_for(20s), std::future_status::ready);
    // The thread has ended once it has let go of the wait and the handler, which share `shared`
    // with the test: no fourth wait can come after that.
    ASSERT_TRUE(eventually([&] { return shared.use_count() == 1; }))
        << "the \"ctrl-c\" thread did not end";
    base::set_panic_hook(nullptr);

    EXPECT_EQ(shared->thread, "ctrl-c");
    EXPECT_EQ(shared->message, "Critical system error while waiting for Ctrl-C");
    EXPECT_EQ(shared->calls.load(), 3);
    EXPECT_EQ(shared->waits.load(), 3);
}

}  // namespace
}  // namespace support
