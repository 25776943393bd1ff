// Test support: looking into the text that a program or a test wrote.
#pragma once

#include <cstddef>
#include <string_view>

namespace qtest {

/// How often `needle` (not empty) occurs in `text`, without overlaps.
std::size_t count_of(std::string_view text, std::string_view needle);

}  // namespace qtest
