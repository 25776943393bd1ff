// Before a tool attaches: whether the definition files of its table's folder can be read, and,
// when not, the commands that set the folder up from the installed sample files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace support {

/// The folder the sample definition files kmvsh.mem and memsh.mem are installed in: the
/// installation's data folder, quimbrel below it (/usr/share/quimbrel in the package); on
/// Windows share\\quimbrel beside the folder of the program (bin\\), as the zip unpacks.
std::string sample_definitions_dir();

/// The shell commands that set up `root` as a table's folder from the sample files, on one line:
/// "mkdir -p ROOT/log && cp SAMPLES/kmvsh.mem SAMPLES/memsh.mem ROOT/". The samples are the
/// installed ones, or, in a build that is not installed, the source tree's. When this user
/// cannot create `root` (it is not root and the nearest folder that exists above `root` is not
/// writable), each command runs under sudo and the log folder is given to the user, so that the
/// programs can write their logs and records there: "sudo mkdir -p ROOT/log && sudo chown USER
/// ROOT/log && sudo cp ...". A path with characters a shell would read is quoted.
std::string setup_commands(std::string_view root);

/// setup_commands with its facts given: the folder of the samples and, when the commands need
/// sudo, the user to give the log folder to.
std::string setup_commands(std::string_view root, std::string_view samples,
                           const std::optional<std::string>& sudo_for_user);

/// Checks that both definition files in `root` (kmvsh.mem, then memsh.mem) can be read, before
/// the table is attached. The error is one line that names the first file that cannot be read,
/// why, and the commands that set up `root`: "cannot read definition file ROOT/kmvsh.mem: No
/// such file or directory; set up ROOT with: COMMANDS".
quimbrel::Result<> check_definition_files(std::string_view root);

}  // namespace support
