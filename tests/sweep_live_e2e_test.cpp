// The real kmvcal against the real simulator when the bench moves underneath a sweep: the
// region's name removed (the driver keeps its table, and gets the outputs back through it), the
// simulator killed and another started during a point (no point mixes two drivers), and the
// relay request opened by another program during a point (noticed, the run ends).
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_files.h"
#include "tests/harness/programs.h"
#include "tests/harness/sweep_bench.h"
#include "ulvlibsh/table.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace kmvcal_live_e2e {
namespace {

using namespace std::chrono_literals;
using qtest::ExitStatus;
using qtest::Output;
using qtest::Process;
using qtest::wait_or_kill;
using ::testing::HasSubstr;

// A table of the sample definitions with this process's own attachment, made before anything
// happens to the region: through it the test sees the driver's table even after the region's
// name is gone, and writes as another program would.
struct LiveBench : e2e::SweepBench {
    std::unique_ptr<Process> simulator(const std::string& seed) {
        return e2e::start_simulator(
            table, {"--seed", seed, "--period-ms", "10", "--noise", "1", "--offset-spread", "300"});
    }
    // Waits until the sweep has written its first set point and the relay request.
    bool at_first_point(std::int16_t set_point) const {
        return qtest::eventually(
            [&] {
                return vars.ao[0]->read_short() == set_point &&
                       vars.set_output_relay->read_u8() == 1;
            },
            60s);
    }

    // Waits until the relay's read-back reads 1 and then `updates` more driver updates: the
    // point has settled (two windows of 0.1 s, 10 updates each) and collects.
    bool updates_after_the_relay_closed(unsigned updates) const {
        if (!qtest::eventually([&] { return vars.get_output_relay->read_u8() == 1; }, 60s)) {
            return false;
        }
        const std::uint16_t closed = vars.watchdog->read_u16();
        return qtest::eventually(
            [&] {
                return static_cast<std::uint16_t>(vars.watchdog->read_u16() - closed) >= updates;
            },
            60s);
    }
};

// A driver of the test's own on the test's attachment, for what kmvsim does not do: every 10 ms
// each analog input reads its output (a count of noise either way, so that the means have a
// spread), the relay's read-back follows the request, the connection status is what the test
// says, and the watchdog counts on.
class LoopbackDriver {
  public:
    explicit LoopbackDriver(const ulvlibsh::LibShCached& vars)
        : vars_(vars), thread_([this](const std::stop_token& stop) { run(stop); }) {}

    void connect(bool connected) { connected_ = connected; }

  private:
    void run(const std::stop_token& stop) const {
        auto next = std::chrono::steady_clock::now();
        for (unsigned update = 0; !stop.stop_requested(); ++update) {
            for (std::size_t i = 0; i < vars_.ai.size() && i < vars_.ao.size(); ++i) {
                const int noise = static_cast<int>((update + i) % 3) - 1;
                vars_.ai[i]->write_short(
                    static_cast<std::int16_t>(vars_.ao[i]->read_short() + noise));
            }
            vars_.get_output_relay->write_byte(vars_.set_output_relay->read_u8());
            vars_.connect_status->write_byte(connected_ ? 1 : 0);
            vars_.watchdog->write_short(static_cast<std::int16_t>(vars_.watchdog->read_u16() + 1));
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }

    const ulvlibsh::LibShCached& vars_;
    std::atomic<bool> connected_{true};
    std::jthread thread_;  // last: goes first, before what it reads
};

// The sd column of each row of a points file.
std::vector<double> sds_of(const std::string& csv) {
    std::vector<double> sds;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i <= 5 && std::getline(fields, field, ','); ++i) {
        }
        sds.push_back(std::strtod(field.c_str(), nullptr));
    }
    return sds;
}

// rm /dev/shm/NAME during a sweep: the driver still maps the table, so the sweep stops and gives
// the outputs and the relay request back through its own mapping, which the driver reads, and
// says so; no fatal error, no advice to set values that would reach another region.
TEST(SweepLiveTest, ARemovedRegionNameGetsTheOutputsBackThroughTheDriversTable) {
    LiveBench bench;
    auto sim = bench.simulator("11");
    Process run(e2e::kmvcal_path(),
                bench.sweep("run", {"--points", "-8191,8191", "--samples", "1000000"}));
    ASSERT_TRUE(bench.at_first_point(-8191)) << run.text(Output::stderr_);
    ASSERT_EQ(::shm_unlink(("/" + bench.table.region()).c_str()), 0);
    EXPECT_EQ(wait_or_kill(run, 60s), ExitStatus::exited_with(1)) << run.text(Output::stderr_);
    const std::string err = run.text(Output::stderr_);
    EXPECT_THAT(err, HasSubstr("was removed by another process: a driver started from now on "
                               "would not see this table; the sweep stops"));
    EXPECT_THAT(err, HasSubstr("outputs given back through the table the driver maps: "
                               "KMVSH_AO_00 = 100, KMVSH_AO_01 = 110"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("set these by hand")));
    EXPECT_EQ(bench.outputs(), LiveBench::outputs_before());
    // The driver goes on with the table, and reads the relay request given back.
    EXPECT_TRUE(
        qtest::eventually([&] { return bench.vars.get_output_relay->read_u8() == 0; }, 60s));
}

// A record renamed and the region's name removed while the sweep is held still: a write could
// land on another variable, so nothing is written, and since the name no longer leads to the
// driver's table the advice is to restart the driver, not to set values by hand.
TEST(SweepLiveTest, ADamagedTableWithoutItsNameIsLeftAloneWithAdviceThatCanBeFollowed) {
    LiveBench bench;
    auto sim = bench.simulator("41");
    Process run(e2e::kmvcal_path(),
                bench.sweep("run", {"--points", "-8191,8191", "--samples", "1000000"}));
    ASSERT_TRUE(bench.at_first_point(-8191)) << run.text(Output::stderr_);
    ASSERT_TRUE(run.suspend());
    ulvlibsh::LibShItemRaw& raw = bench.vars.ao[5]->raw();
    raw.type_ = 'L';
    raw.length = 4;
    ASSERT_EQ(::shm_unlink(("/" + bench.table.region()).c_str()), 0);
    run.resume();
    EXPECT_EQ(wait_or_kill(run, 60s), ExitStatus::exited_with(101)) << run.text(Output::stderr_);
    const std::string err = run.text(Output::stderr_);
    EXPECT_THAT(err, HasSubstr("and the table's name no longer leads to it: nothing more is "
                               "written to the table, and a value set by hand would not reach "
                               "the driver's; restart the driver"));
    EXPECT_THAT(err, HasSubstr("the values to give back: KMVSH_AO_00 = 100, "));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("set these by hand")));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("outputs given back")));
    EXPECT_EQ(bench.vars.ao[0]->read_short(), -8191) << "left as the run wrote it";
    EXPECT_EQ(bench.vars.set_output_relay->read_u8(), 1);
}

// The simulator killed during a point and another one, of another device model, started soon
// after on the same table: its watchdog counts on, but the pause shows. The point is dropped and
// collected again from the new driver alone (or, when the new one came after the driver's two
// seconds, the run ends with status 3): either way no point mixes the two models, whose offsets
// lie hundreds of counts apart.
TEST(SweepLiveTest, ARestartedSimulatorDuringAPointIsNotMixedIntoIt) {
    LiveBench bench;
    auto old_sim = bench.simulator("21");
    Process run(e2e::kmvcal_path(),
                bench.sweep("run", {"--points", "-4096,4096", "--channels", "0,1,2", "--samples",
                                    "400", "--max-offset", "1000"}));
    ASSERT_TRUE(bench.at_first_point(-4096)) << run.text(Output::stderr_);
    ASSERT_TRUE(bench.updates_after_the_relay_closed(100));
    old_sim->send_signal(SIGKILL);
    ASSERT_TRUE(old_sim->wait(30s).has_value());
    const std::uint16_t before_kill = bench.vars.watchdog->read_u16();
    // The pause between the two drivers is the subject: a tenth of a second at the least, ten
    // of the driver's periods; a busy machine only makes it longer.
    std::this_thread::sleep_for(100ms);
    auto new_sim = bench.simulator("22");
    EXPECT_TRUE(qtest::eventually(
        [&] {
            return static_cast<std::uint16_t>(bench.vars.watchdog->read_u16() - before_kill) > 0;
        },
        60s))
        << "the new driver counts on";

    const ExitStatus status = wait_or_kill(run, 120s);
    const std::string err = run.text(Output::stderr_);
    if (status == ExitStatus::exited_with(3)) {
        EXPECT_THAT(err, HasSubstr("the driver stopped: KMVSH_watchdog has not changed for 2 s"));
    } else {
        ASSERT_EQ(status, ExitStatus::exited_with(0)) << err;
        EXPECT_THAT(err, HasSubstr("point 1 (-4096): the driver's updates paused for "));
        EXPECT_THAT(err, HasSubstr("; its samples are dropped and it is collected again"));
        const std::vector<double> sds = sds_of(qtest::read_file(bench.path("run/points.csv")));
        ASSERT_EQ(sds.size(), 6u);
        for (const double sd : sds) {
            EXPECT_LT(sd, 3.0) << "the noise is 1 count: a point of two models spreads far more";
        }
    }
    EXPECT_THAT(err, HasSubstr("outputs given back: KMVSH_AO_00 = 100"));
    EXPECT_EQ(bench.outputs(), LiveBench::outputs_before());
}

// Another program writes the relay request to 0 during a point (through this process's own
// attachment, as any program on the table could): the sweep notices at once, ends with status 1
// and gives the outputs back; the point is not passed on as measured with the relay open.
TEST(SweepLiveTest, TheRelayRequestOpenedByAnotherProgramEndsThePoint) {
    LiveBench bench;
    auto sim = bench.simulator("31");
    Process run(e2e::kmvcal_path(),
                bench.sweep("run", {"--points", "-8191,8191", "--samples", "1000000"}));
    ASSERT_TRUE(bench.at_first_point(-8191)) << run.text(Output::stderr_);
    bench.vars.set_output_relay->write_byte(0);
    EXPECT_EQ(wait_or_kill(run, 60s), ExitStatus::exited_with(1)) << run.text(Output::stderr_);
    const std::string err = run.text(Output::stderr_);
    EXPECT_THAT(err, HasSubstr("error: KMVSH_KMVSetOutputRelay was changed by another program: "
                               "it holds 0, where kmvcal wrote 1"));
    EXPECT_THAT(err, HasSubstr("outputs given back: KMVSH_AO_00 = 100"));
    EXPECT_EQ(bench.outputs(), LiveBench::outputs_before());
}

// The driver's connection status drops during a point: the point's samples are dropped, and
// once the connection is back the point is collected again and the run ends as usual.
TEST(SweepLiveTest, AConnectionDroppedDuringAPointHasThePointCollectedAgain) {
    LiveBench bench;
    LoopbackDriver driver(bench.vars);
    Process run(e2e::kmvcal_path(), bench.sweep("run", {"--points", "-4096,4096", "--channels",
                                                        "0-1", "--samples", "300"}));
    ASSERT_TRUE(bench.at_first_point(-4096)) << run.text(Output::stderr_);
    ASSERT_TRUE(bench.updates_after_the_relay_closed(50));
    // Dropped until the sweep says it noticed: a busy machine does not hide it.
    driver.connect(false);
    const std::string noticed =
        "point 1 (-4096): KMVSH_KMVConnectStatus reads 0: the driver lost its connection to the "
        "device; its samples are dropped and it is collected again";
    ASSERT_TRUE(run.wait_for_text(Output::stderr_, noticed, 60s)) << run.text(Output::stderr_);
    driver.connect(true);
    EXPECT_EQ(wait_or_kill(run, 120s), ExitStatus::exited_with(0)) << run.text(Output::stderr_);
    const std::string points = qtest::read_file(bench.path("run/points.csv"));
    EXPECT_EQ(sds_of(points).size(), 4u) << points;
    EXPECT_EQ(bench.outputs(), LiveBench::outputs_before());
}

}  // namespace
}  // namespace kmvcal_live_e2e
