// Where a command's text goes: standard output, or the file of --out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output_file.h"

namespace ulvsh {

/// Standard output or a file the command writes, every write whole and unbuffered: a line
/// written is in the file or the pipe, whatever happens to the process next.
class Output {
  public:
    /// Standard output.
    static Output standard() { return {std::nullopt, {}}; }
    /// The file at `path`, replaced, opened as every output file for the operator is (see
    /// base::OutputFile); standard output when `path` is empty. An error with the operator's text
    /// of the failure (base::OpenFailure::text) when it cannot be opened.
    static quimbrel::Result<Output> open(const std::string& path);

    /// Writes all of `text` at once; an error naming the file (or standard output) and the
    /// system's reason when it does not all go.
    quimbrel::Result<> write(std::string_view text);

  private:
    Output(std::optional<base::OutputFile> file, std::string path)
        : file_(std::move(file)), path_(std::move(path)) {}

    std::optional<base::OutputFile> file_;
    std::string path_;
};

}  // namespace ulvsh
