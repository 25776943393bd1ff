/*
 * Checks the two steps of reading definitions apart: which lines parse_definitions accepts and
 * where it stops, then how split_entry turns a hand-made entry into a header or an error. The
 * hand-made entries need no parser, so their prefix, line number and file name are chosen freely
 * and can be expected in the messages. Since entries and headers only view their text, the strings
 * they point into are kept alive until the checks are done.
 */
#include "ulvlibsh/definitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ulvlibsh {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Joins prefix and line of each entry into an owned string, in file order, so that one comparison
// covers content, order and count.
std::vector<std::string> texts(const DefinitionParse& parse) {
    std::vector<std::string> out;
    for (const auto& e : parse.entries) {
        out.push_back(e.text());
    }
    return out;
}

TEST(ParseDefinitionsTest, LineRules) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"CR LF line ends", "AI_00=W\r\nAI_01=W\r\n", {"KMVSH_AI_00=W", "KMVSH_AI_01=W"}},
        {"last line without LF", "A=W\nB=O", {"KMVSH_A=W", "KMVSH_B=O"}},
        {"CR kept on a last line without LF", "A=W\r", {"KMVSH_A=W\r"}},
        {"only one CR dropped", "A=W\r\r\n", {"KMVSH_A=W\r"}},
        {"comments and sections skipped, even with '='", "/A=W\n;B=W\n[C=W]\n// x=y\n", {}},
        {"no '=' skipped", "just text\nAI_00 W\n", {}},
        {"empty lines skipped", "\n\r\n\nA=W\n", {"KMVSH_A=W"}},
        {"leading blank and '#' are ordinary",
         " AI_01=W\n#X=B\n",
         {"KMVSH_ AI_01=W", "KMVSH_#X=B"}},
        {"rest of the line kept in the entry",
         "X=Wide\nA=B=C\n=W\n",
         {"KMVSH_X=Wide", "KMVSH_A=B=C", "KMVSH_=W"}},
        {"no type letter is still an entry", "A=\n", {"KMVSH_A="}},
        {"duplicates are not merged", "A=W\nA=W\n", {"KMVSH_A=W", "KMVSH_A=W"}},
        {"empty file", "", {}},
        {"non-ASCII text", "Temp\xC2\xB0=W\n", {"KMVSH_Temp\xC2\xB0=W"}},
    };
    for (const auto& c : cases) {
        const DefinitionParse parse = parse_definitions(c.bytes, "KMVSH", "kmvsh.mem");
        // Skipping a line is not a fault, so error stays empty in every case, the empty file
        // included.
        EXPECT_FALSE(parse.error.has_value()) << c.what;
        EXPECT_THAT(texts(parse), ElementsAreArray(c.entries)) << c.what;
    }
}

TEST(ParseDefinitionsTest, EntriesKnowTheirLineAndText) {
    const DefinitionParse parse = parse_definitions("; head\n\nAI_00=W\r\nAO_00=W", "MEMSH", "m");
    // ASSERT rather than EXPECT, because the indexing below needs both entries.
    ASSERT_EQ(parse.entries.size(), 2u);
    EXPECT_EQ(parse.entries[0].line_number, 3u);
    EXPECT_EQ(parse.entries[0].line, "AI_00=W");
    EXPECT_EQ(parse.entries[1].line_number, 4u);
    EXPECT_EQ(parse.entries[1].text(), "MEMSH_AO_00=W");
}

TEST(ParseDefinitionsTest, InvalidUtf8StopsAtTheLineEvenWhenItWouldBeSkipped) {
    // The bad line is in turn a comment, a line without '=' and a would-be entry; the bytes are
    // one that UTF-8 never uses, an overlong '/' and an encoded surrogate.
    for (const std::string bytes : {"A=W\n; comment \xFF\nB=W\n", "A=W\nno equals \xC0\xAF\nB=W\n",
                                    "A=W\nB\xED\xA0\x80=W\n"}) {
        const DefinitionParse parse = parse_definitions(bytes, "KMVSH", "/ulvane/kmvsh.mem");
        ASSERT_TRUE(parse.error.has_value());
        EXPECT_EQ(parse.error->line, 2u);
        EXPECT_EQ(parse.error->message(), "/ulvane/kmvsh.mem:2: the line is not valid UTF-8");
        // The entries before the fault are kept, so that they can be traced.
        EXPECT_THAT(texts(parse), ElementsAreArray({"KMVSH_A=W"}));
    }
}

TEST(SplitEntryTest, HeaderOfEveryTypeLetter) {
    struct Case {
        char letter;
        std::int8_t type_;
        std::int32_t length;
    };
    // type_ is the letter's ASCII code, as '$' is 36; the lengths repeat the type_length table by
    // hand, so a change there must be made here too.
    const Case cases[] = {{'$', 36, 63}, {'B', 66, 1}, {'D', 68, 8}, {'H', 72, 1},
                          {'L', 76, 4},  {'M', 77, 2}, {'O', 79, 1}, {'W', 87, 2}};
    for (const auto& c : cases) {
        // Text after the letter must not change the header. The string has a name because entry
        // and header view it.
        const std::string line = std::string("X=") + c.letter + "ignored";
        const DefinitionEntry entry{"KMVSH", line, 1};
        const auto header = split_entry(entry, "f");
        ASSERT_TRUE(header.has_value()) << c.letter;
        EXPECT_EQ(header->name(), "KMVSH_X");
        EXPECT_EQ(header->type_, c.type_);
        EXPECT_EQ(header->length, c.length);
    }
}

TEST(SplitEntryTest, NameIsTextBeforeTheFirstEquals) {
    const DefinitionEntry entry{"KMVSH", "A=B=C", 1};
    const auto header = split_entry(entry, "f");
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->name(), "KMVSH_A");
    // The letter is the B after the first '=', the second '=' being plain text after it.
    EXPECT_EQ(header->type_, 'B');
    // An empty key is accepted and leaves a name of just the prefix and '_'.
    const DefinitionEntry bare{"KMVSH", "=W", 1};
    EXPECT_EQ(split_entry(bare, "f")->name(), "KMVSH_");
}

TEST(SplitEntryTest, DefinitionErrorsNameFileLineAndFault) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"A=", "kmvsh.mem:7: no type letter after '=' in \"A=\""},
        {"A=w", "kmvsh.mem:7: type letter 'w' of KMVSH_A is not one of $ B D H L M O W"},
        {"A= W", "kmvsh.mem:7: type letter ' ' of KMVSH_A is not one of $ B D H L M O W"},
        {"A==", "kmvsh.mem:7: type letter '=' of KMVSH_A is not one of $ B D H L M O W"},
        {"A=1", "kmvsh.mem:7: type letter '1' of KMVSH_A is not one of $ B D H L M O W"},
        {"A=\r", "kmvsh.mem:7: type letter 'U+000D' of KMVSH_A is not one of $ B D H L M O W"},
        {"A=\xC3\x9C",
         "kmvsh.mem:7: type letter '\xC3\x9C' of KMVSH_A is not one of $ B D H L M O W"},
        // Text from the file never reaches a terminal with its control characters.
        {"\x1b]0;T\x07=", "kmvsh.mem:7: no type letter after '=' in \"U+001B]0;TU+0007=\""},
        {"\x1b[2J=\x1b",
         "kmvsh.mem:7: type letter 'U+001B' of KMVSH_U+001B[2J is not one of $ B D "
         "H L M O W"},
    };
    for (const auto& c : cases) {
        const auto header = split_entry(DefinitionEntry{"KMVSH", c.text, 7}, "kmvsh.mem");
        ASSERT_FALSE(header.has_value()) << c.text;
        EXPECT_EQ(header.error().message(), c.message);
    }
}

TEST(SplitEntryTest, NameOfExactly256BytesFitsOneMoreDoesNot) {
    // "KMVSH_" takes 6 bytes, so 250 of 'x' fill the 256 exactly.
    const std::string fits = std::string(NAME_LEN - 6, 'x') + "=W";
    EXPECT_TRUE(split_entry(DefinitionEntry{"KMVSH", fits, 1}, "f").has_value());
    // One more byte in the key gives 6 + 251 = 257.
    const std::string longer_line = "y" + fits;
    const auto longer = split_entry(DefinitionEntry{"KMVSH", longer_line, 2}, "f");
    ASSERT_FALSE(longer.has_value());
    EXPECT_THAT(longer.error().message(),
                HasSubstr("f:2: record name is 257 bytes long, more than 256"));
    // The name is written before the letter: of a name too long with a bad letter, the name is
    // the fault.
    const std::string both = "y" + std::string(NAME_LEN - 6, 'x') + "=w";
    EXPECT_THAT(split_entry(DefinitionEntry{"KMVSH", both, 3}, "f").error().message(),
                HasSubstr("f:3: record name is 257 bytes long"));
}

}  // namespace
}  // namespace ulvlibsh
