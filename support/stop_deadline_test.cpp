#include "support/stop_deadline.h"

#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "support/console.h"
#include "support/logger.h"
#include "ulvlibsh/table.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace support {
namespace {

using namespace std::chrono_literals;

// A record that the blocked sink holds up.
void log_stuck() {
    QLOG_INFO(base::log::target("quimbrel"), "stuck");
}

// The deadline runs once, however many stop requests come. (Only this test may arm it: the
// deadline belongs to the process.)
TEST(StopDeadlineTest, EndsOnceAfterTheFirstRequest) {
    std::promise<void> ended;
    int runs = 0;
    detail::arm_stop_deadline(10ms, [&] {
        ++runs;
        ended.set_value();
    });
    detail::arm_stop_deadline(10ms, [&] { ++runs; });
    ended.get_future().wait();
    arm_stop_deadline();  // armed already: nothing more happens
    EXPECT_EQ(runs, 1);
}

// The forced end: while another thread is stuck inside a sink, holding its lock, the end still
// comes, with status 0, the region released and the WARN record wherever it can go at once.
TEST(StopDeadlineDeathTest, ForcedEndReleasesTheRegionAndWaitsForNothing) {
    ulvlibsh::testing::TempTable table(ulvlibsh::testing::required_lines(), "");
    const std::string shm = "/dev/shm/" + table.region();
    EXPECT_EXIT(
        {
            const auto attached = ulvlibsh::LibShTable::attach(table.settings());
            std::latch stuck(1);
            auto blocking = std::make_shared<logging::TerminalSink>(
                base::log::Level::debug, logging::Colour::none, 0s,
                [&](std::string_view text) {
                    if (text.find("stuck") != std::string_view::npos) {
                        // Everything it waits on exists before the end may come: a thread
                        // ended inside the allocator would leave its lock taken.
                        std::promise<void> never;
                        const std::future<void> forever = never.get_future();
                        stuck.count_down();
                        forever.wait();
                    }
                    return true;
                },
                logging::system_now, [] { return true; });
            auto terminal = std::make_shared<logging::TerminalSink>(base::log::Level::debug,
                                                                    logging::Colour::none, 0s);
            base::log::install({blocking, terminal}, base::log::Level::debug);
            std::thread(log_stuck).detach();
            stuck.wait();
            detail::end_now();
        },
        ::testing::ExitedWithCode(0),
        "\\[WARN\\] the program did not end within 2 s of the stop request \\(a thread is "
        "blocked, most likely writing to an output that nobody reads\\): ending it now");
    EXPECT_FALSE(std::filesystem::exists(shm)) << "the region was not released";
}

// A tool's forced end runs the actions registered at that moment, the latest first, and only
// those, then exits with the status it is given, saying so on standard error. (The actions
// write unbuffered, as the end's own line is: the end flushes no C stream.)
TEST(StopDeadlineDeathTest, AToolsForcedEndRunsTheActionsAndExitsWithTheStatus) {
    for (const int status : {129, 143}) {
        EXPECT_EXIT(
            {
                const ForcedEndAction first([] { (void)write_stderr("[first action]"); });
                {
                    const ForcedEndAction gone([] { (void)write_stderr("[gone action]"); });
                }
                const ForcedEndAction second([] {
                    (void)write_stderr("[second action]");
                    throw std::runtime_error("an action that fails");
                });
                detail::end_tool_now(status);
            },
            ::testing::ExitedWithCode(status),
            "^\\[second action\\]\\[first action\\].*ending it now with status " +
                std::to_string(status))
            << status;
    }
}

}  // namespace
}  // namespace support
