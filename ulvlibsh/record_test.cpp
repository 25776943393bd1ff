/*
 * Checks the record functions against literal bytes and texts. Records start from a known fill
 * byte, are given a header by write_header(), and are then read back by raw offset, through
 * name_text() or as rendered text, so that a shift in the layout or a stray write shows up.
 */
#include "ulvlibsh/record.h"

#include "ulvlibsh/testing/table_fixture.h"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ulvlibsh {
namespace {

// Fills through memset rather than by member, so the reserved bytes carry the pattern too.
LibShItemRaw filled(std::uint8_t byte) {
    LibShItemRaw r{};
    std::memset(&r, byte, sizeof r);
    return r;
}

TEST(RecordTest, WriteHeaderFillsNameTypeAndLengthOnly) {
    // A non-zero fill tells bytes that write_header() cleared from bytes it never touched.
    LibShItemRaw r = filled(0xAB);
    write_header(r, RecordHeader{"KMVSH", "AI_00", 87, 2});
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&r);
    EXPECT_EQ(std::memcmp(bytes, "KMVSH_AI_00", 11), 0);
    for (std::size_t i = 11; i < 256; ++i) {
        ASSERT_EQ(bytes[i], 0) << i;  // zero-filled to the end of the field
    }
    EXPECT_EQ(bytes[256], 87);
    EXPECT_EQ(bytes[257], 0xAB);  // reserved bytes untouched
    EXPECT_EQ(bytes[259], 0xAB);
    EXPECT_EQ(bytes[260], 2);  // little-endian length
    EXPECT_EQ(bytes[261], 0);
    for (std::size_t i = 264; i < ITEM_SIZE; ++i) {
        ASSERT_EQ(bytes[i], 0xAB) << i;  // data untouched
    }
}

TEST(RecordTest, NameTextStopsAtFirstZeroOrTakesAllBytes) {
    LibShItemRaw r = filled(0);
    write_header(r, RecordHeader{"MEMSH", "X", 66, 1});
    EXPECT_EQ(r.name_text(), "MEMSH_X");
    // 250 letters after the six characters of KMVSH_ make exactly 256 bytes.
    const std::string key(NAME_LEN - 6, 'n');
    write_header(r, RecordHeader{"KMVSH", key, 66, 1});
    EXPECT_EQ(r.name_text(), "KMVSH_" + key);  // no zero byte left in the field
    r.name.fill(0);
    EXPECT_EQ(r.name_text(), "");
}

TEST(RecordDeathTest, NameThatIsNotUtf8IsFatal) {
    LibShItemRaw r = filled(0);
    r.name[0] = 'A';
    // 0xFF occurs nowhere in UTF-8. The zero byte after it ends the text, so the message lists two
    // bytes, not 256.
    r.name[1] = 0xFF;
    EXPECT_EXIT(testing::exit_like_main([&] { (void)r.name_text(); }),
                ::testing::ExitedWithCode(101),
                "thread 'main' panicked at 'record name is not valid UTF-8: \\[0x41, 0xff\\]'");
}

TEST(RecordTest, RenderingShowsEveryByteAndSignedFields) {
    LibShItemRaw r = filled(0);
    // The name becomes A_B, hence 65, 95, 66; type -1 would print as 255 if it were taken as
    // unsigned.
    write_header(r, RecordHeader{"A", "B", -1, 63});
    r.data[0] = 255;
    const std::string text = fmt::format("{}", r);
    std::string name = "65, 95, 66";
    for (int i = 3; i < 256; ++i) {
        name += ", 0";
    }
    std::string data = "255";
    for (int i = 1; i < 64; ++i) {
        data += ", 0";
    }
    EXPECT_EQ(text,
              "LibShItemRaw { name: [" + name + "], type_: -1, length: 63, data: [" + data + "] }");

    LibShItemRaw two[2] = {r, filled(0)};
    const std::string table = render_table(two);
    EXPECT_EQ(table, "[" + text + ", " + fmt::format("{}", two[1]) + "]");
    EXPECT_EQ(render_table({}), "[]");
}

}  // namespace
}  // namespace ulvlibsh
