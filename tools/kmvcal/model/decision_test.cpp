/*
 * Checks the verdicts, the figures stated beside them and the names they are written under. Tables
 * of cases run through decide: the first judges each row by both rules, the second compares the
 * ratio and margin with values worked out by hand. The last test walks the four verdicts through
 * their texts and keys and back, then checks the ordering behind worst and the wording of the
 * rules.
 */
#include "tools/kmvcal/model/decision.h"

#include <array>
#include <optional>

#include <gtest/gtest.h>

namespace kmvcal {
namespace {

// A limit of 10 approached from both sides and both signs; the numbers are exact in binary so
// that "at the limit" is at it.
TEST(DecideTest, JudgesAtAndAroundTheLimitByEitherRule) {
    struct Case {
        const char* name;
        double value, expanded, limit;
        // The expected verdict under each rule; these members share their names with the
        // DecisionRule enumerators, which the loop therefore writes qualified.
        Verdict guarded, simple;
    };
    using enum Verdict;
    // Rows sit on or next to the points where a verdict changes. For 7.5 with U 3, 7.5 + 3 = 10.5
    // passes the limit and 7.5 - 3 = 4.5 does not, so the guarded verdict is conditional, on the
    // passing side. Negative twins show that the sign plays no part.
    const Case cases[] = {
        {"well within", 2.0, 1.0, 10.0, pass, pass},
        {"value and U reach the limit", 7.0, 3.0, 10.0, pass, pass},
        {"value and U reach the limit, negative", -7.0, 3.0, 10.0, pass, pass},
        {"U reaches past the limit", 7.5, 3.0, 10.0, conditional_pass, pass},
        {"U reaches past the limit, negative", -7.5, 3.0, 10.0, conditional_pass, pass},
        {"on the limit with an uncertainty", 10.0, 1.0, 10.0, conditional_pass, pass},
        {"on the limit, negative", -10.0, 1.0, 10.0, conditional_pass, pass},
        {"on the limit without uncertainty", 10.0, 0.0, 10.0, pass, pass},
        {"just outside", 10.5, 1.0, 10.0, conditional_fail, fail},
        {"just outside, negative", -10.5, 1.0, 10.0, conditional_fail, fail},
        {"U reaches back to the limit: not wholly outside", 11.0, 1.0, 10.0, conditional_fail,
         fail},
        {"wholly outside", 12.0, 1.0, 10.0, fail, fail},
        {"wholly outside, negative", -12.0, 1.0, 10.0, fail, fail},
        {"outside without uncertainty", 10.5, 0.0, 10.0, fail, fail},
        {"a limit of 0 met exactly", 0.0, 0.0, 0.0, pass, pass},
        {"a limit of 0 with an uncertainty", 0.0, 0.5, 0.0, conditional_pass, pass},
        {"a limit of 0 missed", 1.0, 0.5, 0.0, fail, fail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide(c.value, c.expanded, c.limit, DecisionRule::guarded).verdict, c.guarded);
        EXPECT_EQ(decide(c.value, c.expanded, c.limit, DecisionRule::simple).verdict, c.simple);
    }
}

TEST(DecideTest, StatesTheRatioAndTheMargin) {
    struct Case {
        double value = 0.0;
        double expanded = 0.0;
        double limit = 0.0;
        std::optional<double> tur;
        double margin = 0.0;
    };
    // For 7 with U 2.5 and limit 10, the ratio is 10 / 2.5 = 4 and the margin (10 - 7) / 10 x 100
    // = 30; -12 gives -20, being outside. A limit of 0 with a positive U has a ratio of 0, which
    // is present, unlike the empty one for U 0.
    const Case cases[] = {
        {7.0, 2.5, 10.0, 4.0, 30.0},        {-7.0, 2.5, 10.0, 4.0, 30.0},
        {-12.0, 1.0, 10.0, 10.0, -20.0},    {0.0, 0.0, 10.0, std::nullopt, 100.0},
        {0.0, 0.0, 0.0, std::nullopt, 0.0}, {0.0, 0.5, 0.0, 0.0, 0.0},
        {0.25, 0.5, 0.0, 0.0, -100.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // One rule is enough here, since decide sets the ratio and margin without looking at the
        // rule.
        const Decision d = decide(c.value, c.expanded, c.limit, DecisionRule::guarded);
        EXPECT_EQ(d.value, c.value);
        EXPECT_EQ(d.expanded, c.expanded);
        EXPECT_EQ(d.limit, c.limit);
        // ASSERT, not EXPECT: the test has to stop here on a mismatch, or the dereference below
        // could read an empty optional.
        ASSERT_EQ(d.tur.has_value(), c.tur.has_value());
        if (c.tur) {
            EXPECT_DOUBLE_EQ(*d.tur, *c.tur);
        }
        EXPECT_DOUBLE_EQ(d.margin_percent, c.margin);
    }
}

TEST(VerdictTest, NamesKeysAndOrder) {
    using enum Verdict;
    // Listed from best to worst; texts and keys below follow the same order, as the loop pairs the
    // three by index.
    const std::array verdicts{pass, conditional_pass, conditional_fail, fail};
    const std::array texts{"PASS", "CONDITIONAL PASS", "CONDITIONAL FAIL", "FAIL"};
    const std::array keys{"pass", "conditional_pass", "conditional_fail", "fail"};
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        EXPECT_EQ(verdict_text(verdicts[i]), texts[i]);
        EXPECT_EQ(verdict_key(verdicts[i]), keys[i]);
        EXPECT_EQ(verdict_of_key(keys[i]), verdicts[i]);
    }
    // Lookup matches the stored key exactly, so the upper-case printed text is not accepted as
    // one.
    EXPECT_FALSE(verdict_of_key("PASS").has_value());
    EXPECT_FALSE(verdict_of_key("").has_value());
    EXPECT_EQ(worst(conditional_fail, conditional_pass), conditional_fail);
    EXPECT_EQ(worst(pass, fail), fail);
    EXPECT_EQ(worst(std::array{pass, conditional_pass, pass}), conditional_pass);
    EXPECT_EQ(worst(std::span<const Verdict>{}), pass);
    EXPECT_EQ(rule_name(DecisionRule::guarded), "guarded");
    EXPECT_EQ(rule_name(DecisionRule::simple), "simple");
    EXPECT_NE(rule_statement(DecisionRule::guarded).find("CONDITIONAL PASS"), std::string::npos);
    EXPECT_NE(rule_statement(DecisionRule::simple).find("U is stated, not used"),
              std::string::npos);
}

}  // namespace
}  // namespace kmvcal
