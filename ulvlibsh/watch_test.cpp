#include "ulvlibsh/watch.h"

#include <cstring>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ulvlibsh/table.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace ulvlibsh {
namespace {

using testing::TempTable;

// A driver that attached later with other definition files rewrote the headers of records this
// program writes: its next write would land on another variable.
TEST(WatchDeathTest, RenamedRecordIsFatalBeforeTheNextWrite) {
    struct Case {
        const char* what;
        void (*change)(LibShItemRaw&);
        std::string now;
    };
    const Case cases[] = {
        {"renamed", [](LibShItemRaw& r) { std::memcpy(r.name.data() + 6, "DO_015\0", 7); },
         "\"KMVSH_DO_015\" (type W, length 2)"},
        {"another type", [](LibShItemRaw& r) { r.type_ = 'O'; },
         "\"KMVSH_AO_00\" (type O, length 2)"},
        {"another length", [](LibShItemRaw& r) { r.length = 1; },
         "\"KMVSH_AO_00\" (type W, length 1)"},
        {"cleared", [](LibShItemRaw& r) { std::memset(&r, 0, 264); }, "\"\" (type 0, length 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTable table("A=W\nAO_00=W\n", "");
        LibShTable watch = LibShTable::attach(table.settings());
        const auto& items = watch.items();
        const LibShItem* const watched[] = {&items[1]};
        watch.watch(watched);
        watch.check();
        watch.check_records();
        EXPECT_EQ(watch.changed(), std::nullopt);
        c.change(items[1].raw());
        // Asked without stopping, the table names the same change.
        EXPECT_THAT(watch.changed().value_or(""),
                    ::testing::HasSubstr(" is now " + c.now + ", no longer \"KMVSH_AO_00\""));
        // A write there would land on another variable: the table is damaged.
        EXPECT_EQ(watch.damaged(), watch.changed());
        // The region's name is the test's own, and a death test on Windows runs in a process
        // of its own, with a name of its own.
        const auto report = ::testing::AllOf(
            ::testing::HasSubstr("record 1 of shared region "),
            ::testing::HasSubstr(" is now " + c.now +
                                 ", no longer \"KMVSH_AO_00\" (type W, length 2): a process "
                                 "attached later with other definition files and renamed it; "
                                 "stopping before any further write"));
        EXPECT_EXIT(testing::exit_like_main([&] { watch.check_records(); }),
                    ::testing::ExitedWithCode(101), report);
        EXPECT_EXIT(testing::exit_like_main([&] { watch.check(); }), ::testing::ExitedWithCode(101),
                    report);
    }
}

TEST(WatchTest, ValuesChangingIsNoConcernOfTheWatch) {
    TempTable table("A=W\nB=$\n", "");
    LibShTable watch = LibShTable::attach(table.settings());
    const auto& items = watch.items();
    const LibShItem* const watched[] = {&items.front(), &items[1]};
    watch.watch(watched);
    items[0].write_short(-5);
    std::memset(items[1].raw().data.data(), 0x41, 63);
    items[1].raw().reserved[0] = 3;
    watch.check();
    watch.check_records();
    EXPECT_EQ(watch.changed(), std::nullopt);
}

#if !defined(_WIN32)
// A region whose name was removed is still the table of every process that mapped it, its
// records where they were: changed() says so, damaged() does not, so that a program may still
// give its values back through the mapping. A record renamed after that is damage again.
TEST(WatchTest, ARemovedNameIsAChangeButNoDamage) {
    TempTable table("A=W\nAO_00=W\n", "");
    LibShTable watch = LibShTable::attach(table.settings());
    const auto& items = watch.items();
    const LibShItem* const watched[] = {&items[1]};
    watch.watch(watched);
    ASSERT_EQ(::shm_unlink(("/" + table.region()).c_str()), 0);
    EXPECT_THAT(watch.changed().value_or(""),
                ::testing::HasSubstr(" was removed by another process"));
    EXPECT_EQ(watch.damaged(), std::nullopt);
    watch.check();
    watch.check_records();
    items[1].write_short(7);
    EXPECT_EQ(items[1].read_short(), 7);

    items[1].raw().type_ = 'O';
    EXPECT_THAT(watch.damaged().value_or(""), ::testing::HasSubstr(" is now \"KMVSH_AO_00\""));
    EXPECT_EQ(watch.changed(), watch.damaged());
}
#endif

}  // namespace
}  // namespace ulvlibsh
