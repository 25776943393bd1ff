// Files as the tools read and write them for the operator: an input read whole up to a bound, an
// output opened under the rules of base::OutputFile and written whole, every error naming the
// file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output_file.h"

namespace support {

/// The largest input file read by default (a points.csv, a history): far more than any run
/// writes.
inline constexpr std::uintmax_t MAX_INPUT_BYTES = 64u << 20;

/// The whole regular file at `path`, refused when larger than `max_bytes`. The error names the
/// path: "cannot read PATH: ...".
quimbrel::Result<std::string> read_input(const std::string& path,
                                         std::uintmax_t max_bytes = MAX_INPUT_BYTES);

/// Checks the name of a file or folder the operator gives a tool to write (--out, --history): a
/// name with a control character (U+0000 to U+001F, U+007F to U+009F, as base::utf8::shown
/// tells them) is refused, since it would break the lines that show it (a table, a CSV header, a
/// terminal) and hardly is the name meant. The error names it escaped: "the name \"aU+000Ab\"
/// holds a control character (U+000A)".
quimbrel::Result<> check_output_name(std::string_view name);

/// Opens `path` for writing (see base::OutputFile::open). The error names the path: "cannot open
/// PATH: ..." for the system's reason, base::OpenFailure's text (which names it) otherwise.
quimbrel::Result<base::OutputFile> open_output(const std::string& path,
                                               base::OutputFile::Mode mode);

/// Writes all of `text` to `file`, opened at `path`. The error names the path.
quimbrel::Result<> write_all(base::OutputFile& file, const std::string& path,
                             std::string_view text);

/// Writes all of `text` to `path`, replacing what it held or appended to it; the errors are
/// open_output's and write_all's.
quimbrel::Result<> write_file(const std::string& path, std::string_view text,
                              base::OutputFile::Mode mode = base::OutputFile::Mode::replace);

}  // namespace support
