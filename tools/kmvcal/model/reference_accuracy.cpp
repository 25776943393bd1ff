/*
 * Finds how accurate a reference instrument is at one reading, checks such a description for
 * usable values, and derives the resolution of a number from the way it was typed. accuracy_at
 * does not call check_accuracy, so an accuracy from outside has to pass that check first. Both
 * report failure as an error with a readable text, while typed_resolution returns an empty
 * optional. Nothing is kept between calls, but a successful accuracy_at hands out a pointer into
 * the accuracy it was given.
 */
#include "tools/kmvcal/model/reference_accuracy.h"

#include <cctype>
#include <cmath>
#include <numbers>
#include <string_view>

#include <fmt/format.h>

namespace kmvcal {
namespace {

/// The digits at the front of `text`, removed from it.
std::string_view take_digits(std::string_view& text) {
    std::size_t n = 0;
    // isdigit is undefined for negative values other than EOF, hence the cast. Without a leading
    // digit the result is empty and `text` stays as it was.
    while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n])) != 0) {
        ++n;
    }
    const std::string_view digits = text.substr(0, n);
    text.remove_prefix(n);
    return digits;
}

/// 10^exponent as the nearest double: a power of ten up to 10^22 is exact, and a division by
/// one rounds once.
double power_of_ten(int exponent) {
    const double magnitude = std::pow(10.0, std::abs(exponent));
    return exponent < 0 ? 1.0 / magnitude : magnitude;
}

// Zero passes, since a data sheet may leave a term out; NaN is caught by isfinite. The index
// counts from 0 and is shown from 1.
quimbrel::Result<> check_term(std::size_t index, const char* term, double value) {
    if (!std::isfinite(value) || value < 0.0) {
        return std::unexpected(quimbrel::Error(
            fmt::format("reference range {}: {} is {}: it must be finite and not negative",
                        index + 1, term, value)));
    }
    return {};
}

}  // namespace

double range_limit(const AccuracyRange& range) noexcept {
    return range.max_volts.value_or(range.range_volts);
}

// The result's `range` points into accuracy.ranges, so the accuracy must outlive it and its vector
// must not be changed meanwhile.
quimbrel::Result<AccuracyAt> accuracy_at(const ReferenceAccuracy& accuracy, double volts) {
    const double size = std::abs(volts);
    const AccuracyRange* best = nullptr;
    const AccuracyRange* largest = nullptr;
    // One pass finds both the range to use and, for the error text, the largest, so the ranges may
    // come in any order. Size is judged by range_volts, but whether a reading fits by range_limit,
    // the limit itself included. Of two equal ranges the first one wins.
    for (const AccuracyRange& r : accuracy.ranges) {
        if (largest == nullptr || r.range_volts > largest->range_volts) {
            largest = &r;
        }
        if (size <= range_limit(r) && (best == nullptr || r.range_volts < best->range_volts)) {
            best = &r;
        }
    }
    // A NaN reading ends here too, because it compares false with every limit.
    if (best == nullptr) {
        if (largest == nullptr) {
            return std::unexpected(quimbrel::Error(fmt::format(
                "the reference reading {} V has no accuracy: the reference has no range", volts)));
        }
        return std::unexpected(quimbrel::Error(
            fmt::format("the reference reading {} V lies outside the reference's ranges (the "
                        "largest is {} V)",
                        volts, range_limit(*largest))));
    }
    // The reading's magnitude is used, so both signs get the same bound. At 2 V on a 10 V range,
    // 0.01 % of reading is 200 uV and 0.002 % of range is another 200 uV, a bound of 400 uV. The
    // bound is not yet divided by the divisor.
    AccuracyAt at;
    at.proportional_volts = best->percent_of_reading / 100.0 * size;
    at.constant_volts = best->percent_of_range / 100.0 * best->range_volts + best->volts;
    at.bound_volts = at.proportional_volts + at.constant_volts;
    at.divisor =
        accuracy.form == ReferenceAccuracy::Form::datasheet ? std::numbers::sqrt3 : accuracy.k;
    at.range = best;
    return at;
}

// Stops at the first fault found, so an error names one problem even if there are several.
quimbrel::Result<> check_accuracy(const ReferenceAccuracy& accuracy) {
    if (accuracy.ranges.empty()) {
        return std::unexpected(quimbrel::Error("the reference accuracy has no range"));
    }
    // k is checked for a data sheet as well, although accuracy_at uses it only for a certificate;
    // the default of 2 passes.
    if (!std::isfinite(accuracy.k) || !(accuracy.k > 0.0)) {
        return std::unexpected(quimbrel::Error(fmt::format(
            "the reference's coverage factor k is {}: it must be above 0", accuracy.k)));
    }
    for (std::size_t i = 0; i < accuracy.ranges.size(); ++i) {
        const AccuracyRange& r = accuracy.ranges[i];
        if (!std::isfinite(r.range_volts) || !(r.range_volts > 0.0)) {
            return std::unexpected(quimbrel::Error(
                fmt::format("reference range {}: the range is {} V: it must be above 0", i + 1,
                            r.range_volts)));
        }
        // The literals decay to const char*, so the three pairs share one type, which the braced
        // list needs.
        for (const auto& [term, value] :
             {std::pair{"% of reading", r.percent_of_reading},
              std::pair{"% of range", r.percent_of_range}, std::pair{"volts", r.volts}}) {
            if (auto checked = check_term(i, term, value); !checked) {
                return checked;
            }
        }
        if (r.resolution_volts &&
            (!std::isfinite(*r.resolution_volts) || !(*r.resolution_volts > 0.0))) {
            return std::unexpected(quimbrel::Error(
                fmt::format("reference range {}: the resolution is {} V: it must be above 0", i + 1,
                            *r.resolution_volts)));
        }
    }
    return {};
}

// Works on the text alone and never computes the number, because trailing zeros count: "1.50" has
// a step of 0.01 and "1.5" one of 0.1.
std::optional<double> typed_resolution(const std::string& text) {
    std::string_view s = text;
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        s.remove_prefix(1);
    }
    const std::string_view whole = take_digits(s);
    std::string_view fraction;
    if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        fraction = take_digits(s);
    }
    // Digits on one side of the point are enough, as in "2." or ".5", but a lone "." or sign is no
    // number.
    if (whole.empty() && fraction.empty()) {
        return std::nullopt;
    }
    int exponent = 0;
    if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
        s.remove_prefix(1);
        bool negative = false;
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
            negative = s.front() == '-';
            s.remove_prefix(1);
        }
        const std::string_view digits = take_digits(s);
        // Three digits at most keep the sum below within an int; an "e" without digits is refused.
        if (digits.empty() || digits.size() > 3) {
            return std::nullopt;
        }
        for (const char c : digits) {
            exponent = exponent * 10 + (c - '0');
        }
        exponent = negative ? -exponent : exponent;
    }
    // Anything left over makes the text no plain number: "0x10" stops at the "x", "1.2.3" at its
    // second point.
    if (!s.empty()) {
        return std::nullopt;
    }
    // Each fraction digit moves the step down one decade: "1.50e-3" has two, so -3 - 2 = -5.
    return power_of_ten(exponent - static_cast<int>(fraction.size()));
}

}  // namespace kmvcal
