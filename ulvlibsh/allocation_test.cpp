#include "ulvlibsh/allocation.h"

#include <cstring>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ulvlibsh/testing/table_fixture.h"

namespace ulvlibsh {
namespace {

using testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempTable;

const LibShItemRaw* records_of(const LibShAllocation& a) {
    return reinterpret_cast<const LibShItemRaw*>(a.addr());
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Three entries in the first file, two in the second.
const char* const KMVSH = "; analog inputs\r\nAI_00=W\r\nAI_01=W\r\n[out]\r\nX=B\r\n";
const char* const MEMSH = "M=D\nN=$";

TEST(AllocationTest, FirstAttachCreatesZeroFilledTableWithHeaders) {
    TempTable table(KMVSH, MEMSH);
    const LibShAllocation a = LibShAllocation::new_(table.settings());
    ASSERT_EQ(a.item_count(), 5u);
    const LibShItemRaw* r = records_of(a);
    struct Expect {
        const char* name;
        std::int8_t type_;
        std::int32_t length;
    };
    const Expect expect[] = {{"KMVSH_AI_00", 87, 2},
                             {"KMVSH_AI_01", 87, 2},
                             {"KMVSH_X", 66, 1},
                             {"MEMSH_M", 68, 8},
                             {"MEMSH_N", 36, 63}};
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(r[k].name_text(), expect[k].name);
        EXPECT_EQ(r[k].type_, expect[k].type_);
        EXPECT_EQ(r[k].length, expect[k].length);
        EXPECT_TRUE(all_zero(r[k].data)) << k;
        EXPECT_TRUE(all_zero(r[k].reserved)) << k;
    }
}

TEST(AllocationTest, LaterAttachKeepsValuesAndHeaders) {
    TempTable table(KMVSH, MEMSH);
    auto items = LibShAllocation::new_(table.settings()).into_items();
    items[0].write_short(1234);
    items[4].raw().data[62] = 9;

    const LibShAllocation again = LibShAllocation::new_(table.settings());
    const LibShItemRaw* r = records_of(again);
    EXPECT_EQ(r[0].name_text(), "KMVSH_AI_00");
    EXPECT_EQ(r[1].name_text(), "KMVSH_AI_01");
    EXPECT_EQ(r[1].type_, 87);
    EXPECT_EQ(items[0].read_short(), 1234);
    EXPECT_EQ(r[4].data[62], 9);
}

// A record whose header is all zero has not been headed yet (a creator that has not got that
// far): it gets ours. Records beyond ours belong to a driver that knows more variables.
TEST(AllocationTest, ZeroHeadersGetOursAndRecordsBeyondOursStayAsTheyAre) {
    TempTable driver(KMVSH, MEMSH);
    auto items = LibShAllocation::new_(driver.settings()).into_items();
    std::memset(&items[1].raw(), 0, offsetof(LibShItemRaw, data));
    items[4].raw().data[0] = 77;

    TempTable fewer(KMVSH, "M=D\n");
    LibShSettings settings = fewer.settings();
    settings.region_name = driver.region();
    const LibShAllocation ours = LibShAllocation::new_(settings);
    EXPECT_EQ(ours.item_count(), 4u);
    EXPECT_EQ(records_of(ours)[1].name_text(), "KMVSH_AI_01");
    EXPECT_EQ(records_of(ours)[1].type_, 87);
    EXPECT_EQ(records_of(ours)[1].length, 2);
    EXPECT_EQ(items[4].raw().name_text(), "MEMSH_N");
    EXPECT_EQ(items[4].raw().data[0], 77);
}

TEST(AllocationTest, ItemsStepBy328AndShareTheMappingUntilTheLastGoes) {
    TempTable table(KMVSH, MEMSH);
    LibShAllocation a = LibShAllocation::new_(table.settings());
    EXPECT_TRUE(a.first_holder());
    std::byte* const base = a.addr();
    std::vector<LibShItem> items = std::move(a).into_items();
    ASSERT_EQ(items.size(), 5u);
    for (std::size_t k = 0; k < items.size(); ++k) {
        EXPECT_EQ(reinterpret_cast<std::byte*>(&items[k].raw()), base + k * ITEM_SIZE);
    }
    items[4].write_short(-7);
    LibShItem last = items[4];
    items.clear();
    EXPECT_EQ(last.read_short(), -7);  // still mapped through the last item
    EXPECT_TRUE(last.allocation().first_holder());

    {
        const LibShAllocation other = LibShAllocation::new_(table.settings());
        EXPECT_FALSE(other.first_holder()) << "the last item holds the region";
        EXPECT_EQ(reinterpret_cast<const LibShItemRaw*>(other.addr())[4].data[0], 0xF9);
    }
    last = LibShItem(nullptr, nullptr);  // the last holder leaves: the region goes
    const LibShAllocation fresh = LibShAllocation::new_(table.settings());
    EXPECT_TRUE(fresh.first_holder());
    EXPECT_TRUE(all_zero(records_of(fresh)[4].data));
}

TEST(AllocationTest, TraceMessagesInOrderWhenTraceIsEnabled) {
    TempTable table("A=W\nB=O\r\nC=L\n", "D=D\nE=H\n");
    CapturedLog log(base::log::Level::trace);
    { const LibShAllocation a = LibShAllocation::new_(table.settings()); }
    const auto records = log.records();
    std::vector<std::string> messages;
    for (const auto& r : records) {
        EXPECT_EQ(r.target, "ulvlibsh");
        EXPECT_EQ(r.level, base::log::Level::trace);
        messages.push_back(r.message);
    }
    ASSERT_EQ(messages.size(), 16u);  // 5 lines, 6 table-wide messages, 5 records
    EXPECT_THAT(std::vector(messages.begin(), messages.begin() + 5),
                ElementsAre("XLINE A=W", "XLINE B=O", "XLINE C=L", "XLINE D=D", "XLINE E=H"));
    EXPECT_EQ(messages[5], "THE_COUNT 5");
    EXPECT_EQ(messages[6], "ITEM_SIZE 328");
    EXPECT_EQ(messages[7], "THE_SIZE 1640");
    EXPECT_TRUE(std::regex_match(messages[8], std::regex("SHM 0x[0-9a-f]+ 0x[0-9a-f]+")))
        << messages[8];
    EXPECT_EQ(messages[9], "MEM access test - prepare for possible crash");
    LibShItemRaw zero{};
    const std::string zero_text = fmt::format("{}", zero);
    const std::vector<LibShItemRaw> zeros(5, zero);
    EXPECT_EQ(messages[10], "MEM " + render_table(zeros) + " success");
    for (std::size_t k = 0; k < 5; ++k) {
        // Each record as found before this attachment wrote it: a new region is all zeros.
        EXPECT_EQ(messages[11 + k], fmt::format("ITEM {} {}", k, zero_text));
    }
}

TEST(AllocationTest, ItemTraceShowsTheRecordAsFoundBeforeItIsWritten) {
    TempTable table("A=W\n", "B=O\n");
    auto items = LibShAllocation::new_(table.settings()).into_items();
    items[1].write_short(0x0102);
    CapturedLog log(base::log::Level::trace);
    const LibShAllocation again = LibShAllocation::new_(table.settings());
    const auto messages = log.messages();
    const std::string item1 = "ITEM 1 " + fmt::format("{}", items[1].raw());
    EXPECT_THAT(messages, ::testing::Contains(item1));
    EXPECT_THAT(item1, HasSubstr("data: [2, 1, 0"));
}

TEST(AllocationTest, NothingIsTracedBelowTrace) {
    TempTable table(KMVSH, MEMSH);
    CapturedLog log(base::log::Level::debug);
    const LibShAllocation a = LibShAllocation::new_(table.settings());
    EXPECT_TRUE(log.records().empty());
}

TEST(AllocationTest, EmptyFirstFileLeavesTheSecondFilesRecordsFirst) {
    TempTable table("", "M=D\n");
    const LibShAllocation a = LibShAllocation::new_(table.settings());
    ASSERT_EQ(a.item_count(), 1u);
    EXPECT_EQ(records_of(a)[0].name_text(), "MEMSH_M");
}

TEST(AllocationTest, TableSizeMustFitIn32Bits) {
    EXPECT_EQ(MAX_ITEM_COUNT, 13'094'412u);
    EXPECT_EQ(table_size(3), 984u);
    EXPECT_EQ(table_size(13'094'412), 4'294'967'136u);
    EXPECT_EQ(table_size(13'094'413), std::nullopt);
}

using AllocationDeathTest = ::testing::Test;

TEST(AllocationDeathTest, UnreadableDefinitionFilesAreFatal) {
    TempTable table(KMVSH, MEMSH);
    LibShSettings missing_first = table.settings();
    missing_first.kmvsh_path += ".absent";
    EXPECT_EXIT(testing::exit_like_main([&] { LibShAllocation::new_(missing_first); }),
                ::testing::ExitedWithCode(101),
                "cannot read definition file .*kmvsh.mem.absent: No such file or directory "
                "\\(os error 2\\)");
    LibShSettings missing_second = table.settings();
    missing_second.memsh_path += ".absent";
    EXPECT_EXIT(testing::exit_like_main([&] { LibShAllocation::new_(missing_second); }),
                ::testing::ExitedWithCode(101), "memsh.mem.absent: No such file");
    TempTable empty("; nothing\n", "\n");
    EXPECT_EXIT(testing::exit_like_main([&] { LibShAllocation::new_(empty.settings()); }),
                ::testing::ExitedWithCode(101), "hold no entries");
}

// A bad definition must not touch the table that the driver is using: every entry is checked
// before the region is opened.
TEST(AllocationDeathTest, BadDefinitionLeavesTheSharedTableUntouched) {
    struct Case {
        std::string kmvsh;
        std::string report;
    };
    const std::string long_key(260, 'L');
    const Case cases[] = {
        {"Q=W\nQ2=W\nQ3=\n", "kmvsh.mem:3: no type letter"},
        {"Q=W\nQ2=W\nQ3=w\n", "kmvsh.mem:3: type letter 'w'"},
        {"Q=W\nQ2=W\n" + long_key + "=W\n", "kmvsh.mem:3: record name is 266 bytes"},
        {"Q=W\nQ2=W\nQ3\xFF=W\n", "kmvsh.mem:3: the line is not valid UTF-8"},
        // Several faults: a missing letter anywhere is found before the records are looked at
        // one by one; then, in a record, its name before its letter.
        {"Q=w\nQ2=W\nQ3=\n", "kmvsh.mem:3: no type letter"},
        {"Q=w\n" + long_key + "=W\n", "kmvsh.mem:1: type letter 'w'"},
        {long_key + "=w\n", "kmvsh.mem:1: record name is 266 bytes"},
        {"Q=W\nQ2=w\n\xFF\n", "kmvsh.mem:3: the line is not valid UTF-8"},
        // A fault's text shows control characters by their code.
        {"Q=W\n\x1b[2J=\x1b\n", "kmvsh.mem:2: type letter 'U+001B' of KMVSH_U+001B[2J is not"},
    };
    for (const auto& c : cases) {
        TempTable table("A=W\nB=W\nC=W\n", "");
        const LibShAllocation held = LibShAllocation::new_(table.settings());
        table.write_kmvsh(c.kmvsh);
        EXPECT_EXIT(testing::exit_like_main([&] { LibShAllocation::new_(table.settings()); }),
                    ::testing::ExitedWithCode(101), ::testing::HasSubstr(c.report));
        EXPECT_EQ(records_of(held)[0].name_text(), "KMVSH_A") << c.report;
        EXPECT_EQ(records_of(held)[1].name_text(), "KMVSH_B") << c.report;
    }
}

// Two processes with different definition files would cross-wire the table: names, and values
// written by name, would land on other variables. The first record that differs is reported
// with both definition files, and nothing at all is written.
TEST(AllocationDeathTest, RecordsHeadedByAnotherProcessMustCarryOurs) {
    struct Case {
        const char* what;
        std::string kmvsh;                // ours; the region's are KMVSH's
        std::vector<std::string> report;  // pieces of it, around the per-test folders and names
    };
    const Case cases[] = {
        {"a line missing",
         "; analog inputs\r\nAI_00=W\r\n[out]\r\nX=B\r\n",
         {"record 1 of shared region ",
          " is \"KMVSH_AI_01\" (type W, length 2), but the definition files ", "kmvsh.mem and ",
          "memsh.mem make it \"KMVSH_X\" (type B, length 1) (",
          // One piece, too long for one line of source:
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
          "kmvsh.mem:4): another process attached with other definition files; refusing to "
          "attach"}},
        {"another type letter",
         "AI_00=W\nAI_01=M\nX=B\n",
         {" is \"KMVSH_AI_01\" (type W, length 2), but ",
          " make it \"KMVSH_AI_01\" (type M, length 2) (", "kmvsh.mem:2)"}},
        {"another length",
         "AI_00=W\nAI_01=L\nX=B\n",
         {"make it \"KMVSH_AI_01\" (type L, length 4)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTable driver(KMVSH, MEMSH);
        auto items = LibShAllocation::new_(driver.settings()).into_items();
        // A record another process has not headed yet: it must stay so.
        std::memset(&items[3].raw(), 0, offsetof(LibShItemRaw, data));
        std::vector<std::uint8_t> before(ITEM_SIZE * items.size());
        std::memcpy(before.data(), &items[0].raw(), before.size());

        TempTable other(c.kmvsh, MEMSH);
        LibShSettings settings = other.settings();
        settings.region_name = driver.region();
        std::vector<::testing::Matcher<const std::string&>> pieces;
        for (const std::string& piece : c.report) {
            pieces.push_back(HasSubstr(piece));
        }
        EXPECT_EXIT(testing::exit_like_main([&] { LibShAllocation::new_(settings); }),
                    ::testing::ExitedWithCode(101), ::testing::AllOfArray(pieces));
        EXPECT_EQ(std::memcmp(before.data(), &items[0].raw(), before.size()), 0)
            << "the table was written";
    }
}

// Names from the region are shown safely: a control character there never reaches a terminal.
TEST(AllocationDeathTest, ForeignNamesAreShownWithoutControlCharacters) {
    TempTable table("A=W\n", "");
    auto items = LibShAllocation::new_(table.settings()).into_items();
    std::memcpy(items[0].raw().name.data(), "\x1b]0;X\x07", 6);
    EXPECT_EXIT(testing::exit_like_main([&] { LibShAllocation::new_(table.settings()); }),
                ::testing::ExitedWithCode(101),
                ::testing::HasSubstr("is \"U+001B]0;XU+0007A\" (type W, length 2)"));
}

TEST(AllocationDeathTest, ExistingRegionSmallerThanTheTableIsFatal) {
    TempTable small("A=W\n", "");
    const LibShAllocation held = LibShAllocation::new_(small.settings());
    TempTable large("A=W\nB=W\nC=W\n", "");
    LibShSettings settings = large.settings();
    settings.region_name = small.region();
    EXPECT_EXIT(testing::exit_like_main([&] { LibShAllocation::new_(settings); }),
                ::testing::ExitedWithCode(101), "holds 328 bytes, fewer than the 984 bytes");
    EXPECT_EQ(records_of(held)[0].name_text(), "KMVSH_A");
}

}  // namespace
}  // namespace ulvlibsh
