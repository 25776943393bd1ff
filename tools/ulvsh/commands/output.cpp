/*
 * Sends a command's text to a file or to standard output, the choice being made once, when the
 * Output is created.
 */
#include "tools/ulvsh/commands/output.h"

#include "support/console.h"
#include "support/file_io.h"

namespace ulvsh {

using quimbrel::Result;

Result<Output> Output::open(const std::string& path) {
    if (path.empty()) {
        return standard();
    }
    auto file = support::open_output(path, base::OutputFile::Mode::replace);
    if (!file) {
        return std::unexpected(file.error());
    }
    return Output(std::move(*file), path);
}

Result<> Output::write(std::string_view text) {
    // An empty file_ stands for standard output, as standard() and an empty path leave it.
    if (file_) {
        return support::write_all(*file_, path_, text);
    }
    if (const int error = support::write_stdout(text); error != 0) {
        return std::unexpected(support::stdout_write_error(error));
    }
    return {};
}

}  // namespace ulvsh
