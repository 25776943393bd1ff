// Before a tool attaches: whether the definition files of its table's folder can be read, and,
// when not, the commands that set the folder up from the installed sample files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace support {

/// The folder the sample definition files kmvsh.mem and memsh.mem are installed in: the
/// installation's data folder, quimbrel below it (/usr/share/quimbrel in the package).
std::string_view sample_definitions_dir() noexcept;

/// The shell commands that set up `root` as a table's folder from the installed sample files,
/// on one line: "sudo mkdir -p ROOT/log && sudo cp SAMPLES/kmvsh.mem SAMPLES/memsh.mem ROOT/".
/// A path with characters a shell would read is quoted.
std::string setup_commands(std::string_view root);

/// Checks that both definition files in `root` (kmvsh.mem, then memsh.mem) can be read, before
/// the table is attached. The error is one line that names the first file that cannot be read,
/// why, and the commands that set up `root`: "cannot read definition file ROOT/kmvsh.mem: No
/// such file or directory; set up ROOT with: COMMANDS".
quimbrel::Result<> check_definition_files(std::string_view root);

}  // namespace support
