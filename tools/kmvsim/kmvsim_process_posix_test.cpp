// The real kmvsim against a table of its own: loopback seen from another process, a clean stop
// on SIGTERM and SIGINT that releases the region, and the start-up failures.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ulvlibsh/catalogue.h"
#include "ulvlibsh/testing/table_fixture.h"

extern char** environ;

namespace kmvsim {
namespace {

using ::testing::HasSubstr;
using ulvlibsh::testing::read_file;
using ulvlibsh::testing::required_lines;
using ulvlibsh::testing::TempTable;

bool region_exists(const std::string& region) {
    const int fd = ::shm_open(("/" + region).c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Polls `condition` until it holds; gives up after a generous while so that a fault fails the
// test instead of hanging it.
bool eventually(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A kmvsim process with its standard output and error in one file. It starts with the default
// actions for the stop signals, whatever the test runner was started with.
class SimProcess {
  public:
    SimProcess(std::vector<std::string> args, std::string output) : output_(std::move(output)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attr, &signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        posix_spawnattr_setsigdefault(&attr, &signals);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::string program = KMVSIM_PATH;
        std::vector<char*> argv{program.data()};
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, KMVSIM_PATH, &actions, &attr, argv.data(), environ);
        EXPECT_EQ(rc, 0) << "cannot start " << KMVSIM_PATH;
        if (rc != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    void signal(int signal) const { ::kill(pid_, signal); }

    /// Waits for the process; its exit status, or 128 + the signal that ended it.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string output() const { return read_file(output_); }

  private:
    pid_t pid_ = -1;
    std::string output_;
};

// This process's own attachment to the table, as the monitor holds it.
struct Attachment {
    explicit Attachment(const TempTable& table)
        : items(ulvlibsh::LibShAllocation::new_(table.settings()).into_items()),
          names(ulvlibsh::build_name_map(items)),
          cat(ulvlibsh::LibShCached::new_(names)) {}
    std::vector<ulvlibsh::LibShItem> items;
    ulvlibsh::LibShNameMap names;
    ulvlibsh::LibShCached cat;
};

std::string sample_file(const char* name) {
    return read_file(std::string(QUIMBREL_DATA_DIR) + "/" + name);
}

struct StopCase {
    const char* name;
    int signal;
    bool simulator_leaves_last;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class SimulatorStopTest : public ::testing::TestWithParam<StopCase> {};

// With the sample definition files: every output comes back on its input, the relay state follows
// the request, the watchdog runs; on the signal the simulator ends with 0 and releases the region.
TEST_P(SimulatorStopTest, LoopsBackThenStopsCleanlyAndReleasesTheRegion) {
    const StopCase& c = GetParam();
    const TempTable table(sample_file("kmvsh.mem"), sample_file("memsh.mem"));
    SimProcess sim({"--root", table.dir(), "--region", table.region(), "--seed", "11",
                    "--gain-spread", "0.01", "--offset-spread", "5"},
                   table.dir() + "/kmvsim.out");
    std::optional<Attachment> mine(std::in_place, table);
    const ulvlibsh::LibShCached& cat = mine->cat;
    ASSERT_EQ(cat.ai.size(), 16u);
    ASSERT_EQ(cat.ao.size(), 8u);

    ASSERT_TRUE(eventually([&] { return cat.connect_status->raw().data[0] == 1; })) << sim.output();
    const std::int16_t beat = cat.watchdog->read_short();
    EXPECT_TRUE(eventually([&] { return cat.watchdog->read_short() != beat; }));

    // Gain 1 +- 1 %, offset +- 5 counts, noise 1.5 counts: well within 40 counts at these values.
    for (std::size_t i = 0; i < cat.ao.size(); ++i) {
        cat.ao[i]->write_short(static_cast<std::int16_t>(1000 + 100 * i));
    }
    cat.set_output_relay->write_byte(1);
    auto near = [](std::int16_t value, int target, int tolerance) {
        return std::abs(value - target) <= tolerance;
    };
    EXPECT_TRUE(eventually([&] {
        for (std::size_t i = 0; i < cat.ai.size(); ++i) {
            const int target = i < cat.ao.size() ? 1000 + 100 * static_cast<int>(i) : 0;
            if (!near(cat.ai[i]->read_short(), target, i < cat.ao.size() ? 40 : 15)) {
                return false;
            }
        }
        return cat.get_output_relay->raw().data[0] == 1;
    })) << "AI_00 reads "
        << cat.ai[0]->read_short() << ", AI_08 " << cat.ai[8]->read_short();

    if (c.simulator_leaves_last) {
        mine.reset();
        EXPECT_TRUE(region_exists(table.region()));  // the simulator still holds it
        sim.signal(c.signal);
        EXPECT_EQ(sim.wait(), 0) << sim.output();
        EXPECT_FALSE(region_exists(table.region()));  // the simulator released it, last
    } else {
        sim.signal(c.signal);
        EXPECT_EQ(sim.wait(), 0) << sim.output();
        EXPECT_EQ(cat.connect_status->raw().data[0], 0);  // it said goodbye
        EXPECT_EQ(cat.ao[0]->read_short(), 1000);         // and left the outputs alone
        mine.reset();
        EXPECT_FALSE(region_exists(table.region()));
    }
    EXPECT_THAT(sim.output(), HasSubstr("attached to region " + table.region()));
}

INSTANTIATE_TEST_SUITE_P(Signals, SimulatorStopTest,
                         ::testing::Values(StopCase{"SigtermLeavingLast", SIGTERM, true},
                                           StopCase{"SigintLeavingFirst", SIGINT, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SimulatorStartTest, FailuresEndTheProcessWithoutLeavingTheRegion) {
    std::string lines = required_lines();
    lines.erase(lines.find("watchdog=W\n"), std::string_view("watchdog=W\n").size());
    const TempTable without_watchdog(lines + "AI_00=W\n", "");
    const TempTable good(required_lines(), "");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {{"--root", without_watchdog.dir(), "--region", without_watchdog.region()},
         101,
         "KMVSH_watchdog"},
        {{"--root", good.dir() + "/missing", "--region", good.region()}, 2, "--root"},
        {{"--root", good.dir(), "--region", good.region(), "--noise", "-1"}, 2, "--noise"},
        {{"--root", good.dir(), "--region", good.region(), "--gain-spread", "nan"},
         2,
         "--gain-spread"},
        {{"--root", good.dir(), "--region", good.region(), "--period-ms", "0"}, 2, "--period-ms"},
        {{"--root", good.dir(), "--region", "a/b"}, 2, "--region"},
        {{"--help"}, 0, "--offset-spread"},
    };
    for (const Case& c : cases) {
        SimProcess sim(c.args, good.dir() + "/kmvsim.out");
        EXPECT_EQ(sim.wait(), c.status) << c.args.back();
        EXPECT_THAT(sim.output(), HasSubstr(c.text));
    }
    EXPECT_FALSE(region_exists(without_watchdog.region()));
    EXPECT_FALSE(region_exists(good.region()));
}

}  // namespace
}  // namespace kmvsim
