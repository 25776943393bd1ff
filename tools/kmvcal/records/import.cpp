#include "tools/kmvcal/records/import.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "support/file_io.h"
#include "tools/kmvcal/files/identity_files.h"
#include "tools/kmvcal/files/run_files.h"
#include "tools/kmvcal/records/history_file_store.h"
#include "tools/kmvcal/records/run_summary.h"

namespace kmvcal {
namespace {

namespace fs = std::filesystem;
using quimbrel::Error;

/// `path` absolute and without "." or ".." steps or a separator at its end (as it is when that
/// fails).
std::string absolute(const std::string& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    if (ec) {
        return path;
    }
    full = full.lexically_normal();
    if (!full.has_filename() && full.has_relative_path()) {
        full = full.parent_path();
    }
    return full.string();
}

/// True when `folder` holds a result.json that is a regular file.
bool holds_result(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / "result.json", ec);
}

/// Stores `run`, counting it added or already there.
quimbrel::Result<> store(RecordsStore& records, const StoredRun& run, ImportCount& count) {
    auto added = records.add_run(run);
    if (!added) {
        return std::unexpected(added.error());
    }
    ++(*added ? count.added : count.already);
    return {};
}

/// The runs of a history file stored together: a commit per this many runs, not per run.
constexpr std::size_t BATCH_RUNS = 500;

/// Stores the runs of `batch` in one go, counting them, and empties it.
quimbrel::Result<> store_batch(RecordsStore& records, std::vector<StoredRun>& batch,
                               ImportCount& count) {
    auto added = records.add_runs(batch);
    if (!added) {
        return std::unexpected(added.error());
    }
    count.added += *added;
    count.already += batch.size() - *added;
    batch.clear();
    return {};
}

/// True when the run of a folder's result.json is the run of a history line: the same run id,
/// the same start, or for a line without a start the same finish.
bool line_and_folder_agree(const StoredRun& line, const StoredRun& folder) {
    if (!line.run_id.empty()) {
        return line.run_id == folder.run_id;
    }
    if (!line.started.empty()) {
        return line.started == folder.started;
    }
    return line.finished == folder.finished;
}

/// The run of a history line, from its folder when that is still there and of the same run:
/// then with its id, document and points. A folder that does not read is said, and the line
/// alone stored.
StoredRun run_of_line(StoredRun line, std::string_view place,
                      const std::function<void(std::string_view)>& say) {
    line.folder = absolute(line.folder);
    if (!holds_result(line.folder)) {
        return line;  // gone, or never kept: the line is all there is
    }
    auto folder = run_of_folder(line.folder);
    if (!folder) {
        say(fmt::format("{}: stored from the line alone: {}", place, folder.error().text()));
        return line;
    }
    if (!line_and_folder_agree(line, *folder)) {
        return line;  // the folder holds another run now
    }
    return std::move(*folder);
}

/// Imports the history file at `path`, one run per non-empty line.
quimbrel::Result<ImportCount> import_history(RecordsStore& records, const std::string& path,
                                             const std::function<void(std::string_view)>& say) {
    auto text = support::read_input(path, MAX_HISTORY_FILE_BYTES);
    if (!text) {
        return std::unexpected(text.error());
    }
    ImportCount count;
    std::vector<StoredRun> batch;
    const std::string shown_path = base::utf8::shown(path);
    std::string_view rest = *text;
    for (std::size_t number = 1; !rest.empty(); ++number) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            continue;
        }
        const std::string place = fmt::format("{} line {}", shown_path, number);
        auto run = run_of_history_line(line);
        if (!run) {
            ++count.skipped;
            say(fmt::format("{}: skipped, not a run: {}", place, run.error().text()));
            continue;
        }
        batch.push_back(run_of_line(std::move(*run), place, say));
        if (batch.size() == BATCH_RUNS) {
            if (auto stored = store_batch(records, batch, count); !stored) {
                return std::unexpected(stored.error());
            }
        }
    }
    if (auto stored = store_batch(records, batch, count); !stored) {
        return std::unexpected(stored.error());
    }
    return count;
}

/// Imports the run folder `folder`, counting it added, already there or skipped (and said).
quimbrel::Result<> import_folder(RecordsStore& records, const std::string& folder,
                                 ImportCount& count,
                                 const std::function<void(std::string_view)>& say) {
    auto run = run_of_folder(folder);
    if (!run) {
        ++count.skipped;
        say(fmt::format("{}: skipped: {}", base::utf8::shown(absolute(folder)),
                        run.error().text()));
        return {};
    }
    return store(records, *run, count);
}

/// Imports a run's folder, or each folder in `path` that is one, in the order of their names.
quimbrel::Result<ImportCount> import_folders(RecordsStore& records, const std::string& path,
                                             const std::function<void(std::string_view)>& say) {
    ImportCount count;
    if (holds_result(path)) {
        if (auto done = import_folder(records, path, count, say); !done) {
            return std::unexpected(done.error());
        }
        return count;
    }
    std::error_code ec;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) && holds_result(it->path())) {
            folders.push_back(it->path());
        }
    }
    if (ec) {
        return std::unexpected(Error(
            fmt::format("cannot read the folder {}: {}", base::utf8::shown(path), ec.message())));
    }
    if (folders.empty()) {
        say(fmt::format("{}: no run's folder in it (none holds a result.json)",
                        base::utf8::shown(absolute(path))));
    }
    std::ranges::sort(folders);
    for (const fs::path& folder : folders) {
        if (auto done = import_folder(records, folder.string(), count, say); !done) {
            return std::unexpected(done.error());
        }
    }
    return count;
}

}  // namespace

quimbrel::Result<StoredRun> run_of_folder(const std::string& folder) {
    const std::string full = absolute(folder);
    const std::string result_path = (fs::path(full) / "result.json").string();
    auto text = support::read_input(result_path, MAX_IDENTITY_FILE_BYTES);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto run = run_of_result(*text, full);
    if (!run) {
        return std::unexpected(Error(fmt::format(
            "the result file {}: {}", base::utf8::shown(result_path), run.error().text())));
    }
    const fs::path points_path = fs::path(full) / "points.csv";
    std::error_code ec;
    if (fs::exists(points_path, ec)) {
        auto points_text = support::read_input(points_path.string(), MAX_POINTS_FILE_BYTES);
        if (!points_text) {
            return std::unexpected(points_text.error());
        }
        auto points = parse_points_csv(*points_text);
        if (!points) {
            return std::unexpected(
                Error(fmt::format("the points file {}: {}", base::utf8::shown(points_path.string()),
                                  points.error().text())));
        }
        run->points = std::move(*points);
    }
    return run;
}

quimbrel::Result<ImportCount> import_records(RecordsStore& store, const std::string& path,
                                             const std::function<void(std::string_view)>& say) {
    // A caller that gives no `say` hears nothing.
    const std::function<void(std::string_view)> told = say ? say : [](std::string_view /*text*/) {};
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) {
        return std::unexpected(Error(fmt::format(
            "cannot import {}: there is no such file or folder", base::utf8::shown(path))));
    }
    if (ec) {
        return std::unexpected(
            Error(fmt::format("cannot import {}: {}", base::utf8::shown(path), ec.message())));
    }
    if (fs::is_directory(status)) {
        return import_folders(store, path, told);
    }
    if (fs::is_regular_file(status)) {
        return import_history(store, path, told);
    }
    return std::unexpected(Error(fmt::format(
        "cannot import {}: it is neither a history file nor a folder", base::utf8::shown(path))));
}

}  // namespace kmvcal
