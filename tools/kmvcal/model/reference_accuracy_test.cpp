/*
 * Tests the choice of range and the bound at a reading, the checks on an accuracy, and the step
 * read from typed text. Most cases start from the sheet built by three_ranges and change one
 * thing, so a failure points at that change. Each table runs in a loop, with SCOPED_TRACE naming
 * the case that failed.
 */
#include "tools/kmvcal/model/reference_accuracy.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kmvcal {
namespace {

// A bench meter's data sheet on three ranges, given out of order.
ReferenceAccuracy three_ranges() {
    // The order is 10 V, 1 V, 100 V, so a search that took the first range that fits would choose
    // wrongly at 0.5 V. Tests below address the ranges by index: ranges[1] is the 1 V range.
    ReferenceAccuracy a;
    a.ranges = {
        {.range_volts = 10.0,
         .percent_of_reading = 0.0035,
         .percent_of_range = 0.0005,
         .volts = 0.0,
         .resolution_volts = 1e-5},
        {.range_volts = 1.0, .percent_of_reading = 0.004, .percent_of_range = 0.0007, .volts = 0.0},
        {.range_volts = 100.0,
         .percent_of_reading = 0.0045,
         .percent_of_range = 0.0006,
         .volts = 1e-4},
    };
    return a;
}

TEST(AccuracyAtTest, TakesTheSmallestRangeThatHoldsTheReading) {
    struct Case {
        double volts;
        double range;
        double proportional, constant;
    };
    const Case cases[] = {
        // 0.0035 % of 5 V = 175 uV, 0.0005 % of 10 V = 50 uV.
        {5.0, 10.0, 1.75e-4, 5e-5},
        {-5.0, 10.0, 1.75e-4, 5e-5},
        // 0.004 % of 0.5 V = 20 uV, 0.0007 % of 1 V = 7 uV.
        {-0.5, 1.0, 2e-5, 7e-6},
        {1.0, 1.0, 4e-5, 7e-6},  // full scale is on the range
        {0.0, 1.0, 0.0, 7e-6},
        // 0.0045 % of 10.5 V = 472.5 uV, 0.0006 % of 100 V + 100 uV = 700 uV.
        {10.5, 100.0, 4.725e-4, 7e-4},
    };
    // The range found points into the accuracy: it is kept for the test.
    const ReferenceAccuracy meter = three_ranges();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volts);
        const auto at = accuracy_at(meter, c.volts);
        ASSERT_TRUE(at.has_value()) << at.error().text();
        ASSERT_NE(at->range, nullptr);
        // Exact comparison is sound because range_volts is read back from the sheet and not
        // computed.
        EXPECT_EQ(at->range->range_volts, c.range);
        // The expected terms are 7e-6 V or more where they are not 0, so 1e-12 leaves room for
        // rounding only.
        EXPECT_NEAR(at->proportional_volts, c.proportional, 1e-12);
        EXPECT_NEAR(at->constant_volts, c.constant, 1e-12);
        EXPECT_NEAR(at->bound_volts, c.proportional + c.constant, 1e-12);
        EXPECT_DOUBLE_EQ(at->divisor, std::numbers::sqrt3);
    }
}

TEST(AccuracyAtTest, DividesACertificateByItsKAndRefusesAReadingBeyondTheRanges) {
    ReferenceAccuracy certificate = three_ranges();
    certificate.form = ReferenceAccuracy::Form::certificate;
    certificate.k = 2.1;
    const auto at = accuracy_at(certificate, 5.0);
    ASSERT_TRUE(at.has_value());
    // The divisor is k as stated, neither sqrt(3) nor the default of 2.
    EXPECT_EQ(at->divisor, 2.1);

    // The message keeps the sign of the reading, although the range is looked up by its magnitude.
    // It also names the largest range, 100 V.
    const auto beyond = accuracy_at(three_ranges(), -150.0);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_NE(beyond.error().text().find("-150 V"), std::string::npos) << beyond.error().text();
    EXPECT_NE(beyond.error().text().find("100 V"), std::string::npos) << beyond.error().text();
    // An accuracy without any range fails by itself, before there is a largest range to name.
    EXPECT_FALSE(accuracy_at(ReferenceAccuracy{}, 1.0).has_value());

    // A meter reads past its range's full scale when it says so: 10.0021 V on its 10 V range of
    // 12 V at most, its % of range still of 10 V.
    ReferenceAccuracy overrange = three_ranges();
    for (AccuracyRange& r : overrange.ranges) {
        // The limits become 12 V, 1.2 V and 120 V, while range_volts stays the nominal full scale.
        r.max_volts = r.range_volts * 1.2;
    }
    const auto past = accuracy_at(overrange, 10.0021);
    ASSERT_TRUE(past.has_value()) << past.error().text();
    EXPECT_EQ(past->range->range_volts, 10.0);
    // 100.5 V is past the 100 V range when no maximum is stated, but within 120 V when one is. The
    // first call gets a temporary, so only has_value may be read from its result: the range
    // pointer would dangle.
    EXPECT_FALSE(accuracy_at(three_ranges(), 100.5).has_value());
    EXPECT_TRUE(accuracy_at(overrange, 100.5).has_value());
}

TEST(CheckAccuracyTest, RefusesWhatNoMeterStates) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing; nan can be used
        // inside them because it is constexpr.
        void (*change)(ReferenceAccuracy&);
        const char* names;  // in the error; empty: accepted
    };
    // The second range, index 1, must be reported as "range 2", since the messages count from 1.
    const Case cases[] = {
        {"as given", [](ReferenceAccuracy&) {}, ""},
        {"no range", [](ReferenceAccuracy& a) { a.ranges.clear(); }, "no range"},
        {"a range of 0", [](ReferenceAccuracy& a) { a.ranges[1].range_volts = 0.0; }, "range 2"},
        {"a negative % of reading",
         [](ReferenceAccuracy& a) { a.ranges[0].percent_of_reading = -0.01; }, "% of reading"},
        {"a % of range not a number",
         [](ReferenceAccuracy& a) { a.ranges[2].percent_of_range = nan; }, "% of range"},
        {"infinite volts",
         [](ReferenceAccuracy& a) { a.ranges[2].volts = std::numeric_limits<double>::infinity(); },
         "volts"},
        {"a k of 0", [](ReferenceAccuracy& a) { a.k = 0.0; }, "k"},
        {"a resolution of 0", [](ReferenceAccuracy& a) { a.ranges[0].resolution_volts = 0.0; },
         "resolution"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one change cannot leak into the next.
        ReferenceAccuracy a = three_ranges();
        c.change(a);
        const auto checked = check_accuracy(a);
        // The accepted case needs its own branch, because an empty fragment would be found in any
        // error text.
        if (std::string(c.names).empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().text();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_NE(checked.error().text().find(c.names), std::string::npos)
                << checked.error().text();
        }
    }
}

TEST(TypedResolutionTest, IsTheStepOfTheLastDigit) {
    struct Case {
        const char* text = "";
        std::optional<double> step;
    };
    // The first three rows are numbers: the sign and surrounding blanks do not matter, and an
    // exponent shifts the step, so "1.5e+2" has 10^(2 - 1) = 10. The rest must give an empty
    // result, among them "nan" and "inf", a decimal comma and a number followed by its unit.
    const Case cases[] = {
        {"1.2345", 1e-4}, {"-0.50", 0.01},  {"+3.3", 0.1},     {"2", 1.0},
        {"2.", 1.0},      {".5", 0.1},      {"1.50e-3", 1e-5}, {"1E-3", 1e-3},
        {"1e2", 100.0},   {"1.5e+2", 10.0}, {" 4.999 ", 1e-3}, {"\t-10.0000\n", 1e-4},
        {"abc", {}},      {"", {}},         {"   ", {}},       {"1.2.3", {}},
        {"nan", {}},      {"inf", {}},      {"-", {}},         {".", {}},
        {"1e", {}},       {"1,5", {}},      {"0x10", {}},      {"5 V", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<double> step = typed_resolution(c.text);
        // Stops the test on a mismatch, so that the step below is dereferenced only when both
        // sides have one.
        ASSERT_EQ(step.has_value(), c.step.has_value());
        if (c.step) {
            EXPECT_DOUBLE_EQ(*step, *c.step);
        }
    }
}

}  // namespace
}  // namespace kmvcal
