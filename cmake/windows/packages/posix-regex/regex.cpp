// regcomp, regexec and regfree over std::regex (see regex.h).
#include "regex.h"

#include <cctype>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <string_view>

namespace {

// The cast holds only for a regex_t that regcomp filled with success and regfree has not yet
// emptied.
std::regex& compiled(const regex_t* preg) {
    return *static_cast<std::regex*>(preg->compiled);
}

// The C++ grammar refuses an escaped character that is not special, such as "\]", which the GNU
// C library reads as the character itself: such escapes lose their backslash. Bracket
// expressions are copied as they are.
std::string as_cpp_pattern(const char* pattern) {
    // Characters whose escape stays an escape, so "\." remains "\." while "\]" becomes "]".
    const std::string_view special = "^.[$()|*+?{\\";
    std::string out;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p == '[') {
            // "[", an optional "^", a "]" taken literally, then up to the closing "]".
            out += *p++;
            if (*p == '^') {
                out += *p++;
            }
            // A "]" in this place is a member of the set; left to the loop below, it would end the
            // expression at once, as in "[]a]".
            if (*p == ']') {
                out += *p++;
            }
            while (*p != '\0' && *p != ']') {
                // A class such as "[:digit:]" holds a "]" of its own, so it is copied up to its
                // ":]" and does not close the outer bracket.
                if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
                    const char kind = p[1];
                    out += *p++;
                    out += *p++;
                    while (*p != '\0' && !(*p == kind && p[1] == ']')) {
                        out += *p++;
                    }
                    if (*p == '\0') {
                        break;
                    }
                    out += *p++;
                }
                out += *p++;
            }
            // An unclosed bracket leaves p on the terminating zero, and the loop's ++p would step
            // past the end of the string.
            if (*p == '\0') {
                break;
            }
            out += *p;
        } else if (*p == '\\' && p[1] != '\0') {
            ++p;
            // Letters and digits keep the backslash too, since dropping it could change the
            // meaning: "\1" would become a plain "1".
            if (special.find(*p) != std::string_view::npos ||
                std::isalnum(static_cast<unsigned char>(*p))) {
                out += '\\';
            }
            out += *p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

extern "C" int regcomp(regex_t* preg, const char* pattern, int cflags) {
    auto flags = (cflags & REG_EXTENDED) != 0 ? std::regex::extended : std::regex::basic;
    if ((cflags & REG_ICASE) != 0) {
        flags |= std::regex::icase;
    }
    if ((cflags & REG_NOSUB) != 0) {
        flags |= std::regex::nosubs;
    }
    // Exceptions become return codes here, as a C caller cannot handle them. preg is written only
    // once the pattern has compiled.
    try {
        auto re = std::make_unique<std::regex>(as_cpp_pattern(pattern), flags);
        preg->re_nsub = re->mark_count();
        // From here preg owns the regex, until regfree deletes it.
        preg->compiled = re.release();
        return 0;
    } catch (const std::regex_error&) {
        return REG_BADPAT;
    } catch (const std::bad_alloc&) {
        return REG_ESPACE;
    }
}

extern "C" int regexec(const regex_t* preg, const char* string, size_t nmatch, regmatch_t pmatch[],
                       int /*eflags*/) {
    try {
        std::cmatch match;
        if (!std::regex_search(string, match, compiled(preg))) {
            return REG_NOMATCH;
        }
        for (size_t i = 0; i < nmatch; ++i) {
            // Entries beyond the pattern's groups, and groups that took no part in the match, get
            // -1 for both offsets.
            if (i < match.size() && match[i].matched) {
                // Offsets count from the start of string, and the end is exclusive: "b+" in "abbc"
                // gives 1 and 3.
                pmatch[i].rm_so = match.position(static_cast<std::cmatch::size_type>(i));
                pmatch[i].rm_eo =
                    pmatch[i].rm_so + match.length(static_cast<std::cmatch::size_type>(i));
            } else {
                pmatch[i].rm_so = -1;
                pmatch[i].rm_eo = -1;
            }
        }
        return 0;
    } catch (const std::exception&) {
        return REG_ESPACE;
    }
}

extern "C" void regfree(regex_t* preg) {
    // The unique_ptr deletes the regex on return; with the pointer then null, a second call
    // deletes nothing.
    std::unique_ptr<std::regex> owned(static_cast<std::regex*>(preg->compiled));
    preg->compiled = nullptr;
}
