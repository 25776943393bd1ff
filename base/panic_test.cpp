/*
 * Drives run_main() and spawn_thread() with bodies that panic, throw or return, and checks what
 * the report hook receives and how the thread ends. The hook is one slot shared by the whole
 * process, so a test that installs one puts the default back before its captured locals go. The
 * exit test relies on that default, since it matches the text written to standard error.
 */
#include "base/panic.h"

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/thread.h"

namespace base {
namespace {

// Records the order in which a thread's objects are released while it unwinds.
struct Guard {
    // Must outlive the guard, whose destructor appends to it during unwinding.
    std::vector<std::string>* log;
    std::string name;
    ~Guard() { log->push_back(name); }
};

TEST(PanicTest, MainThreadReportsOnStandardErrorAndExits101) {
    // The statement runs in a child process, so ending it leaves the test program running.
    EXPECT_EXIT(
        {
            const int status = run_main([]() -> int { panic("table is broken"); });
            exit_process(status);
        },
        ::testing::ExitedWithCode(101), ::testing::Truly([](const std::string& err) {
            return std::regex_search(
                err,
                std::regex(
                    "thread 'main' panicked at 'table is broken': base/panic_test\\.cpp:[0-9]+"));
        }));
}

TEST(PanicTest, UnwindingReleasesInReverseOrderAndCallsHookFirst) {
    std::vector<std::string> events;
    set_panic_hook([&](const PanicInfo& info) {
        events.push_back(std::string("report ") + std::string(info.thread_name) + " " +
                         std::string(info.message));
    });
    const int status = run_main([&]() -> int {
        Guard first{&events, "first"};
        Guard second{&events, "second"};
        panic("stop");
    });
    set_panic_hook(nullptr);
    EXPECT_EQ(status, PANIC_EXIT_STATUS);
    EXPECT_THAT(events, ::testing::ElementsAre("report main stop", "second", "first"));
}

TEST(PanicTest, OtherThreadEndsAloneAndIsReportedByName) {
    std::vector<std::string> names;
    set_panic_hook([&](const PanicInfo& info) { names.emplace_back(info.thread_name); });
    bool after_panic = false;
    auto named = spawn_thread("ctrl-c", [&] {
        panic("wait failed");
        after_panic = true;
    });
    ASSERT_TRUE(named.has_value());
    // The hook appends to names on the spawned thread without a lock; joining before the next
    // spawn and before the check keeps the accesses apart.
    named->join();
    auto unnamed = spawn_thread(std::nullopt, [] { panic("input failed"); });
    ASSERT_TRUE(unnamed.has_value());
    unnamed->join();
    set_panic_hook(nullptr);
    EXPECT_FALSE(after_panic);
    EXPECT_THAT(names, ::testing::ElementsAre("ctrl-c", "<unnamed>"));
}

TEST(PanicTest, EscapedExceptionIsAFatalError) {
    std::string message;
    // Copied into a string, because the view points into the exception's text, which is gone once
    // run_main() has handled it.
    set_panic_hook([&](const PanicInfo& info) { message = info.message; });
    const int status = run_main([]() -> int { throw std::runtime_error("out of memory"); });
    set_panic_hook(nullptr);
    EXPECT_EQ(status, PANIC_EXIT_STATUS);
    EXPECT_EQ(message, "out of memory");
}

TEST(PanicTest, NormalStatusPassesThrough) {
    EXPECT_EQ(run_main([] { return 0; }), 0);
    EXPECT_EQ(run_main([] { return 1; }), 1);
}

}  // namespace
}  // namespace base
