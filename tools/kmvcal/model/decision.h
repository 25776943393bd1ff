// The decision rule that turns a measured error and its expanded uncertainty into a verdict
// against a tolerance, after ILAC G8: the guarded rule names a result whose uncertainty reaches
// across the limit as conditional; the simple rule compares the value alone.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kmvcal {

/// How a verdict is decided.
enum class DecisionRule {
    /// PASS when the value and its U lie within the limit, FAIL when they lie wholly outside
    /// it, CONDITIONAL PASS or CONDITIONAL FAIL (as the value itself lies) otherwise.
    guarded,
    /// PASS when the value lies within the limit, FAIL otherwise; U is stated, not used.
    simple,
};

/// "guarded", "simple": the names on the command line and in result.json.
std::string_view rule_name(DecisionRule rule) noexcept;
/// The rule in one sentence, as the summary, the report and the certificate state it.
std::string_view rule_statement(DecisionRule rule) noexcept;

/// A verdict, from best to worst.
enum class Verdict { pass, conditional_pass, conditional_fail, fail };

/// "PASS", "CONDITIONAL PASS", "CONDITIONAL FAIL", "FAIL".
std::string_view verdict_text(Verdict verdict) noexcept;
/// "pass", "conditional_pass", "conditional_fail", "fail": as result.json keeps it.
std::string_view verdict_key(Verdict verdict) noexcept;
/// The verdict of verdict_key's text, or empty.
std::optional<Verdict> verdict_of_key(std::string_view key) noexcept;

/// The worse of two verdicts.
Verdict worst(Verdict a, Verdict b) noexcept;
/// The worst of `verdicts`; PASS for none.
Verdict worst(std::span<const Verdict> verdicts) noexcept;

/// One quantity judged against its limit: |value| <= limit passes.
struct Decision {
    double value = 0.0;     // the measured error, signed (a nonlinearity is never negative)
    double expanded = 0.0;  // its U
    double limit = 0.0;     // the largest |value| that passes
    Verdict verdict = Verdict::pass;
    /// The test uncertainty ratio, limit / U; empty when U is 0.
    std::optional<double> tur{};
    /// (limit - |value|) / limit x 100: how far inside the limit the value lies, in % of the
    /// tolerance (negative outside); 0 for a limit of 0 with a value of 0, -100 for a limit of
    /// 0 with any other value.
    double margin_percent = 0.0;
};

/// Judges `value` with expanded uncertainty `expanded` against +-`limit` by `rule`. A value on
/// the limit passes (|value| <= limit); under the guarded rule, |value| + U <= limit is PASS,
/// |value| - U > limit is FAIL, and between them the verdict is conditional, on the side the
/// value lies.
Decision decide(double value, double expanded, double limit, DecisionRule rule);

}  // namespace kmvcal
