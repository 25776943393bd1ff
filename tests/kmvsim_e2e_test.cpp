// The real kmvsim against a table of its own: loopback seen from another process, a clean stop
// on SIGTERM and SIGINT that releases the region, a stop while it waits for the region, and the
// start-up failures.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_files.h"
#include "tests/harness/programs.h"
#include "tools/kmvsim/simulator.h"
#include "ulvlibsh/table.h"
#include "ulvlibsh/testing/foreign_hold.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace kmvsim {
namespace {

using namespace std::chrono_literals;
using qtest::eventually;
using qtest::ExitStatus;
using qtest::Output;
using qtest::Process;
using qtest::ProcessOptions;
using qtest::wait_or_kill;
using ::testing::HasSubstr;
using ::testing::Not;
using ulvlibsh::testing::region_exists;
using ulvlibsh::testing::required_lines;
using ulvlibsh::testing::TempTable;

// A kmvsim process with its standard input on /dev/null and its output captured. It starts with
// the default actions for the stop signals, whatever the test runner was started with.
class SimProcess {
  public:
    explicit SimProcess(std::vector<std::string> args)
        : process_(e2e::kmvsim_path(), options(std::move(args))) {}

    void signal(int signal) { process_.send_signal(signal); }
    /// Waits for the process to end and gives its exit status.
    ExitStatus wait() { return wait_or_kill(process_, 60s); }
    /// What it wrote so far: standard output, then standard error.
    std::string output() const {
        return process_.text(Output::stdout_) + process_.text(Output::stderr_);
    }
    /// What it wrote so far to standard output alone.
    std::string stdout_text() const { return process_.text(Output::stdout_); }
    /// The next line of its standard output; nothing when none comes.
    std::optional<std::string> next_stdout_line() {
        return process_.next_line(Output::stdout_, 60s);
    }
    /// Waits until its standard error holds `text`; false when it does not come.
    bool wait_for_stderr(std::string_view text) {
        return process_.wait_for_text(Output::stderr_, text, 60s);
    }

  private:
    static ProcessOptions options(std::vector<std::string> args) {
        ProcessOptions o;
        o.args = std::move(args);
        o.stdin_ = qtest::Stream::null();
        return o;
    }

    Process process_;
};

// This process's own attachment to the table, as the monitor holds it.
struct Attachment {
    explicit Attachment(const TempTable& table)
        : attached(ulvlibsh::LibShTable::attach(table.settings())), cat(attached.catalogue()) {}
    /// The text the record `name` holds (up to its first zero byte).
    std::string text_of(std::string_view name) const {
        const ulvlibsh::LibShItem* item = attached.find(name);
        if (item == nullptr) {
            ADD_FAILURE() << "no record " << name;
            return "";
        }
        const auto& data = item->raw().data;
        return {data.begin(), std::find(data.begin(), data.end(), std::uint8_t{0})};
    }
    ulvlibsh::LibShTable attached;
    const ulvlibsh::LibShCached& cat;
};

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
    const TempTable table(e2e::sample_file("kmvsh.mem"), e2e::sample_file("memsh.mem"));
    SimProcess sim({"--root", table.dir(), "--region", table.region(), "--seed", "11",
                    "--gain-spread", "0.01", "--offset-spread", "5"});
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
        EXPECT_EQ(sim.wait(), ExitStatus::exited_with(0)) << sim.output();
        EXPECT_FALSE(region_exists(table.region()));  // the simulator released it, last
    } else {
        sim.signal(c.signal);
        EXPECT_EQ(sim.wait(), ExitStatus::exited_with(0)) << sim.output();
        EXPECT_EQ(cat.connect_status->raw().data[0], 0);  // it said goodbye
        EXPECT_EQ(cat.ao[0]->read_short(), 1000);         // and left the outputs alone
        mine.reset();
        EXPECT_FALSE(region_exists(table.region()));
    }
    EXPECT_THAT(sim.output(), HasSubstr("attached to region " + table.region()));
    EXPECT_EQ(sim.stdout_text(), "");  // the log goes to standard error
}

INSTANTIATE_TEST_SUITE_P(Signals, SimulatorStopTest,
                         ::testing::Values(StopCase{"SigtermLeavingLast", SIGTERM, true},
                                           StopCase{"SigintLeavingFirst", SIGINT, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct ModelCase {
    const char* name;
    std::vector<std::string> args;
    double tau_ms;
    double nonlinearity;
};

void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.name;
}

class SimulatorModelTest : public ::testing::TestWithParam<ModelCase> {};

// --print-model: one line of JSON on standard output, and nothing else there; without noise every
// input reads exactly what its channel's gain and offset (and the bow) make of the outputs.
TEST_P(SimulatorModelTest, PrintedModelAgreesWithTheInputs) {
    const ModelCase& c = GetParam();
    const TempTable table(e2e::sample_file("kmvsh.mem"), e2e::sample_file("memsh.mem"));
    std::vector<std::string> args = {
        "--root",       table.dir(), "--region",      table.region(), "--seed",          "23",
        "--noise",      "0",         "--gain-spread", "0.02",         "--offset-spread", "6",
        "--print-model"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SimProcess sim(args);
    const std::optional<std::string> line = sim.next_stdout_line();
    ASSERT_TRUE(line) << sim.output();
    const nlohmann::ordered_json model = nlohmann::ordered_json::parse(*line);
    EXPECT_EQ(model["seed"], 23);
    EXPECT_EQ(model["noise"], 0.0);
    EXPECT_EQ(model["tau_ms"], c.tau_ms);
    EXPECT_EQ(model["nonlinearity"], c.nonlinearity);
    EXPECT_EQ(model["period_ms"], 10);
    const std::vector<std::string> keys = {"seed",         "noise",        "tau_ms",
                                           "nonlinearity", "noise_tau_ms", "drift_per_min",
                                           "hysteresis",   "period_ms",    "channels"};
    std::vector<std::string> seen;
    for (const auto& item : model.items()) {
        seen.push_back(item.key());
    }
    EXPECT_EQ(seen, keys);

    Attachment mine(table);
    const ulvlibsh::LibShCached& cat = mine.cat;
    ASSERT_EQ(model["channels"].size(), cat.ai.size());
    std::vector<ChannelError> errors;
    for (const auto& channel : model["channels"]) {
        errors.push_back({channel["gain"].get<double>(), channel["offset"].get<double>()});
        EXPECT_THAT(errors.back().gain,
                    ::testing::AllOf(::testing::Ge(0.98), ::testing::Le(1.02), ::testing::Ne(1.0)));
        EXPECT_THAT(std::abs(errors.back().offset), ::testing::Le(6.0));
    }

    // Two levels of every output tell each channel's gain from its offset; an input without an
    // output reads its offset alone.
    for (const std::int16_t output : {std::int16_t{0}, std::int16_t{-8000}, std::int16_t{12000}}) {
        for (const auto* ao : cat.ao) {
            ao->write_short(output);
        }
        std::size_t wrong = 0;
        const bool agreed = eventually([&] {
            for (std::size_t i = 0; i < cat.ai.size(); ++i) {
                const double out = i < cat.ao.size() ? output : 0.0;
                if (cat.ai[i]->read_short() !=
                    level_count(target_level(out, errors[i], c.nonlinearity), 0.0)) {
                    wrong = i;
                    return false;
                }
            }
            return true;
        });
        EXPECT_TRUE(agreed) << "output " << output << ": AI_" << wrong << " reads "
                            << cat.ai[wrong]->read_short();
    }

    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), ExitStatus::exited_with(0)) << sim.output();
    EXPECT_EQ(sim.stdout_text(), *line + "\n");
}

INSTANTIATE_TEST_SUITE_P(Shapes, SimulatorModelTest,
                         ::testing::Values(ModelCase{"Linear", {}, 0.0, 0.0},
                                           ModelCase{"SettlingAndBow",
                                                     {"--tau-ms", "20", "--nonlinearity", "-37.5"},
                                                     20.0,
                                                     -37.5}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The options of the noise's low pass, the drift and the hysteresis reach the printed model; the
// drift's shares are drawn after the errors, so a seed's gains and offsets stay those of a run
// without them, and each channel drifts its own rate within the largest.
TEST(SimulatorShapingTest, OptionsReachTheModelAndKeepTheSeedsErrors) {
    auto model_of = [](const std::vector<std::string>& extra) {
        const TempTable table(e2e::sample_file("kmvsh.mem"), e2e::sample_file("memsh.mem"));
        std::vector<std::string> args = {"--root", table.dir(), "--region",     table.region(),
                                         "--seed", "31",        "--print-model"};
        args.insert(args.end(), extra.begin(), extra.end());
        SimProcess sim(args);
        const std::optional<std::string> line = sim.next_stdout_line();
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait(), ExitStatus::exited_with(0)) << sim.output();
        return line ? nlohmann::ordered_json::parse(*line) : nlohmann::ordered_json();
    };
    const nlohmann::ordered_json plain = model_of({});
    const nlohmann::ordered_json shaped =
        model_of({"--noise-tau-ms", "40", "--drift", "6", "--hysteresis", "2.5"});
    ASSERT_FALSE(plain.is_null());
    ASSERT_FALSE(shaped.is_null());
    EXPECT_EQ(plain["noise_tau_ms"], 0.0);
    EXPECT_EQ(plain["drift_per_min"], 0.0);
    EXPECT_EQ(plain["hysteresis"], 0.0);
    EXPECT_EQ(shaped["noise_tau_ms"], 40.0);
    EXPECT_EQ(shaped["drift_per_min"], 6.0);
    EXPECT_EQ(shaped["hysteresis"], 2.5);
    ASSERT_EQ(shaped["channels"].size(), plain["channels"].size());
    std::set<double> rates;
    for (std::size_t i = 0; i < plain["channels"].size(); ++i) {
        const auto& before = plain["channels"][i];
        const auto& after = shaped["channels"][i];
        EXPECT_EQ(after["gain"], before["gain"]) << "channel " << i;
        EXPECT_EQ(after["offset"], before["offset"]) << "channel " << i;
        EXPECT_EQ(before["drift_per_min"], 0.0) << "channel " << i;
        EXPECT_LE(std::abs(after["drift_per_min"].get<double>()), 6.0) << "channel " << i;
        rates.insert(after["drift_per_min"].get<double>());
    }
    EXPECT_EQ(rates.size(), shaped["channels"].size());  // every channel a rate of its own
}

TEST(SimulatorStartTest, FailuresEndTheProcessWithoutLeavingTheRegion) {
    std::string lines = required_lines();
    lines.erase(lines.find("watchdog=W\n"), std::string_view("watchdog=W\n").size());
    const TempTable without_watchdog(lines + "AI_00=W\n", "");
    const TempTable good(required_lines(), "");
    const qtest::TempDir empty;
    const std::string bare = empty.path().string();
    const TempTable memsh_missing(required_lines(), "");
    std::filesystem::remove(memsh_missing.dir() + "/memsh.mem");
    auto unreadable = [](const std::string& root, const char* file) {
        return "kmvsim: error: cannot read definition file " + root + "/" + file +
               ": No such file or directory; set up " + root + " with: mkdir -p " + root +
               "/log && cp ";
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {{"--root", without_watchdog.dir(), "--region", without_watchdog.region()},
         101,
         "kmvsim: fatal error: required variable KMVSH_watchdog"},
        // Definition files that are not there: status 1, one line with the commands to set up
        // the folder, nothing attached.
        {{"--root", bare, "--region", good.region()}, 1, unreadable(bare, "kmvsh.mem")},
        {{"--root", memsh_missing.dir(), "--region", memsh_missing.region()},
         1,
         unreadable(memsh_missing.dir(), "memsh.mem")},
        {{"--root", good.dir() + "/missing", "--region", good.region()}, 2, "--root"},
        {{"--root", good.dir(), "--region", good.region(), "--noise", "-1"}, 2, "--noise"},
        {{"--root", good.dir(), "--region", good.region(), "--gain-spread", "nan"},
         2,
         "--gain-spread"},
        {{"--root", good.dir(), "--region", good.region(), "--period-ms", "0"}, 2, "--period-ms"},
        {{"--root", good.dir(), "--region", "a/b"}, 2, "--region"},
        {{"--root", good.dir(), "--region", good.region(), "--tau-ms", "-1"}, 2, "--tau-ms"},
        {{"--root", good.dir(), "--region", good.region(), "--tau-ms", "inf"}, 2, "--tau-ms"},
        {{"--root", good.dir(), "--region", good.region(), "--nonlinearity", "nan"},
         2,
         "--nonlinearity"},
        {{"--help"}, 0, "--offset-spread"},
        {{"--help"}, 0, "--print-model"},
    };
    for (const Case& c : cases) {
        SimProcess sim(c.args);
        EXPECT_EQ(sim.wait(), ExitStatus::exited_with(c.status)) << c.args.back();
        const std::string said = sim.output();
        EXPECT_THAT(said, HasSubstr(c.text));
        EXPECT_THAT(said, Not(HasSubstr("panicked")));
        if (c.status == 1) {
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        }
    }
    EXPECT_FALSE(region_exists(without_watchdog.region()));
    EXPECT_FALSE(region_exists(good.region()));
    EXPECT_FALSE(region_exists(memsh_missing.region()));
}

// While another process holds the region locked, the simulator waits for it and says so after a
// fifth of the wait's limit; a stop meanwhile ends it with 0, as any stop of a simulator does,
// without attaching or writing anything.
TEST(SimulatorStartTest, AStopWhileWaitingForTheRegionEndsWithZero) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const TempTable table(required_lines(), "");
        const ulvlibsh::testing::ForeignHold hold(table.region(), 4096,
                                                  ulvlibsh::testing::ForeignHold::Lock::exclusive);
        Process sim(e2e::kmvsim_path(), e2e::on_table(table, {"--print-model"}));
        ASSERT_TRUE(sim.wait_for_text(
            Output::stderr_,
            "waiting for shared region /" + table.region() + ": another process holds it locked",
            30s))
            << sim.text(Output::stderr_);
        sim.send_signal(signal);
        EXPECT_EQ(wait_or_kill(sim, 60s), ExitStatus::exited_with(0));
        EXPECT_THAT(sim.text(Output::stderr_), HasSubstr("stop requested before region " +
                                                         table.region() + " could be attached"));
        EXPECT_EQ(sim.text(Output::stdout_), "");  // no model: nothing was attached
        EXPECT_TRUE(hold.untouched());
    }
}

// A second simulator on a table whose driver is alive would write the same inputs: it watches
// the watchdog, is refused with status 1 and writes nothing, not even the device's name, and the
// first runs on; with --force it starts without the watch.
TEST(SimulatorDriverTest, ASecondDriverIsRefusedUnlessForced) {
    const e2e::SampleTable table;
    SimProcess first({"--root", table.dir(), "--region", table.region(), "--device-name", "FIRST",
                      "--firmware", "111"});
    ASSERT_TRUE(first.wait_for_stderr("attached to region")) << first.output();
    const Attachment mine(table);
    const ulvlibsh::LibShCached& cat = mine.cat;
    ASSERT_TRUE(eventually([&] { return cat.connect_status->raw().data[0] == 1; }))
        << first.output();
    const std::vector<std::string> second_args = {
        "--root",        table.dir(), "--region",   table.region(),
        "--device-name", "SECOND",    "--firmware", "222"};

    SimProcess refused(second_args);
    EXPECT_EQ(refused.wait(), ExitStatus::exited_with(1)) << refused.output();
    EXPECT_THAT(refused.output(),
                HasSubstr("\nkmvsim: error: another driver is writing region " + table.region() +
                          " (its watchdog is advancing): stop it first, or start with --force\n"));
    EXPECT_THAT(refused.output(), Not(HasSubstr("attached to region")));
    EXPECT_EQ(mine.text_of("KMVSH_DeviceName"), "FIRST");
    EXPECT_EQ(mine.attached.find("KMVSH_FirmwareVersion")->read_u16(), 111);
    const std::int16_t beat = cat.watchdog->read_short();
    EXPECT_TRUE(eventually([&] { return cat.watchdog->read_short() != beat; }))
        << "the first driver runs on";

    std::vector<std::string> forced_args = second_args;
    forced_args.emplace_back("--force");
    SimProcess forced(forced_args);
    ASSERT_TRUE(forced.wait_for_stderr("attached to region")) << forced.output();
    EXPECT_THAT(forced.output(), Not(HasSubstr("watching its watchdog")));
    EXPECT_TRUE(eventually([&] { return mine.text_of("KMVSH_DeviceName") == "SECOND"; }));
    forced.signal(SIGTERM);
    EXPECT_EQ(forced.wait(), ExitStatus::exited_with(0)) << forced.output();
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), ExitStatus::exited_with(0)) << first.output();
}

// A region of its own starts at once; a region that another process holds with a watchdog that
// stands still (a monitor, a driver that stopped) is watched first, and then started on.
TEST(SimulatorDriverTest, AFreshRegionStartsAtOnceAndAStillWatchdogAfterTheWatch) {
    const std::string watching = "is held by another process: watching its watchdog for 2000 ms";
    {
        const e2e::SampleTable table;
        SimProcess fresh({"--root", table.dir(), "--region", table.region()});
        ASSERT_TRUE(fresh.wait_for_stderr("attached to region " + table.region()))
            << fresh.output();
        EXPECT_THAT(fresh.output(), Not(HasSubstr(watching)));
        fresh.signal(SIGTERM);
        EXPECT_EQ(fresh.wait(), ExitStatus::exited_with(0)) << fresh.output();
    }
    const e2e::SampleTable table;
    const Attachment mine(table);
    SimProcess held({"--root", table.dir(), "--region", table.region(), "--device-name", "SIM"});
    ASSERT_TRUE(held.wait_for_stderr("attached to region " + table.region())) << held.output();
    const std::string err = held.output();
    ASSERT_THAT(err, HasSubstr("region " + table.region() + " " + watching));
    EXPECT_LT(err.find(watching), err.find("attached to region"));
    EXPECT_THAT(err, Not(HasSubstr("error")));
    EXPECT_TRUE(eventually([&] { return mine.text_of("KMVSH_DeviceName") == "SIM"; }));
    const std::int16_t beat = mine.cat.watchdog->read_short();
    EXPECT_TRUE(eventually([&] { return mine.cat.watchdog->read_short() != beat; }));
    held.signal(SIGTERM);
    EXPECT_EQ(held.wait(), ExitStatus::exited_with(0)) << held.output();
}

}  // namespace
}  // namespace kmvsim
