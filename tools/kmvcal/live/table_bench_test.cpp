#include "tools/kmvcal/live/table_bench.h"

#include <cstring>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace kmvcal {
namespace {

using ::testing::HasSubstr;

// A table of 3 analog inputs and 4 outputs, the bench using channels 2 and 0 in that order.
struct TableRig {
    TableRig() : table(3, 4), bench(table.attached) {
        const std::size_t channels[] = {2, 0};
        bench.use(channels);
    }
    ulvlibsh::testing::AttachedTable table;
    TableBench bench;
};

TEST(TableBenchTest, ReachesTheRecordsOfTheChannelsInUse) {
    TableRig rig;
    const ulvlibsh::LibShCached& vars = rig.table.catalogue;
    EXPECT_EQ(rig.bench.analog_inputs(), 3u);
    EXPECT_EQ(rig.bench.analog_outputs(), 4u);
    EXPECT_EQ(rig.bench.analog_pairs(), 3u);
    EXPECT_EQ(rig.bench.channels(), 2u);

    rig.bench.write_output(0, 1234);
    rig.bench.write_output(1, -5);
    rig.bench.write_relay_request(1);
    EXPECT_EQ(vars.ao[2]->read_short(), 1234);
    EXPECT_EQ(vars.ao[0]->read_short(), -5);
    EXPECT_EQ(vars.ao[1]->read_short(), 0);
    EXPECT_EQ(vars.set_output_relay->read_u8(), 1);
    EXPECT_EQ(rig.bench.output(0), 1234);
    EXPECT_EQ(rig.bench.relay_request(), 1);

    vars.ai[2]->write_short(77);
    vars.ai[0]->write_short(-88);
    vars.watchdog->write_short(4321);
    std::vector<std::int16_t> inputs(2);
    rig.bench.read_inputs(inputs);
    EXPECT_EQ(inputs, (std::vector<std::int16_t>{77, -88}));
    EXPECT_EQ(rig.bench.watchdog(), 4321);
    vars.get_output_relay->write_byte(1);
    vars.connect_status->write_byte(1);
    EXPECT_EQ(rig.bench.relay_state(), 1);
    EXPECT_EQ(rig.bench.connect_status(), 1);
    vars.get_output_relay->write_byte(0);
    vars.connect_status->write_byte(2);
    EXPECT_EQ(rig.bench.relay_state(), 0);
    EXPECT_EQ(rig.bench.connect_status(), 2);

    EXPECT_EQ(rig.bench.output_name(0), "KMVSH_AO_02");
    EXPECT_EQ(rig.bench.input_name(1), "KMVSH_AI_00");
    EXPECT_EQ(rig.bench.relay_name(), "KMVSH_KMVSetOutputRelay");
    EXPECT_EQ(rig.bench.watchdog_name(), "KMVSH_watchdog");
    EXPECT_EQ(rig.bench.relay_state_name(), "KMVSH_KMVGetOutputRelay");
    EXPECT_EQ(rig.bench.connect_status_name(), "KMVSH_KMVConnectStatus");
    EXPECT_TRUE(rig.bench.reachable_by_name());
}

// The records in use are watched: a record another process renamed is seen by changed(), its
// name is read as it is now, and the checks before a write stop the program.
TEST(TableBenchTest, WatchesTheRecordsInUse) {
    TableRig rig;
    const auto now = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig.bench.check_if_due(now));
    EXPECT_FALSE(rig.bench.check_if_due(now + std::chrono::milliseconds(999)));
    EXPECT_TRUE(rig.bench.check_if_due(now + std::chrono::seconds(1)));
    EXPECT_EQ(rig.bench.changed(), std::nullopt);
    EXPECT_EQ(rig.bench.damaged(), std::nullopt);

    std::memcpy(rig.table.catalogue.ao[0]->raw().name.data() + 6, "AI_09\0", 6);
    ASSERT_TRUE(rig.bench.changed().has_value());
    EXPECT_THAT(*rig.bench.changed(), HasSubstr("is now \"KMVSH_AI_09\""));
    EXPECT_EQ(rig.bench.output_name(1), "KMVSH_AI_09");
    EXPECT_EQ(rig.bench.damaged(), rig.bench.changed()) << "a write would land elsewhere";
    base::set_panic_hook([](const base::PanicInfo&) {});
    EXPECT_THROW(rig.bench.check_records(), base::PanicUnwind);
    EXPECT_THROW(rig.bench.check_if_due(now + std::chrono::seconds(5)), base::PanicUnwind);
    base::set_panic_hook({});
}

#if !defined(_WIN32)
// A region whose name was removed is changed but not damaged: the sweep may still give back
// through the mapping, and knows that a value set by hand would not reach it.
TEST(TableBenchTest, TellsARemovedNameFromDamage) {
    TableRig rig;
    ASSERT_EQ(::shm_unlink(("/" + rig.table.table.region()).c_str()), 0);
    EXPECT_FALSE(rig.bench.reachable_by_name());
    EXPECT_THAT(rig.bench.changed().value_or(""), HasSubstr("was removed by another process"));
    EXPECT_EQ(rig.bench.damaged(), std::nullopt);
    rig.bench.check_records();
    EXPECT_TRUE(rig.bench.check_if_due(std::chrono::steady_clock::now()));
}
#endif

}  // namespace
}  // namespace kmvcal
