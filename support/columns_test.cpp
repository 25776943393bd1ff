#include "support/columns.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(ColumnsTest, ColumnsAlignByCharactersOnATerminalAndTakeTabsOtherwise) {
    const std::vector<std::vector<std::string>> rows = {
        {"index", "name", "value"}, {"7", "Zoë", "1"}, {"12", "AB", "-300"}};
    const std::vector<Align> align = {Align::right, Align::left, Align::right};
    EXPECT_EQ(lay_out_columns(rows, align, true),
              "index  name  value\n"
              "    7  Zoë       1\n"
              "   12  AB     -300\n");
    EXPECT_EQ(lay_out_columns(rows, align, false), "index\tname\tvalue\n7\tZoë\t1\n12\tAB\t-300\n");
    // A last column aligned left is never padded.
    EXPECT_EQ(lay_out_columns({{"a", "long"}, {"bb", "x"}}, {Align::left, Align::left}, true),
              "a   long\nbb  x\n");
}

// Lines broken by hand at the widths given: the first line narrower when it follows a prefix.
TEST(ColumnsTest, WrapsWordsAtTheEndsOfListItemsAndBlanks) {
    const struct {
        std::string text;
        std::size_t first;
        std::size_t width;
        std::vector<std::string> lines;
    } cases[] = {
        {"outputs given back: KMVSH_AO_00 = 100, KMVSH_AO_01 = 110, KMVSH_AO_02 = 120, "
         "KMVSH_KMVSetOutputRelay = 0",
         72,
         70,
         {"outputs given back: KMVSH_AO_00 = 100, KMVSH_AO_01 = 110,",
          "KMVSH_AO_02 = 120, KMVSH_KMVSetOutputRelay = 0"}},
        {"the quick brown fox jumps", 10, 10, {"the quick", "brown fox", "jumps"}},
        {"abcdefghij klm", 4, 4, {"abcd", "efgh", "ij", "klm"}},
        {"short", 10, 10, {"short"}},
        {"exactly 10", 10, 10, {"exactly 10"}},
        {"", 10, 10, {""}},
        // A colon that would leave the line less than half full is no better than a blank.
        {"error: a long sentence here", 20, 20, {"error: a long", "sentence here"}},
        {"abcd efgh", 4, 4, {"abcd", "efgh"}},
        {"Zoë Zoë Zoë", 7, 7, {"Zoë Zoë", "Zoë"}},
        {"aa bb cc", 2, 5, {"aa", "bb cc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wrap_words(c.text, c.first, c.width), c.lines) << c.text;
    }
    EXPECT_EQ(text_width("Zoë"), 3U);
    EXPECT_EQ(cut_to_width("Zoë!", 3), "Zoë");
    EXPECT_EQ(cut_to_width("Zoë", 2), "Zo");
    EXPECT_EQ(cut_to_width("Zoë", 9), "Zoë");
    EXPECT_EQ(cut_to_width("Zoë", 0), "");
}

}  // namespace
}  // namespace support
