// A connection to a SQLite file, in WAL mode with a busy timeout, so that the processes of one
// machine write to it one transaction after another.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "tools/kmvcal/records/sql_connection.h"

namespace kmvcal {

/// A SQLite connection and whether it made the file.
struct SqliteOpened {
    std::unique_ptr<SqlConnection> connection;
    bool made = false;  // it is new and empty: the file did not exist, or held no table yet
};

/// Opens the SQLite file at `path`, making it (0644 under the usual umask) when it does not
/// exist; its folder must. A FIFO, a device, a folder, or a symbolic link whose target belongs
/// to another user is refused before SQLite opens it. WAL journal, foreign keys on, a busy
/// timeout of 60 s. The error names the path.
quimbrel::Result<SqliteOpened> open_sqlite(const std::string& path);

}  // namespace kmvcal
