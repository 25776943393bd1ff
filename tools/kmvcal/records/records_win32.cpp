// The engine of the Windows build: the history file alone (it is built without SQLite and
// libpq).
#include <filesystem>

#include <fmt/format.h>

#include "tools/kmvcal/records/history_file_store.h"
#include "tools/kmvcal/records/records.h"

namespace kmvcal {

// Only composes the path; nothing is created or looked up here. The separators are the ones
// std::filesystem puts in on the platform.
RecordsPlace default_records_place(const std::string& root) {
    return {.engine = RecordsPlace::Engine::history_file,
            .target = (std::filesystem::path(root) / "log" / "kmvcal-history.jsonl").string()};
}

bool has_records_databases() noexcept {
    return false;
}

quimbrel::Result<std::unique_ptr<RecordsStore>> open_records(const RecordsPlace& place,
                                                             OpenMode mode, int /*version*/) {
    // Tested before the mode, so a database place opened with OpenMode::init is refused for its
    // engine and not for its missing schema.
    if (place.engine != RecordsPlace::Engine::history_file) {
        return std::unexpected(quimbrel::Error(fmt::format(
            "the records at {} need SQLite or PostgreSQL, which the Windows build of kmvcal does "
            "not have: it keeps the history file (--history)",
            shown(place))));
    }
    // init is the one mode turned away. Other modes reach the file store, which gets the path
    // alone: neither mode nor version is passed on.
    if (mode == OpenMode::init) {
        return std::unexpected(quimbrel::Error(fmt::format(
            "the history file {} has no schema to make: the Windows build of kmvcal keeps no "
            "records database",
            place.target)));
    }
    return open_history_file_store(place.target);
}

}  // namespace kmvcal
