// The engines of a POSIX build: SQLite and PostgreSQL over the SQL store, and the history file.
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "tools/kmvcal/records/history_file_store.h"
#include "tools/kmvcal/records/postgresql_connection.h"
#include "tools/kmvcal/records/records.h"
#include "tools/kmvcal/records/sql_store.h"
#include "tools/kmvcal/records/sqlite_connection.h"

namespace kmvcal {

// Turns a RecordsPlace into an open store. Both databases take the same path: open_records
// connects with the engine's own opener, then hands the connection, mode and schema version to
// open_sql_store. A failure at either step comes back in the Result.
RecordsPlace default_records_place(const std::string& root) {
    // Only composes the path, creating nothing: root "/srv/kmv" gives
    // "/srv/kmv/log/kmvcal.sqlite", an empty root the relative "log/kmvcal.sqlite".
    return {.engine = RecordsPlace::Engine::sqlite,
            .target = (std::filesystem::path(root) / "log" / "kmvcal.sqlite").string()};
}

bool has_records_databases() noexcept {
    return true;
}

quimbrel::Result<std::unique_ptr<RecordsStore>> open_records(const RecordsPlace& place,
                                                             OpenMode mode, int version) {
    switch (place.engine) {
        case RecordsPlace::Engine::sqlite: {
            auto opened = open_sqlite(place.target);
            if (!opened) {
                return std::unexpected(opened.error());
            }
            // made lets a new SQLite file get its schema even in OpenMode::use.
            return open_sql_store(std::move(opened->connection), shown(place), mode, version,
                                  opened->made);
        }
        case RecordsPlace::Engine::postgresql: {
            auto connection = open_postgresql(place.target);
            if (!connection) {
                return std::unexpected(connection.error());
            }
            // Never reported as newly made, so a database without a schema is refused in
            // OpenMode::use until init.
            return open_sql_store(std::move(*connection), shown(place), mode, version, false);
        }
        case RecordsPlace::Engine::history_file:
            break;
    }
    // Only the history file gets here, as both database cases return; version plays no part for
    // it.
    if (mode == OpenMode::init) {
        return std::unexpected(quimbrel::Error(fmt::format(
            "the history file {} has no schema to make: kmvcal records init makes a records "
            "database (--records)",
            place.target)));
    }
    return open_history_file_store(place.target);
}

}  // namespace kmvcal
