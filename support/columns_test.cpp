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

}  // namespace
}  // namespace support
