#include "tools/ulvsh/names.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/utf8.h"

namespace ulvsh {
namespace {

/// One character of `text` at `pos`, advancing `pos` past it: a whole UTF-8 sequence, or a
/// single byte where `text` is not valid UTF-8.
char32_t next_char(std::string_view text, std::size_t& pos) noexcept {
    if (const auto c = base::utf8::decode(text, pos)) {
        return *c;
    }
    return static_cast<unsigned char>(text[pos++]);
}

/// What a bracket expression at the start of its text says about one character.
struct SetMatch {
    std::size_t size;  // bytes of the expression, brackets included
    bool matches;
};

/// Reads the bracket expression at `pattern[at]` (a '[') and tests `c` against it; nothing when
/// the expression has no closing ']', which makes the '[' an ordinary character. A ']' right
/// after the '[' or "[!" is a member, as is any character after a backslash.
std::optional<SetMatch> match_set(std::string_view pattern, std::size_t at, char32_t c) noexcept {
    std::size_t pos = at + 1;
    const bool negated = pos < pattern.size() && pattern[pos] == '!';
    if (negated) {
        ++pos;
    }
    bool found = false;
    bool first = true;
    while (pos < pattern.size()) {
        if (pattern[pos] == ']' && !first) {
            return SetMatch{pos + 1 - at, found != negated};
        }
        first = false;
        if (pattern[pos] == '\\' && pos + 1 < pattern.size()) {
            ++pos;
        }
        const char32_t low = next_char(pattern, pos);
        char32_t high = low;
        if (pos + 1 < pattern.size() && pattern[pos] == '-' && pattern[pos + 1] != ']') {
            ++pos;
            if (pattern[pos] == '\\' && pos + 1 < pattern.size()) {
                ++pos;
            }
            high = next_char(pattern, pos);
        }
        found = found || (low <= c && c <= high);
    }
    return std::nullopt;
}

/// Matches the one pattern element at `pattern[p]` (not a '*') against the name at `name[n]`;
/// on success advances both past what matched, otherwise leaves them.
bool match_one(std::string_view pattern, std::size_t& p, std::string_view name,
               std::size_t& n) noexcept {
    if (n >= name.size()) {
        return false;
    }
    std::size_t literal = p;  // the byte to compare when the element is an ordinary character
    switch (pattern[p]) {
        case '?':
            ++p;
            next_char(name, n);
            return true;
        case '[': {
            std::size_t after = n;
            const char32_t c = next_char(name, after);
            if (const auto set = match_set(pattern, p, c)) {
                if (!set->matches) {
                    return false;
                }
                p += set->size;
                n = after;
                return true;
            }
            break;  // no closing ']': the '[' itself
        }
        case '\\':
            if (p + 1 < pattern.size()) {
                literal = p + 1;  // the escaped byte; a backslash at the end is itself
            }
            break;
        default:
            break;
    }
    if (pattern[literal] != name[n]) {
        return false;
    }
    p = literal + 1;
    ++n;
    return true;
}

unsigned char folded(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

/// The optimal string alignment distance of `a` and `b` (insertions, deletions, substitutions
/// and swaps of neighbours, on bytes, ASCII case folded), or nothing when it exceeds `limit`.
/// The three rows are the caller's, reused from candidate to candidate.
std::optional<std::size_t> distance(std::string_view a, std::string_view b, std::size_t limit,
                                    std::vector<std::size_t>& before,
                                    std::vector<std::size_t>& previous,
                                    std::vector<std::size_t>& row) {
    const std::size_t longer = std::max(a.size(), b.size());
    if (longer - std::min(a.size(), b.size()) > limit) {
        return std::nullopt;
    }
    before.assign(b.size() + 1, 0);
    previous.resize(b.size() + 1);
    row.resize(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        std::size_t least = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = folded(a[i - 1]) == folded(b[j - 1]);
            std::size_t d =
                std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (same ? 0u : 1u)});
            if (i > 1 && j > 1 && folded(a[i - 1]) == folded(b[j - 2]) &&
                folded(a[i - 2]) == folded(b[j - 1])) {
                d = std::min(d, before[j - 2] + 1);
            }
            row[j] = d;
            least = std::min(least, d);
        }
        if (least > limit) {
            return std::nullopt;  // every later row is at least as far
        }
        std::swap(before, previous);
        std::swap(previous, row);
    }
    if (previous[b.size()] > limit) {
        return std::nullopt;
    }
    return previous[b.size()];
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) noexcept {
    // Backtracking to the last '*' alone: each later '*' can take whatever an earlier one would
    // have taken, so the match takes at most pattern by name steps, never exponentially many.
    std::size_t p = 0;
    std::size_t n = 0;
    std::optional<std::size_t> star_p;  // the pattern after the last '*' met
    std::size_t star_n = 0;             // where in the name that '*' stops now
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star_p = ++p;
            star_n = n;
            continue;
        }
        if (p < pattern.size() && match_one(pattern, p, name, n)) {
            continue;
        }
        if (!star_p) {
            return false;
        }
        p = *star_p;
        next_char(name, star_n);  // the '*' takes one more character
        n = star_n;
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::vector<std::string> closest_names(std::string_view name,
                                       const std::vector<std::string_view>& candidates,
                                       std::size_t count) {
    const std::size_t limit = std::max<std::size_t>(2, name.size() / 3);
    struct Near {
        std::size_t distance;
        std::size_t index;
    };
    std::vector<Near> near;
    std::vector<std::size_t> before;
    std::vector<std::size_t> previous;
    std::vector<std::size_t> row;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (const auto d = distance(name, candidates[k], limit, before, previous, row)) {
            near.push_back({*d, k});
        }
    }
    std::stable_sort(near.begin(), near.end(),
                     [](const Near& x, const Near& y) { return x.distance < y.distance; });
    std::vector<std::string> out;
    for (const Near& n : near) {
        if (out.size() >= count) {
            break;
        }
        const std::string_view candidate = candidates[n.index];
        if (std::find(out.begin(), out.end(), candidate) == out.end()) {
            out.emplace_back(candidate);  // a name that several records carry is offered once
        }
    }
    return out;
}

}  // namespace ulvsh
