#include "tools/ulvsh/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ulvsh {
namespace {

TEST(NamesTest, GlobMatching) {
    struct Case {
        std::string pattern;
        std::string name;
        bool matches;
    };
    const Case cases[] = {
        {"", "", true},
        {"", "a", false},
        {"KMVSH_AI_00", "KMVSH_AI_00", true},
        {"kmvsh_ai_00", "KMVSH_AI_00", false},  // case matters
        {"*", "", true},
        {"*", "KMVSH_AI_00", true},
        {"KMVSH_*", "KMVSH_AI_00", true},
        {"KMVSH_*", "MEMSH_AI_00", false},
        {"*_00", "KMVSH_AI_00", true},
        {"*_00", "KMVSH_AI_001", false},
        {"*AI*", "KMVSH_AI_00", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYd", false},
        {"a*bc", "abcbc", true},  // the star takes the first "bc"
        {"*a*", "bbb", false},
        {"**x", "x", true},
        {"KMVSH_AI_0?", "KMVSH_AI_07", true},
        {"KMVSH_AI_0?", "KMVSH_AI_0", false},
        {"KMVSH_AI_0?", "KMVSH_AI_000", false},
        {"?", "\xC3\xA9", true},  // one character of two bytes
        {"??", "\xC3\xA9", false},
        {"?", "\xF0\x9F\x98\x80", true},
        {"*?", "", false},
        {"*?x", "\xC3\xA9x", true},
        {"[abc]", "b", true},
        {"[abc]", "d", false},
        {"[abc]", "", false},
        {"DI_[0-3]", "DI_2", true},
        {"DI_[0-3]", "DI_4", false},
        {"[!abc]", "d", true},
        {"[!abc]", "a", false},
        {"[!a-c]", "\xC3\xA9", true},  // one character, outside the set
        {"[\xC3\xA9]", "\xC3\xA9", true},
        {"[\xC3\xA0-\xC3\xBC]", "\xC3\xA9", true},  // a range of code points
        {"[\xC3\xA0-\xC3\xBC]", "e", false},
        {"[]a]", "]", true},  // a ']' first is a member
        {"[!]a]", "]", false},
        {"[a-]", "-", true},
        {"[-a]", "-", true},
        {"[\\]]", "]", true},
        {"*[0-9]", "AI_7", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"\\?", "?", true},
        {"\\?", "a", false},
        {"\\[a]", "[a]", true},
        {"\\\\", "\\", true},
        {"a\\", "a\\", true},  // a backslash at the end is itself
        {"[ab", "[ab", true},  // a '[' without its ']' is itself
        {"[ab", "a", false},
        {"AI[0*", "AI[07", true},
        {"x[", "x[", true},
        {"[!", "[!", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.name), c.matches)
            << testing::PrintToString(c.pattern) << " " << testing::PrintToString(c.name);
    }
}

TEST(NamesTest, GlobBacktrackingStaysPolynomial) {
    // Exponential with recursive backtracking; with the last-star rule a few million steps.
    const std::string as(3000, 'a');
    EXPECT_FALSE(glob_match("a*a*a*a*a*a*a*a*a*a*a*a*b", as));
    EXPECT_TRUE(glob_match("a*a*a*a*a*a*a*a*a*a*a*a*a", as));
    std::string stars;
    for (int k = 0; k < 500; ++k) {
        stars += "*a";
    }
    EXPECT_FALSE(glob_match(stars + "b", as));
    EXPECT_TRUE(glob_match(stars, as));
}

TEST(NamesTest, ClosestNames) {
    const std::vector<std::string_view> table = {
        "KMVSH_AO_00",    "KMVSH_AI_00",       "KMVSH_AI_01", "KMVSH_watchdog",
        "KMVSH_LastData", "KMVSH_LastContact", "KMVSH_AI_01",  // a name two records carry
    };
    struct Case {
        std::string name;
        std::vector<std::string_view> candidates;
        std::size_t count;
        std::vector<std::string> closest;
    };
    const Case cases[] = {
        // Nearest first (AO_00 is 2 away), equally near ones in the table's order, each once.
        {"KMVSH_AI_0", table, 3, {"KMVSH_AI_00", "KMVSH_AI_01", "KMVSH_AO_00"}},
        {"KMVSH_AI_0", table, 1, {"KMVSH_AI_00"}},
        {"KMVSH_AI_0", table, 0, {}},
        {"KMVSH_AI_0", table, 10, {"KMVSH_AI_00", "KMVSH_AI_01", "KMVSH_AO_00"}},
        {"kmvsh_WATCHDOG", table, 3, {"KMVSH_watchdog"}},  // case does not count
        {"KMVSH_wacthdog", table, 3, {"KMVSH_watchdog"}},  // one swap
        {"KMVSH_LastDat", table, 3, {"KMVSH_LastData"}},
        {"zzz", table, 3, {}},
        {"", {"a", "ab", "abc"}, 3, {"a", "ab"}},  // at least 2 away
        {"ab", {"abc", "xy", "a", "ba", "b"}, 3, {"abc", "a", "ba"}},
        {"ab", {"xy", "abcd", "abcde"}, 3, {"xy", "abcd"}},
        // 12 bytes: 4 edits away at most.
        {"abcdefghijkl",
         {"abcdefgVWXYZ", "abcdefghWXYZ", "abcdefghijkl"},
         3,
         {"abcdefghijkl", "abcdefghWXYZ"}},
        {"abcdefghijkl", {"abcdefghijklmnop", "abcdefghijklmnopq"}, 3, {"abcdefghijklmnop"}},
        // Bytes, not characters: e with an accent is two bytes away from e.
        {"caf\xC3\xA9", {"cafe", "caf"}, 3, {"cafe", "caf"}},
        {"\xC3\xA9t\xC3\xA9", {"ete"}, 3, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(closest_names(c.name, c.candidates, c.count), c.closest)
            << testing::PrintToString(c.name) << " " << c.count;
    }
}

}  // namespace
}  // namespace ulvsh
