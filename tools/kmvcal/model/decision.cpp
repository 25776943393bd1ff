/*
 * Judges a signed error against a symmetric limit and gives verdicts their printed and stored
 * names. decide works on the error's magnitude, derives the ratio and the margin, then picks the
 * verdict by the chosen rule. The names sit in one table, read by position in one direction and
 * searched by key in the other. Both that table and worst rest on the order of the Verdict
 * enumerators.
 */
#include "tools/kmvcal/model/decision.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace kmvcal {
namespace {

struct VerdictName {
    Verdict verdict;
    std::string_view text;
    std::string_view key;
};

// Rows stand in enumerator order because name_of indexes by the enumerator's value; a Verdict
// inserted or moved needs the same change here, or texts and keys shift to the wrong verdict.
constexpr std::array<VerdictName, 4> VERDICTS{{
    {Verdict::pass, "PASS", "pass"},
    {Verdict::conditional_pass, "CONDITIONAL PASS", "conditional_pass"},
    {Verdict::conditional_fail, "CONDITIONAL FAIL", "conditional_fail"},
    {Verdict::fail, "FAIL", "fail"},
}};

const VerdictName& name_of(Verdict verdict) noexcept {
    return VERDICTS[static_cast<std::size_t>(std::to_underlying(verdict))];
}

}  // namespace

std::string_view rule_name(DecisionRule rule) noexcept {
    return rule == DecisionRule::guarded ? "guarded" : "simple";
}

std::string_view rule_statement(DecisionRule rule) noexcept {
    if (rule == DecisionRule::guarded) {
        return "guarded (ILAC G8): PASS when the error and its expanded uncertainty U (k for "
               "95.45 %) lie within the tolerance, FAIL when they lie wholly outside it, "
               "otherwise CONDITIONAL PASS or CONDITIONAL FAIL as the error itself lies";
    }
    return "simple acceptance (ILAC G8 \u00A74.2.1, shared risk): PASS when the error lies "
           "within the tolerance, FAIL otherwise; U is stated, not used";
}

std::string_view verdict_text(Verdict verdict) noexcept {
    return name_of(verdict).text;
}

std::string_view verdict_key(Verdict verdict) noexcept {
    return name_of(verdict).key;
}

std::optional<Verdict> verdict_of_key(std::string_view key) noexcept {
    for (const VerdictName& v : VERDICTS) {
        if (v.key == key) {
            return v.verdict;
        }
    }
    return std::nullopt;
}

Verdict worst(Verdict a, Verdict b) noexcept {
    // Scoped enumerators compare by underlying value, so the later one counts as worse.
    return std::max(a, b);
}

Verdict worst(std::span<const Verdict> verdicts) noexcept {
    Verdict result = Verdict::pass;
    for (const Verdict v : verdicts) {
        result = worst(result, v);
    }
    return result;
}

Decision decide(double value, double expanded, double limit, DecisionRule rule) {
    Decision d{.value = value, .expanded = expanded, .limit = limit};
    const double size = std::abs(value);
    if (expanded > 0.0) {
        d.tur = limit / expanded;
    }
    if (limit > 0.0) {
        d.margin_percent = (limit - size) / limit * 100.0;
    } else {
        // Dividing by a limit of 0 would give NaN or infinity, so fixed margins are used instead.
        d.margin_percent = size == 0.0 ? 0.0 : -100.0;
    }
    const bool inside = size <= limit;
    if (rule == DecisionRule::simple) {
        d.verdict = inside ? Verdict::pass : Verdict::fail;
    } else if (size + expanded <= limit) {
        d.verdict = Verdict::pass;
    } else if (size - expanded > limit) {
        // The comparison is strict: against a limit of 10, 11 - 1 = 10 stays conditional and 12 -
        // 1 = 11 fails. With U at 0 this test and the one before it cover both sides of the limit,
        // leaving nothing conditional.
        d.verdict = Verdict::fail;
    } else {
        d.verdict = inside ? Verdict::conditional_pass : Verdict::conditional_fail;
    }
    return d;
}

}  // namespace kmvcal
