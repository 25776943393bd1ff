// A connection to a PostgreSQL server through libpq: the connection string as libpq reads it
// (PGPASSFILE, ~/.pgpass, sslmode and the other PG* variables as libpq has them).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "tools/kmvcal/records/sql_connection.h"

namespace kmvcal {

/// Connects to the database `connection` names. The error names the place with its password
/// redacted, and what the server or libpq said (which never holds it).
quimbrel::Result<std::unique_ptr<SqlConnection>> open_postgresql(const std::string& connection);

}  // namespace kmvcal
