#include "ulvlibsh/json/variable_json.h"

#include <string>

#include <gtest/gtest.h>

#include "ulvlibsh/table.h"
#include "ulvlibsh/testing/table_fixture.h"
#include "ulvlibsh/value.h"

namespace ulvlibsh::json {
namespace {

TEST(JsonStringTest, EscapesWhatJsonRequiresAndReplacesBytesThatAreNotUtf8) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"KMVSH_AI_00", R"("KMVSH_AI_00")"},
        {"", R"("")"},
        {R"(say "hi"\)", R"("say \"hi\"\\")"},
        {"tab\there\n", R"("tab\there\n")"},
        {"\x1b", R"("\u001b")"},
        {"Zo\xC3\xAB", "\"Zo\xC3\xAB\""},
        {"\xFF!", "\"\xEF\xBF\xBD!\""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(json_string(text), expected) << text;
    }
}

// Numbers are JSON numbers while they are finite; a record whose type letter the table does not
// know, as a driver of other definitions heads one, is the hex of its bytes.
TEST(VariableJsonTest, NumbersWhileFiniteAndUnknownLettersAsHex) {
    const testing::TempTable table("D=D\nNan=D\nW=W\n", "");
    const LibShTable attached = LibShTable::attach(table.settings());
    const LibShItem& d = *attached.find("KMVSH_D");
    const LibShItem& nan = *attached.find("KMVSH_Nan");
    const LibShItem& w = *attached.find("KMVSH_W");
    write_value(d, *parse_value(*value_type('D'), "-2.5e-7"));
    write_value(nan, *parse_value(*value_type('D'), "nan"));
    w.write_short(-3);
    EXPECT_EQ(value_json(d, false), "-2.5e-07");
    EXPECT_EQ(value_json(nan, false), R"("nan")");
    EXPECT_EQ(value_json(w, false), "-3");
    EXPECT_EQ(value_json(w, true), R"("fdff")");
    EXPECT_EQ(variable_json(w, false),
              R"({"index":2,"name":"KMVSH_W","type":"W","size":2,"value":-3})");

    // Another driver's letter for the same record: its length's bytes as hex.
    w.raw().type_ = 'q';
    EXPECT_EQ(variable_json(w, false),
              R"({"index":2,"name":"KMVSH_W","type":"q","size":2,"value":"fdff"})");
}

}  // namespace
}  // namespace ulvlibsh::json
