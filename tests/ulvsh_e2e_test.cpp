// The real ulvsh against tables of its own, held by this process or by the real kmvsim: what it
// lists agrees with the region's bytes, a write changes exactly the bytes of its variable, a
// refused write changes nothing, watch marks changes, record keeps its schedule, status tells a
// live driver from a stopped one, a stop while waiting for the table ends with the stop's status.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_files.h"
#include "tests/harness/programs.h"
#include "ulvlibsh/table.h"
#include "ulvlibsh/testing/foreign_hold.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace ulvsh {
namespace {

using namespace std::chrono_literals;
using qtest::eventually;
using qtest::ExitStatus;
using qtest::Output;
using qtest::Process;
using qtest::ProcessOptions;
using qtest::read_file;
using qtest::wait_or_kill;
using ::testing::HasSubstr;
using ::testing::Not;
using ulvlibsh::testing::required_lines;
using ulvlibsh::testing::TempTable;

constexpr std::string_view FIRST_HOLDER =
    "no other program holds the table: its values are zero, and what you set is lost when ulvsh "
    "ends";

using e2e::SampleTable;

// This process's own attachment, holding the table as a driver would.
struct Holder {
    explicit Holder(const TempTable& table)
        : attached(ulvlibsh::LibShTable::attach(table.settings())) {}
    const ulvlibsh::LibShItem& item(std::string_view name) const {
        const ulvlibsh::LibShItem* found = attached.find(name);
        if (found == nullptr) {
            ADD_FAILURE() << "no record " << name;
            return attached.items().front();
        }
        return *found;
    }
    std::vector<std::uint8_t> bytes() const {
        const auto* base = reinterpret_cast<const std::uint8_t*>(attached.allocation().addr());
        return {base, base + attached.items().size() * ulvlibsh::ITEM_SIZE};
    }
    ulvlibsh::LibShTable attached;
};

using e2e::Finished;

qtest::ProcessOptions options_for(const TempTable& table, std::vector<std::string> args) {
    return e2e::on_table(table, std::move(args));
}

// Runs ulvsh to its end.
Finished run_ulvsh(const TempTable& table, std::vector<std::string> args) {
    return e2e::run_to_end(e2e::ulvsh_path(), options_for(table, std::move(args)), 60s);
}

// The fields of one CSV line, as RFC 4180 reads them.
std::vector<std::string> csv_fields(std::string_view line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t k = 0; k < line.size(); ++k) {
        const char c = line[k];
        if (quoted) {
            if (c == '"' && k + 1 < line.size() && line[k + 1] == '"') {
                fields.back() += '"';
                ++k;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST(UlvshListTest, JsonAndColumnsAgreeWithTheRegionsBytes) {
    const SampleTable table;
    const Holder holder(table);
    holder.item("KMVSH_AI_03").write_short(-1234);
    holder.item("KMVSH_ErrorsIn").write_u32(70000);
    holder.item("MEMSH_ReferenceVoltage").write_u64(std::bit_cast<std::uint64_t>(5.0));
    const std::string text = "bench, \"one\"\x1b";
    holder.item("MEMSH_BenchOperator")
        .write_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});

    const Finished json = run_ulvsh(table, {"list", "--json"});
    ASSERT_EQ(json.status, ExitStatus::exited_with(0)) << json.err;
    EXPECT_THAT(json.err, Not(HasSubstr(FIRST_HOLDER)));
    const nlohmann::json array = nlohmann::json::parse(json.out);
    ASSERT_EQ(array.size(), holder.attached.items().size());
    for (std::size_t k = 0; k < array.size(); ++k) {
        const ulvlibsh::LibShItemRaw& raw = holder.attached.items()[k].raw();
        EXPECT_EQ(array[k]["index"], k);
        EXPECT_EQ(array[k]["name"], raw.name_text());
        EXPECT_EQ(array[k]["type"], std::string(1, static_cast<char>(raw.type_)));
        EXPECT_EQ(array[k]["size"], raw.length);
    }
    const auto value_of = [&](std::string_view name) {
        return array[holder.item(name).index()]["value"];
    };
    EXPECT_EQ(value_of("KMVSH_AI_03"), -1234);
    EXPECT_EQ(value_of("KMVSH_ErrorsIn"), 70000);
    EXPECT_EQ(value_of("MEMSH_ReferenceVoltage"), 5.0);
    EXPECT_EQ(value_of("MEMSH_BenchOperator"), text);
    EXPECT_EQ(value_of("KMVSH_AO_00"), 0);

    // Without a terminal: tab-separated cells, the escape character shown by its code.
    const Finished columns = run_ulvsh(table, {"list", "KMVSH_AI_0[23]", "MEMSH_Bench*"});
    ASSERT_EQ(columns.status, ExitStatus::exited_with(0)) << columns.err;
    EXPECT_EQ(columns.out,
              fmt::format("index\tname\ttype\tsize\tvalue\n"
                          "{}\tKMVSH_AI_02\tW\t2\t0\n"
                          "{}\tKMVSH_AI_03\tW\t2\t-1234\n"
                          "{}\tMEMSH_BenchOperator\t$\t63\tbench, \"one\"U+001B\n",
                          holder.item("KMVSH_AI_02").index(), holder.item("KMVSH_AI_03").index(),
                          holder.item("MEMSH_BenchOperator").index()));
}

TEST(UlvshListTest, TheFirstHolderSaysSoAndAnyTableIsListed) {
    // A table without the driver's variables: the monitor would refuse it, ulvsh lists it.
    const TempTable table("Only=W\n", "Text=$\n");
    const Finished listed = run_ulvsh(table, {"list"});
    EXPECT_EQ(listed.status, ExitStatus::exited_with(0)) << listed.err;
    EXPECT_THAT(listed.err, HasSubstr(FIRST_HOLDER));
    EXPECT_EQ(listed.out,
              "index\tname\ttype\tsize\tvalue\n0\tKMVSH_Only\tW\t2\t0\n"
              "1\tMEMSH_Text\t$\t63\t\n");
}

TEST(UlvshGetSetTest, SetChangesExactlyTheBytesOfItsVariables) {
    const SampleTable table;
    const Holder holder(table);
    // Every byte of the region outside the headers carries a pattern that a write would disturb.
    for (const ulvlibsh::LibShItem& item : holder.attached.items()) {
        item.raw().data.fill(0xA5);
    }
    const std::vector<std::uint8_t> before = holder.bytes();

    const Finished set =
        run_ulvsh(table, {"set", "KMVSH_AO_02", "-4096", "KMVSH_KMVSetOutputRelay", "1",
                          "MEMSH_ReferenceVoltage", "2.5", "MEMSH_BenchOperator", "Zoë",
                          "KMVSH_ErrorsOut", "-2147483648"});
    ASSERT_EQ(set.status, ExitStatus::exited_with(0)) << set.err;
    EXPECT_EQ(set.err, "");  // this process holds the table: no warning

    std::vector<std::uint8_t> expected = before;
    const auto put = [&](std::string_view name, std::vector<std::uint8_t> bytes) {
        const std::size_t at = holder.item(name).index() * ulvlibsh::ITEM_SIZE + 264;
        std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put("KMVSH_AO_02", {0x00, 0xF0});
    put("KMVSH_KMVSetOutputRelay", {0x01});
    put("MEMSH_ReferenceVoltage", {0, 0, 0, 0, 0, 0, 0x04, 0x40});
    std::vector<std::uint8_t> text = {'Z', 'o', 0xC3, 0xAB};
    text.resize(63, 0);  // zero-padded to 63 bytes; the 64th byte is not the value's
    put("MEMSH_BenchOperator", text);
    put("KMVSH_ErrorsOut", {0, 0, 0, 0x80});
    const std::vector<std::uint8_t> after = holder.bytes();
    for (std::size_t k = 0; k < after.size(); ++k) {
        ASSERT_EQ(after[k], expected[k])
            << "byte " << k % ulvlibsh::ITEM_SIZE << " of record " << k / ulvlibsh::ITEM_SIZE;
    }

    const Finished got =
        run_ulvsh(table, {"get", "KMVSH_AO_02", "MEMSH_BenchOperator", "MEMSH_ReferenceVoltage"});
    EXPECT_EQ(got.status, ExitStatus::exited_with(0)) << got.err;
    EXPECT_EQ(got.out, "-4096\nZoë\n2.5\n");
    const Finished raw = run_ulvsh(table, {"get", "--raw", "KMVSH_AO_02"});
    EXPECT_EQ(raw.out, "00f0\n");
}

TEST(UlvshGetSetTest, ARefusedCommandWritesNothing) {
    const SampleTable table;
    const Holder holder(table);
    const std::vector<std::uint8_t> before = holder.bytes();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"set", "KMVSH_AO_00", "100", "KMVSH_KMVSetOutputRelay", "256"},
         1,
         "ulvsh: error: KMVSH_KMVSetOutputRelay 256: 256 is out of range for type B (0 to 255); "
         "nothing was written\n"},
        {{"set", "KMVSH_AO_00", "100", "KMVSH_AO_0", "1"}, 1, "closest: KMVSH_AO_00"},
        {{"set", "KMVSH_AO_00", "1.5"}, 1, "nothing was written"},
        {{"set", "--raw", "KMVSH_AO_00", "123"}, 1, "nothing was written"},
        {{"set", "KMVSH_AO_00", "100", "KMVSH_AO_01"}, 2, "every name needs a value"},
        {{"get", "KMVSH_watchdgo"},
         1,
         "no variable is named \"KMVSH_watchdgo\"; closest: KMVSH_watchdog"},
        {{"list", "KMVSH_NOTHING_*"}, 1, "no variable matches \"KMVSH_NOTHING_*\""},
        {{"frobnicate"}, 2, "ulvsh: error: unknown command 'frobnicate'\n"},
        {{"lsit"}, 2, "ulvsh: error: unknown command 'lsit'\nulvsh: did you mean 'list'?\n"},
    };
    for (const Case& c : cases) {
        const Finished r = run_ulvsh(table, c.args);
        EXPECT_EQ(r.status, ExitStatus::exited_with(c.status)) << c.args.back() << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(holder.bytes() == before) << c.args.back();
    }
}

struct WatchCase {
    const char* name;
    bool terminal;
    bool no_color;
    std::string_view changed;  // the changed value's line as it ends
};

void PrintTo(const WatchCase& c, std::ostream* os) {
    *os << c.name;
}

class UlvshWatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(UlvshWatchTest, MarksAChangeAndEndsWithZeroOnCtrlC) {
    const WatchCase& c = GetParam();
    const SampleTable table;
    const Holder holder(table);
    ProcessOptions o =
        options_for(table, {"watch", "MEMSH_CalibrationStep", "MEMSH_Spare_*", "--rate", "50"});
    if (c.terminal) {
        const std::vector<std::string> args = o.args;
        o = ProcessOptions::in_terminal();
        o.args = args;
    }
    o.env.emplace_back("NO_COLOR", c.no_color ? std::optional<std::string>("") : std::nullopt);
    o.env.emplace_back("TERM", c.terminal ? std::optional<std::string>("xterm") : std::nullopt);
    Process p(e2e::ulvsh_path(), o);
    const Output where = c.terminal ? Output::terminal : Output::stdout_;
    ASSERT_TRUE(p.wait_for_text(where, "MEMSH_Spare_2", 30s)) << p.text(where);

    holder.item("MEMSH_CalibrationStep").write_short(1234);
    ASSERT_TRUE(p.wait_for_text(where, c.changed, 30s)) << p.text(where);
    p.send_signal(SIGINT);
    EXPECT_EQ(wait_or_kill(p, 60s), ExitStatus::exited_with(0));
    if (!c.terminal) {
        EXPECT_THAT(p.text(where), Not(HasSubstr("\x1b")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, UlvshWatchTest,
    ::testing::Values(WatchCase{"Pipe", false, false, "\tW\t1234\t*\n"},
                      WatchCase{"TerminalInColour", true, false, "W     1234\x1b[0m\x1b[K"},
                      WatchCase{"TerminalWithoutColour", true, true, "W     1234   *\x1b[K"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UlvshRecordTest, WritesOneRowPerSlotOfTheSchedule) {
    const SampleTable table;
    const Holder holder(table);
    const std::string text = "a,\"b\"";
    holder.item("MEMSH_BenchOperator")
        .write_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    holder.item("KMVSH_AI_01").write_short(-7);
    const qtest::TempDir dir;
    const std::string out = (dir / "ai.csv").string();

    const Finished r = run_ulvsh(table, {"record", "KMVSH_AI_0[0-2]", "MEMSH_BenchOperator",
                                         "--rate", "200", "--duration", "0.5", "--out", out});
    ASSERT_EQ(r.status, ExitStatus::exited_with(0)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("recorded 100 rows of 4 variables at 200 Hz;"));
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    const std::vector<std::string> lines = lines_of(read_file(out));
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[0], "time,KMVSH_AI_00,KMVSH_AI_01,KMVSH_AI_02,MEMSH_BenchOperator");
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    std::string previous;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const std::vector<std::string> fields = csv_fields(lines[k]);
        ASSERT_EQ(fields.size(), 5u) << lines[k];
        EXPECT_TRUE(std::regex_match(fields[0], stamp)) << fields[0];
        EXPECT_GE(fields[0], previous);  // the stamps never go back
        previous = fields[0];
        EXPECT_EQ(fields[2], "-7");
        EXPECT_EQ(fields[4], text);
    }

    // Files follow the log file's rules: no FIFO.
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const Finished refused =
        run_ulvsh(table, {"record", "KMVSH_AI_00", "--rate", "10", "--out", fifo});
    EXPECT_EQ(refused.status, ExitStatus::exited_with(1));
    EXPECT_THAT(refused.err, HasSubstr(fifo + " is not a regular file"));
}

TEST(UlvshStatusTest, AliveWhileKmvsimRunsAndNotAliveOnceItHasEnded) {
    const SampleTable table;
    const Holder holder(table);
    ProcessOptions sim_options;
    sim_options.args = {"--root", table.dir(), "--region", table.region(), "--seed", "3"};
    sim_options.stdin_ = qtest::Stream::null();
    Process sim(e2e::kmvsim_path(), sim_options);
    const ulvlibsh::LibShItem& status = holder.item("KMVSH_KMVConnectStatus");
    ASSERT_TRUE(eventually([&] { return status.read_u8() == 1; })) << sim.text(Output::stderr_);

    const Finished alive = run_ulvsh(table, {"status"});
    EXPECT_EQ(alive.status, ExitStatus::exited_with(0)) << alive.out << alive.err;
    EXPECT_THAT(alive.out, HasSubstr("alive: the watchdog advances"));
    EXPECT_THAT(alive.out, HasSubstr("status 1, indicator 1"));
    const Finished json = run_ulvsh(table, {"status", "--json"});
    EXPECT_EQ(json.status, ExitStatus::exited_with(0)) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out)["alive"], true);

    sim.send_signal(SIGTERM);
    ASSERT_EQ(wait_or_kill(sim, 60s), ExitStatus::exited_with(0));
    const Finished stopped = run_ulvsh(table, {"status"});
    EXPECT_EQ(stopped.status, ExitStatus::exited_with(3)) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.out, HasSubstr("not alive: the watchdog stood at"));
    EXPECT_THAT(stopped.out, HasSubstr("status 0, indicator 0"));
    EXPECT_THAT(stopped.err, Not(HasSubstr(FIRST_HOLDER)));  // this process holds the table
}

// While another process holds the region locked, ulvsh waits for it and says so on standard error
// after a fifth of the wait's limit. A stop meanwhile ends the wait and the command with the
// stop's own status, as a shell shows a program killed by that signal, having written nothing.
TEST(UlvshStopTest, AStopWhileWaitingForTheTableEndsWithTheStopsStatus) {
    const struct {
        const char* name;
        int signal;
        int status;
    } cases[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SampleTable table;
        const ulvlibsh::testing::ForeignHold hold(table.region(), 4096,
                                                  ulvlibsh::testing::ForeignHold::Lock::exclusive);
        Process p(e2e::ulvsh_path(), options_for(table, {"list"}));
        ASSERT_TRUE(p.wait_for_text(
            Output::stderr_,
            "waiting for shared region /" + table.region() + ": another process holds it locked",
            30s))
            << p.text(Output::stderr_);
        p.send_signal(c.signal);
        EXPECT_EQ(wait_or_kill(p, 60s), ExitStatus::exited_with(c.status));
        EXPECT_THAT(p.text(Output::stderr_),
                    HasSubstr("ulvsh: stopped while waiting for the table\n"));
        EXPECT_EQ(p.text(Output::stdout_), "");
        EXPECT_TRUE(hold.untouched());
    }
}

// Every file a command cannot read or write is named in its one error line, with status 1: the
// definition files (with the commands that set up the folder, before anything is attached), an
// output in a folder that is not there, an output where a folder is.
TEST(UlvshFileErrorTest, TheErrorNamesTheFile) {
    const SampleTable table;
    const TempTable bare(required_lines(), "");
    std::filesystem::remove(bare.dir() + "/kmvsh.mem");
    const qtest::TempDir dir;
    const std::string nowhere = (dir / "missing" / "x.csv").string();
    struct Case {
        const TempTable& table;
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {bare,
         {"list"},
         "ulvsh: error: cannot read definition file " + bare.dir() +
             "/kmvsh.mem: No such file or directory; set up " + bare.dir() + " with: mkdir -p "},
        {bare, {"status"}, "ulvsh: error: cannot read definition file " + bare.dir()},
        {table,
         {"record", "KMVSH_AI_00", "--rate", "10", "--duration", "1", "--out", nowhere},
         "ulvsh: error: cannot open " + nowhere + ": No such file or directory"},
        {table,
         {"record", "KMVSH_AI_00", "--rate", "10", "--duration", "1", "--out", dir.path().string()},
         dir.path().string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Finished r = run_ulvsh(c.table, c.args);
        EXPECT_EQ(r.status, ExitStatus::exited_with(1)) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.said));
        const std::size_t error = r.err.find("ulvsh: error: ");
        ASSERT_NE(error, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n', error), r.err.size() - 1) << "one line of error, the last";
    }
    EXPECT_FALSE(ulvlibsh::testing::region_exists(bare.region())) << "nothing attached";
}

}  // namespace
}  // namespace ulvsh
