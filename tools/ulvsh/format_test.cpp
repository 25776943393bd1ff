/*
 * Pins the exact text of csv_field and counted, chiefly at the edges where quoting or the plural
 * sets in.
 */
#include "tools/ulvsh/format.h"

#include <gtest/gtest.h>

namespace ulvsh {
namespace {

TEST(FormatTest, CsvFieldsAreQuotedOnlyWhenCsvNeedsIt) {
    // Each character that forces quotes has a case, as has a space at either end; the empty field
    // and an inner space must stay bare.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"-12.5", "-12.5"},
        {"a,b", "\"a,b\""},
        {R"(say "hi")", R"("say ""hi""")"},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {" padded", "\" padded\""},
        {"padded ", "\"padded \""},
        {"in side", "in side"},
    };
    for (const auto& [field, expected] : cases) {
        EXPECT_EQ(csv_field(field), expected) << field;
    }
}

TEST(FormatTest, CountsTakeThePluralUnlessTheyAreOne) {
    EXPECT_EQ(counted(0, "row"), "0 rows");
    EXPECT_EQ(counted(1, "row"), "1 row");
    EXPECT_EQ(counted(2, "variable"), "2 variables");
}

}  // namespace
}  // namespace ulvsh
