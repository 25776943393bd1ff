/*
 * Opens a run's history file for appending and puts the run's line at its end. open() refuses an
 * unusable path with a worded error and notes whether it created the file. append() then writes
 * through the open handle, and the destructor uses the two flags to take back a file that was
 * created but not written to.
 */
#include "tools/kmvcal/files/history_file.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"

namespace kmvcal {
namespace {

using quimbrel::Error;

/// Why the history at `path` cannot be opened, in the operator's words.
Error open_error(const std::string& path, const base::OpenFailure& failure) {
    if (failure.kind != base::OpenFailure::Kind::os) {
        return Error(fmt::format("cannot append to the history: {}", failure.text(path)));
    }
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        return Error(fmt::format("cannot open the history {}: its folder {} does not exist", path,
                                 folder.string()));
    }
    return Error(fmt::format("cannot open the history {}: {}", path, failure.text(path)));
}

}  // namespace

quimbrel::Result<HistoryFile> HistoryFile::open(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as existing and is not
    // removed later.
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    auto file = base::OutputFile::open(path, base::OutputFile::Mode::append);
    if (!file) {
        return std::unexpected(open_error(path, file.error()));
    }
    return HistoryFile(path, std::move(*file), !existed);
}

// A moved-from optional stays engaged, so nullopt is put in its place; otherwise both destructors
// would attempt the clean-up.
HistoryFile::HistoryFile(HistoryFile&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::exchange(other.file_, std::nullopt)),
      made_(std::exchange(other.made_, false)),
      appended_(other.appended_) {}

HistoryFile::~HistoryFile() {
    if (!file_) {
        return;  // moved from
    }
    // Closed first, because Windows may refuse to remove an open file.
    file_.reset();
    if (made_ && !appended_) {
        std::error_code ec;
        if (std::filesystem::file_size(path_, ec) == 0 && !ec) {
            std::filesystem::remove(path_, ec);
        }
    }
}

quimbrel::Result<> HistoryFile::append(std::string_view line) {
    if (!file_) {
        return std::unexpected(Error(fmt::format("the history {} is not open", path_)));
    }
    std::string text;
    if (!file_->ends_at_line_start()) {
        text += '\n';  // the last line was cut short: it stays a line of its own
    }
    text += line;
    // Set before the write, so a failed or partial write also keeps the file.
    appended_ = true;
    if (const base::WriteResult written = file_->write(text); !written.whole()) {
        return std::unexpected(Error(fmt::format("cannot append the run to the history {}: {}",
                                                 path_, base::os_error_text(written.error))));
    }
    return {};
}

}  // namespace kmvcal
