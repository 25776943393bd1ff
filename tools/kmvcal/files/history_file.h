// The history of runs as a sweep appends to it: opened and checked before the run touches the
// table, so that a file the run could never be recorded in ends it before anything is written,
// and appended to on a line of its own at the end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output_file.h"

namespace kmvcal {

/// The history file of one sweep, open for appending from before the run until its end.
class HistoryFile {
  public:
    /// Opens `path` for appending: a regular file, made when it does not exist (its folder must).
    /// A FIFO, a device (/dev/null), a folder, a missing folder or one the run may not write in
    /// is refused at once; the error names the path.
    static quimbrel::Result<HistoryFile> open(const std::string& path);

    HistoryFile(HistoryFile&& other) noexcept;
    HistoryFile& operator=(HistoryFile&&) = delete;
    /// Removes the file again when open() made it and no line went into it.
    ~HistoryFile();

    /// Appends `line` (a run's line, ending in a newline) on a line of its own: when the file
    /// does not end with a newline (a line cut short by a full disk, say) one goes first. The
    /// error names the path.
    quimbrel::Result<> append(std::string_view line);

    /// The file as it was given.
    const std::string& path() const noexcept { return path_; }

  private:
    HistoryFile(std::string path, base::OutputFile file, bool made)
        : path_(std::move(path)), file_(std::move(file)), made_(made) {}

    std::string path_;
    std::optional<base::OutputFile> file_;
    bool made_ = false;      // open() made the file
    bool appended_ = false;  // a write went to it
};

}  // namespace kmvcal
