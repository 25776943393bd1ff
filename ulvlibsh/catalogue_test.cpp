#include "ulvlibsh/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ulvlibsh/table.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace ulvlibsh {
namespace {

using testing::required_lines;
using testing::TempTable;

std::string lines(const char* pattern, int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) {
        out += fmt::format(fmt::runtime(pattern), i) + "\n";
    }
    return out;
}

// An attached table with its name map, as the program holds it at start-up.
struct Attached {
    explicit Attached(const std::string& kmvsh, const std::string& memsh = "")
        : table(kmvsh, memsh),
          attached(LibShTable::attach(table.settings())),
          items(attached.items()),
          names(attached.names()) {}
    TempTable table;
    LibShTable attached;
    const std::vector<LibShItem>& items;
    const LibShNameMap& names;
};

std::vector<std::string> names_of(const std::vector<const LibShItem*>& family) {
    std::vector<std::string> out;
    for (const LibShItem* item : family) {
        out.emplace_back(item->raw().name_text());
    }
    return out;
}

TEST(CatalogueTest, FamiliesEndAtTheFirstMissingIndex) {
    Attached t(required_lines() + lines("AI_{:02}=W", 0, 7) + "AI_09=W\n" +  // gap at 08
                   "AO_01=W\n" +                                             // no channel 0
                   lines("Count_{}=L", 0, 12) + lines("DI_{:03}=O", 0, 15) +
                   "DO_0=O\n",  // one digit is not DO_000
               "AI_08=W\n");    // MEMSH_AI_08 is not KMVSH_AI_08
    const LibShCached c = LibShCached::new_(t.names);
    EXPECT_EQ(c.ai.size(), 8u);
    EXPECT_TRUE(c.ao.empty());
    EXPECT_EQ(c.count.size(), 13u);
    EXPECT_EQ(names_of(c.count).back(), "KMVSH_Count_12");
    EXPECT_EQ(c.di.size(), 16u);
    EXPECT_EQ(names_of(c.di)[15], "KMVSH_DI_015");
    EXPECT_TRUE(c.do_.empty());
}

TEST(CatalogueTest, ChannelNumbersGrowPastTheirWidth) {
    Attached t(required_lines() + lines("AI_{:02}=W", 0, 100) + lines("AO_{:02}=W", 0, 11));
    const LibShCached c = LibShCached::new_(t.names);
    ASSERT_EQ(c.ai.size(), 101u);
    EXPECT_EQ(names_of(c.ai)[100], "KMVSH_AI_100");
    EXPECT_EQ(c.ao.size(), 12u);
    EXPECT_EQ(c.set_output_relay->raw().name_text(), "KMVSH_KMVSetOutputRelay");
    EXPECT_EQ(c.watchdog->raw().name_text(), "KMVSH_watchdog");
}

TEST(CatalogueTest, OfTwoRecordsWithOneNameTheLaterWins) {
    Attached t(required_lines() + "AI_00=W\nwatchdog=L\nAI_00=W\n");
    const LibShCached c = LibShCached::new_(t.names);
    EXPECT_EQ(t.names.size(), 11u);  // 10 required + AI_00
    ASSERT_EQ(c.ai.size(), 1u);
    EXPECT_EQ(c.ai[0], &t.items[12]);
    EXPECT_EQ(c.watchdog, &t.items[11]);
}

TEST(CatalogueDeathTest, EveryRequiredVariableIsRequired) {
    const std::string all = required_lines();
    for (const char* key :
         {"ErrorsIn", "ErrorsOut", "KMVConnectStatus", "KMVConnectIndikator", "KMVGetOutputRelay",
          "KMVSetOutputRelay", "KMVZeroCounter", "LastContact", "LastData", "watchdog"}) {
        std::string without = all;
        const auto at = without.find(std::string(key) + "=");
        without.erase(at, without.find('\n', at) - at + 1);
        if (std::string_view(key) == "watchdog") {
            without += "WatchDog=W\n";  // names are compared case for case
        }
        Attached t(without);
        EXPECT_EXIT(testing::exit_like_main([&] { (void)LibShCached::new_(t.names); }),
                    ::testing::ExitedWithCode(101),
                    fmt::format("required variable KMVSH_{} is missing", key));
    }
}

TEST(CatalogueDeathTest, OfSeveralMissingTheFirstInTableOrderIsNamed) {
    std::string without = required_lines();
    for (const char* key : {"watchdog", "LastData", "KMVZeroCounter", "ErrorsOut"}) {
        const auto at = without.find(std::string(key) + "=");
        without.erase(at, without.find('\n', at) - at + 1);
    }
    Attached t(without);
    EXPECT_EXIT(testing::exit_like_main([&] { (void)LibShCached::new_(t.names); }),
                ::testing::ExitedWithCode(101), "required variable KMVSH_ErrorsOut is missing");
}

TEST(AccessorTest, ValuesAreLittleEndianInTheFirstDataBytes) {
    Attached t("A=W\nB=B\n");
    LibShItemRaw& a = t.items[0].raw();
    a.data[0] = 0x34;
    a.data[1] = 0x12;
    EXPECT_EQ(t.items[0].read_short(), 4660);
    a.data[0] = 0xFF;
    a.data[1] = 0xFF;
    EXPECT_EQ(t.items[0].read_short(), -1);

    a.data[2] = 0x55;
    t.items[0].write_short(-2);
    EXPECT_EQ(a.data[0], 0xFE);
    EXPECT_EQ(a.data[1], 0xFF);
    EXPECT_EQ(a.data[2], 0x55);

    LibShItemRaw& b = t.items[1].raw();
    b.data[1] = 0x66;
    t.items[1].write_byte(1);
    EXPECT_EQ(b.data[0], 1);
    EXPECT_EQ(b.data[1], 0x66);
    // The accessors ignore the type: a short read of a one-byte variable reads two bytes.
    EXPECT_EQ(t.items[1].read_short(), 0x6601);
}

// Each width reads and writes exactly its bytes, little-endian; the bytes after it stay.
TEST(AccessorTest, EveryWidthTouchesExactlyItsBytes) {
    Attached t("A=D\n");
    const LibShItem& item = t.items[0];
    LibShItemRaw& raw = item.raw();
    const auto fill = [&] { raw.data.fill(0xAA); };

    fill();
    item.write_u8(0x01);
    EXPECT_EQ(raw.data[0], 0x01);
    EXPECT_EQ(raw.data[1], 0xAA);
    fill();
    item.write_u16(0x0201);
    EXPECT_EQ(raw.data[1], 0x02);
    EXPECT_EQ(raw.data[2], 0xAA);
    fill();
    item.write_u32(0x04030201);
    EXPECT_EQ(raw.data[3], 0x04);
    EXPECT_EQ(raw.data[4], 0xAA);
    fill();
    item.write_u64(0x0807060504030201);
    EXPECT_EQ(raw.data[0], 0x01);
    EXPECT_EQ(raw.data[7], 0x08);
    EXPECT_EQ(raw.data[8], 0xAA);
    EXPECT_EQ(item.read_u8(), 0x01);
    EXPECT_EQ(item.read_u16(), 0x0201);
    EXPECT_EQ(item.read_u32(), 0x04030201u);
    EXPECT_EQ(item.read_u64(), 0x0807060504030201u);

    fill();
    const std::uint8_t text[3] = {'a', 'b', 0};
    item.write_bytes(text);
    std::uint8_t back[4] = {};
    item.read_bytes(back);
    EXPECT_THAT(back, ::testing::ElementsAre('a', 'b', 0, 0xAA));
}

TEST(AccessorDeathTest, ItemWithoutRecordIsFatal) {
    const LibShItem empty(nullptr, nullptr);
    EXPECT_EXIT(testing::exit_like_main([&] { (void)empty.read_short(); }),
                ::testing::ExitedWithCode(101), "has no record");
}

}  // namespace
}  // namespace ulvlibsh
