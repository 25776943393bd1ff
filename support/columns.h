// Text in aligned columns, as the tools print tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace support {

/// How a column is aligned.
enum class Align : std::uint8_t { left, right };

/// Rows laid out in columns: on a terminal (`aligned`) padded to the widest cell (counted in
/// characters) with two spaces between columns; otherwise cells joined by one tab. Every row
/// ends with a line feed; a last column aligned left is never padded. A row may hold fewer cells
/// than the others.
std::string lay_out_columns(const std::vector<std::vector<std::string>>& rows,
                            const std::vector<Align>& align, bool aligned);

}  // namespace support
