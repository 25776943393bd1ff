// Text forms of ulvsh's output: CSV fields, counts of things, and the columns of its tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/columns.h"

namespace ulvsh {

using support::Align;
using support::lay_out_columns;

/// The field as CSV carries it: as it is, or in double quotes (inner ones doubled) when it holds
/// a comma, a double quote, a CR or an LF, or starts or ends with a space.
std::string csv_field(std::string_view field);

/// `count` and `noun`, the noun in the plural unless the count is one: "1 row", "0 rows".
std::string counted(std::uint64_t count, std::string_view noun);

}  // namespace ulvsh
