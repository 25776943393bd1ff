#include "ulvlibsh/table.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ulvlibsh/testing/table_fixture.h"

namespace ulvlibsh {
namespace {

using testing::required_lines;
using testing::TempTable;

// A table inspector attaches to any table the definition files describe, also one that lacks
// the driver's variables: only the catalogue needs them, and only when asked for.
TEST(TableDeathTest, CatalogueIsResolvedOnRequestOnly) {
    TempTable table("A=W\nB=L\n", "C=D\n");
    LibShTable attached = LibShTable::attach(table.settings());
    ASSERT_EQ(attached.items().size(), 3u);
    EXPECT_EQ(attached.allocation().item_count(), 3u);
    EXPECT_EQ(attached.names().size(), 3u);
    EXPECT_EQ(attached.find("MEMSH_C"), &attached.items()[2]);
    EXPECT_EQ(attached.find("KMVSH_C"), nullptr);
    EXPECT_EXIT(testing::exit_like_main([&] { (void)attached.catalogue(); }),
                ::testing::ExitedWithCode(101),
                "required variable KMVSH_ErrorsIn is missing from the shared table");
}

TEST(TableTest, CatalogueIsResolvedOnceAndSurvivesAMove) {
    TempTable table(required_lines() + "AI_00=W\nAO_00=W\n", "");
    std::optional<LibShTable> attached = LibShTable::attach(table.settings());
    const LibShCached& first = attached->catalogue();
    EXPECT_EQ(&attached->catalogue(), &first);
    const LibShItem* ao = first.ao.at(0);

    // A move keeps the items where they are: the catalogue and the name map still lead to them.
    LibShTable moved = std::move(*attached);
    attached.reset();
    EXPECT_EQ(moved.find("KMVSH_AO_00"), ao);
    EXPECT_EQ(moved.catalogue().ao.at(0), ao);
    ao->write_short(1234);
    EXPECT_EQ(moved.items()[11].read_short(), 1234);
}

TEST(TableTest, ReleasingTheLastTableReleasesTheRegion) {
    TempTable table(required_lines(), "");
    {
        LibShTable first = LibShTable::attach(table.settings());
        first.catalogue().watchdog->write_short(77);
        {
            const LibShTable second = LibShTable::attach(table.settings());
            EXPECT_EQ(second.find("KMVSH_watchdog")->read_short(), 77);
        }
        // The first table still holds the values.
        const LibShTable third = LibShTable::attach(table.settings());
        EXPECT_EQ(third.find("KMVSH_watchdog")->read_short(), 77);
    }
    const LibShTable fresh = LibShTable::attach(table.settings());
    EXPECT_EQ(fresh.find("KMVSH_watchdog")->read_short(), 0) << "a new table starts at zero";
}

// A program tells by first_holder() whether it found the driver's table or made an empty one of
// its own. Another table of the same process is another holder.
TEST(TableTest, FirstHolderIsTheTableThatFoundNobodyHoldingTheRegion) {
    TempTable table(required_lines(), "");
    {
        std::optional<LibShTable> first = LibShTable::attach(table.settings());
        EXPECT_TRUE(first->first_holder());
        EXPECT_TRUE(first->allocation().first_holder());
        {
            const LibShTable second = LibShTable::attach(table.settings());
            EXPECT_FALSE(second.first_holder());
            EXPECT_FALSE(second.allocation().first_holder());
        }
        // The flag belongs to the attachment: a move keeps it.
        const LibShTable moved = std::move(*first);
        first.reset();
        EXPECT_TRUE(moved.first_holder());
        const LibShTable third = LibShTable::attach(table.settings());
        EXPECT_FALSE(third.first_holder()) << "the moved table still holds the region";
    }
    const LibShTable fresh = LibShTable::attach(table.settings());
    EXPECT_TRUE(fresh.first_holder()) << "everyone left";
}

// The name map holds its own copy of the names: a record renamed in the region afterwards is
// still found by the name it had, and not by its new one.
TEST(NameMapTest, NamesAreCopiedAtBuildTime) {
    TempTable table("Alpha=W\nBeta=W\n", "");
    const LibShTable attached = LibShTable::attach(table.settings());
    std::memcpy(attached.items()[0].raw().name.data(), "KMVSH_Gamma", 12);
    EXPECT_EQ(attached.find("KMVSH_Alpha"), &attached.items().front());
    EXPECT_EQ(attached.find("KMVSH_Gamma"), nullptr);
}

// Many records, many of them sharing a name: each name leads to its last record, and names that
// only share a prefix or a length with a held one are not found.
TEST(NameMapTest, LargeTableWithDuplicatesFindsTheLastOfEachName) {
    std::string memsh;
    for (int i = 0; i < 5000; ++i) {
        memsh += fmt::format("V{}=W\n", i % 1250);
    }
    TempTable table("", memsh);
    const LibShTable attached = LibShTable::attach(table.settings());
    EXPECT_EQ(attached.names().size(), 1250u);
    for (int n = 0; n < 1250; ++n) {
        const LibShItem* item = attached.find(fmt::format("MEMSH_V{}", n));
        ASSERT_NE(item, nullptr) << n;
        EXPECT_EQ(item->index(), static_cast<std::size_t>(3750 + n));
    }
    for (const char* absent : {"", "MEMSH_", "MEMSH_V", "MEMSH_V1250", "MEMSH_V01", "memsh_V1"}) {
        EXPECT_EQ(attached.find(absent), nullptr) << absent;
    }
    EXPECT_EQ(LibShNameMap().find("MEMSH_V1"), nullptr);
}

}  // namespace
}  // namespace ulvlibsh
