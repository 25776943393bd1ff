// What is there from before the records moves in: a history file (and the folders its lines
// name, with their result.json and points.csv when still there), or run folders.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/kmvcal/records/records.h"

namespace kmvcal {

/// What an import did.
struct ImportCount {
    std::size_t added = 0;    // runs stored
    std::size_t already = 0;  // runs the records held already
    std::size_t skipped = 0;  // lines or folders that are not runs (each said)
};

/// Imports `path` into `store`: a history file (one run per line; a line's folder gives the
/// run's id, document and points when its result.json and points.csv are there and of the same
/// run), a run's folder (result.json, points.csv), or a folder whose subfolders are runs'
/// folders. A run the store holds already adds nothing, so a second import adds nothing. Each
/// skipped line or folder is said through `say` with its place and why. The error names a path
/// that cannot be read or a store that fails; runs stored before it stay stored.
quimbrel::Result<ImportCount> import_records(RecordsStore& store, const std::string& path,
                                             const std::function<void(std::string_view)>& say);

/// The run in the run folder `folder` (absolute or not; stored absolute) from its result.json,
/// with points.csv's points when it reads: what a run stores at its end, and what an import of
/// the folder stores.
quimbrel::Result<StoredRun> run_of_folder(const std::string& folder);

}  // namespace kmvcal
