// The port a SQL store talks to its database through: SQLite's library or PostgreSQL's libpq
// behind it, one statement at a time, with its parameters bound (never spliced into the text).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kmvcal {

/// A value bound to a statement's parameter or read from a row: NULL, an integer, a double or a
/// text.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

/// The rows of a statement, each its columns in the statement's order. Integer columns read as
/// std::int64_t, floating ones (REAL, double precision) as double, NULL as std::monostate, any
/// other as text.
using SqlRows = std::vector<std::vector<SqlValue>>;

/// One connection to a database. Statements name their parameters $1, $2, … (both engines read
/// that form); a parameter may appear more than once. Errors say what failed with the
/// database's own words, never the connection's password.
class SqlConnection {
  public:
    virtual ~SqlConnection() = default;
    SqlConnection() = default;
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;

    /// "SQLite" or "PostgreSQL": the dialect the store writes its schema in.
    virtual std::string_view engine() const noexcept = 0;

    /// Runs `sql`, one statement or several separated by semicolons, without parameters.
    virtual quimbrel::Result<> execute(std::string_view sql) = 0;

    /// Runs one statement with `params` bound to $1, $2, …; its rows (none for a statement that
    /// returns none).
    virtual quimbrel::Result<SqlRows> query(std::string_view sql,
                                            std::span<const SqlValue> params = {}) = 0;

    /// Starts a transaction that writes: SQLite's BEGIN IMMEDIATE (it waits for another writer,
    /// up to the connection's busy timeout), PostgreSQL's BEGIN.
    virtual quimbrel::Result<> begin_write() = 0;
    virtual quimbrel::Result<> commit() = 0;
    /// Ends the transaction without its writes; nothing when none is open.
    virtual void rollback() noexcept = 0;
};

}  // namespace kmvcal
