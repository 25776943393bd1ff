/*
 * Counts matches from left to right, resuming past each one: "aa" in "aaaa" gives 2.
 */
#include "testing/text.h"

namespace qtest {

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace qtest
