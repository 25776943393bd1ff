#include "tools/kmvcal/model/budget.h"

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kmvcal {
namespace {

// GUM Table G.2, p = 95.45 %: the coverage factor to the digits the table gives.
TEST(CoverageFactorTest, MatchesTheGumTable) {
    struct Case {
        std::optional<double> dof;
        double k = 0.0;
    };
    const Case cases[] = {
        {1.0, 13.97},
        {2.0, 4.53},
        {3.0, 3.31},
        {4.0, 2.87},
        {5.0, 2.65},
        {10.0, 2.28},
        {20.0, 2.13},
        {30.0, 2.09},
        {50.0, 2.05},
        {100.0, 2.03},
        // Infinite degrees: the normal quantile of 0.97725, 2.0000 to four decimals.
        {std::nullopt, 2.00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dof.value_or(-1.0));
        EXPECT_NEAR(coverage_factor(c.dof), c.k, 0.005);
    }
    EXPECT_NEAR(coverage_factor(std::nullopt), 2.0, 5e-5);
    // Fractional degrees are truncated (GUM G.4.1), and below one taken as one.
    EXPECT_EQ(coverage_factor(4.99), coverage_factor(4.0));
    EXPECT_EQ(coverage_factor(30.86), coverage_factor(30.0));
    EXPECT_EQ(coverage_factor(0.2), coverage_factor(1.0));
    EXPECT_EQ(coverage_factor(0.0), coverage_factor(1.0));
}

TEST(ComponentTest, DividesAndScalesItsValue) {
    // A rectangular half-width of 0.5 counts: 0.5 / sqrt(3) = 0.288675.
    const BudgetComponent r = component("resolution", 0.5, "counts", Distribution::rectangular,
                                        std::numbers::sqrt3, 1.0, std::nullopt);
    EXPECT_NEAR(r.contribution, 0.2886751, 1e-7);
    // A bound in volts turned into counts, and a negative sensitivity adding its size.
    const BudgetComponent v =
        component("meter", 1e-4, "V", Distribution::normal, 2.0, -819.1, std::nullopt);
    EXPECT_NEAR(v.contribution, 0.040955, 1e-9);
    EXPECT_EQ(v.sensitivity, -819.1);
}

BudgetComponent standard(double u, std::optional<double> dof) {
    return component("c", u, "counts", Distribution::normal, 1.0, 1.0, dof);
}

// u1 = 0.3 with 4 degrees, u2 = 0.4 with infinite: u_c = 0.5, nu_eff = 0.5^4 / (0.3^4 / 4) =
// 30.86, truncated to 30: k = 2.09 and U = 1.045.
TEST(MakeBudgetTest, CombinesWithWelchSatterthwaite) {
    const Budget b = make_budget("error", "counts", {standard(0.3, 4.0), standard(0.4, {})});
    EXPECT_NEAR(b.combined, 0.5, 1e-12);
    ASSERT_TRUE(b.dof.has_value());
    EXPECT_NEAR(*b.dof, 30.864, 0.001);
    EXPECT_NEAR(b.k, 2.09, 0.005);
    EXPECT_NEAR(b.expanded, 1.045, 0.003);
    EXPECT_EQ(b.expanded, b.k * b.combined);
    EXPECT_EQ(b.quantity, "error");
    EXPECT_EQ(b.components.size(), 2u);
}

TEST(WelchSatterthwaiteTest, CountsOnlyWhatContributes) {
    struct Case {
        const char* name;
        std::vector<BudgetComponent> components;
        std::optional<double> dof;
    };
    const Case cases[] = {
        {"one finite component keeps its degrees", {standard(0.7, 9.0)}, 9.0},
        // Two equal parts of 9 degrees: (2 u^2)^2 / (2 u^4 / 9) = 18.
        {"two equal parts add their degrees", {standard(0.7, 9.0), standard(0.7, 9.0)}, 18.0},
        {"a zero contribution adds nothing", {standard(0.7, 9.0), standard(0.0, 1.0)}, 9.0},
        {"every part infinite", {standard(0.3, {}), standard(0.4, {})}, std::nullopt},
        {"finite degrees on a zero part alone",
         {standard(0.0, 3.0), standard(0.4, {})},
         std::nullopt},
        {"nothing contributes", {standard(0.0, 3.0), standard(0.0, {})}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<double> dof = welch_satterthwaite(c.components);
        ASSERT_EQ(dof.has_value(), c.dof.has_value());
        if (c.dof) {
            EXPECT_NEAR(*dof, *c.dof, 1e-9);
        }
    }
    // Nothing to combine states no uncertainty.
    const Budget none = make_budget("x", "counts", {standard(0.0, 3.0)});
    EXPECT_EQ(none.combined, 0.0);
    EXPECT_EQ(none.expanded, 0.0);
}

TEST(DistributionTextTest, NamesEach) {
    EXPECT_EQ(distribution_text(Distribution::normal), "normal");
    EXPECT_EQ(distribution_text(Distribution::rectangular), "rectangular");
    EXPECT_EQ(distribution_text(Distribution::monte_carlo), "Monte Carlo");
}

}  // namespace
}  // namespace kmvcal
