// The records in a SQL database: the schema, its migrations, and every read and write of the
// records, written once for both engines over the connection port.
#pragma once

#include <memory>

#include "base/error.h"
#include "tools/kmvcal/records/records.h"
#include "tools/kmvcal/records/sql_connection.h"

namespace kmvcal {

/// A store on `connection`, its schema made, migrated or checked as `mode` asks, up to
/// `version` (SCHEMA_VERSION but in the tests of the migrations). `where` is the place as
/// messages show it. `fresh` says the database was made just now (a new SQLite file): `use`
/// makes the schema in it then.
quimbrel::Result<std::unique_ptr<RecordsStore>> open_sql_store(
    std::unique_ptr<SqlConnection> connection, std::string where, OpenMode mode, int version,
    bool fresh);

}  // namespace kmvcal
