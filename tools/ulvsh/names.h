// Finding records by name: glob patterns for list, watch and record, and the closest names for
// an unknown one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ulvsh {

/// True when `name` matches the glob `pattern`: `*` any run of characters, `?` one character (a
/// whole UTF-8 sequence), `[abc]`, `[a-z]`, `[!abc]` one character of (or outside) a set (a `]`
/// first in the set is a member), `\x` the character x itself; everything else, a `[` without
/// its `]` too, matches itself. Case matters. Takes at most about pattern by name steps.
bool glob_match(std::string_view pattern, std::string_view name) noexcept;

/// Up to `count` of `candidates` closest to `name` by edit distance (case-insensitive in ASCII),
/// nearest first, equally near ones in the order of `candidates`; only names within a distance
/// of a third of `name`'s length in bytes (at least 2) are offered, each once. The distance
/// counts inserted, removed and replaced bytes and swapped neighbours.
std::vector<std::string> closest_names(std::string_view name,
                                       const std::vector<std::string_view>& candidates,
                                       std::size_t count = 3);

}  // namespace ulvsh
