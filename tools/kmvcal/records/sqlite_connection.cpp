#include "tools/kmvcal/records/sqlite_connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.h"

namespace kmvcal {
namespace {

/// How long a statement waits for another connection's write lock before it fails.
constexpr int BUSY_TIMEOUT_MS = 60'000;

struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

struct DatabaseCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

/// `sql` with its parameters "$n" written for SQLite, outside quoted text and comments: "?"
/// when they come in order, each once ($1, $2, … as a multi-row INSERT has them), else "?n".
/// SQLite reads "$n" too, but as a name, which it looks up among the others at each use, as it
/// does for "?n": a statement of thousands of parameters would take their square to prepare.
std::string numbered_parameters(std::string_view sql) {
    struct Parameter {
        std::size_t at;      // the '$'
        std::size_t length;  // with its digits
        std::size_t number;
    };
    std::vector<Parameter> found;
    char quote = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (quote != 0) {
            quote = c == quote ? char{0} : quote;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            i = std::min(sql.find('\n', i), sql.size());
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            i = std::min(sql.find("*/", i + 2), sql.size()) + 1;
        } else if (c == '$') {
            std::size_t end = i + 1;
            std::size_t number = 0;
            while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9' && number < 1'000'000) {
                number = number * 10 + static_cast<std::size_t>(sql[end] - '0');
                ++end;
            }
            if (end > i + 1) {
                found.push_back({i, end - i, number});
                i = end - 1;
            }
        }
    }
    bool in_order = true;
    for (std::size_t k = 0; k < found.size() && in_order; ++k) {
        in_order = found[k].number == k + 1;
    }
    std::string text;
    text.reserve(sql.size());
    std::size_t from = 0;
    for (const Parameter& p : found) {
        text.append(sql.substr(from, p.at - from));
        text += in_order ? std::string("?") : fmt::format("?{}", p.number);
        from = p.at + p.length;
    }
    text.append(sql.substr(from));
    return text;
}

class SqliteConnection final : public SqlConnection {
  public:
    explicit SqliteConnection(Database db) : db_(std::move(db)) {}

    std::string_view engine() const noexcept override { return "SQLite"; }

    /// What SQLite said of the last call that failed.
    std::string message() const { return sqlite3_errmsg(db_.get()); }
    /// The last failure was another connection's lock (what a busy timeout does not wait on
    /// while a new file's journal mode changes).
    bool locked() const {
        const int code = sqlite3_extended_errcode(db_.get()) & 0xff;
        return code == SQLITE_BUSY || code == SQLITE_LOCKED;
    }

    quimbrel::Result<> execute(std::string_view sql) override {
        const std::string text(sql);
        if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return failure();
        }
        return {};
    }

    quimbrel::Result<SqlRows> query(std::string_view sql,
                                    std::span<const SqlValue> params) override {
        const std::string text = numbered_parameters(sql);
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), text.data(), static_cast<int>(text.size()), &raw,
                               nullptr) != SQLITE_OK) {
            return failure();
        }
        const Statement statement(raw);
        if (!statement) {
            return SqlRows{};  // only white space or a comment
        }
        // Parameter n ("?" in order, or "?n") takes params[n - 1].
        const int count = sqlite3_bind_parameter_count(statement.get());
        if (static_cast<std::size_t>(count) > params.size()) {
            return std::unexpected(quimbrel::Error(fmt::format(
                "the statement's parameter ${} has no value ({} given)", count, params.size())));
        }
        for (int index = 1; index <= count; ++index) {
            if (bind(statement.get(), index, params[static_cast<std::size_t>(index) - 1]) !=
                SQLITE_OK) {
                return failure();
            }
        }
        SqlRows rows;
        for (;;) {
            const int step = sqlite3_step(statement.get());
            if (step == SQLITE_DONE) {
                return rows;
            }
            if (step != SQLITE_ROW) {
                return failure();
            }
            rows.push_back(row(statement.get()));
        }
    }

    quimbrel::Result<> begin_write() override { return execute("BEGIN IMMEDIATE"); }
    quimbrel::Result<> commit() override { return execute("COMMIT"); }

    void rollback() noexcept override {
        if (sqlite3_get_autocommit(db_.get()) == 0) {
            (void)sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }

  private:
    static int bind(sqlite3_stmt* statement, int index, const SqlValue& value) {
        if (const auto* integer = std::get_if<std::int64_t>(&value)) {
            return sqlite3_bind_int64(statement, index, *integer);
        }
        if (const auto* real = std::get_if<double>(&value)) {
            return sqlite3_bind_double(statement, index, *real);
        }
        if (const auto* text = std::get_if<std::string>(&value)) {
            return sqlite3_bind_text64(statement, index, text->data(), text->size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        return sqlite3_bind_null(statement, index);
    }

    static std::vector<SqlValue> row(sqlite3_stmt* statement) {
        const int columns = sqlite3_column_count(statement);
        std::vector<SqlValue> values;
        values.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(statement, c)) {
                case SQLITE_INTEGER:
                    values.emplace_back(std::int64_t{sqlite3_column_int64(statement, c)});
                    break;
                case SQLITE_FLOAT:
                    values.emplace_back(sqlite3_column_double(statement, c));
                    break;
                case SQLITE_NULL:
                    values.emplace_back(std::monostate{});
                    break;
                default: {
                    // Text, or a blob read as its bytes.
                    const auto* bytes = sqlite3_column_blob(statement, c);
                    const int size = sqlite3_column_bytes(statement, c);
                    values.emplace_back(bytes == nullptr
                                            ? std::string()
                                            : std::string(static_cast<const char*>(bytes),
                                                          static_cast<std::size_t>(size)));
                    break;
                }
            }
        }
        return values;
    }

    /// SQLite's own words: the store names the place they are of.
    std::unexpected<quimbrel::Error> failure() const {
        return std::unexpected(quimbrel::Error(message()));
    }

    Database db_;
};

quimbrel::Error refused(const std::string& path, std::string_view why) {
    return quimbrel::Error(fmt::format("cannot open the records file {}: {}", path, why));
}

/// Looks at what `path` names before SQLite opens it: a regular file, a symbolic link of this
/// user's to a regular file of this user's, or nothing yet.
quimbrel::Result<> check_path(const std::string& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return std::unexpected(refused(path, base::os_error_text(errno)));
    }
    if (S_ISLNK(link.st_mode)) {
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0) {
            if (errno == ENOENT) {
                return std::unexpected(
                    refused(path, "it is a symbolic link to a file that does not exist"));
            }
            return std::unexpected(refused(path, base::os_error_text(errno)));
        }
        if (link.st_uid != ::geteuid() || target.st_uid != ::geteuid()) {
            return std::unexpected(quimbrel::Error(fmt::format(
                "cannot open the records file {}: it is a symbolic link to a file of another "
                "user",
                path)));
        }
        link = target;
    }
    if (!S_ISREG(link.st_mode)) {
        return std::unexpected(quimbrel::Error(
            fmt::format("cannot open the records file {}: {} is not a regular file", path, path)));
    }
    return {};
}

/// Makes the file, 0644 whatever the umask; false when it is there already.
quimbrel::Result<bool> make_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            return false;
        }
        const int error = errno;
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        if (error == ENOENT && !folder.empty() && !std::filesystem::is_directory(folder, ec)) {
            return std::unexpected(
                refused(path, fmt::format("its folder {} does not exist (--records names other "
                                          "records)",
                                          folder.string())));
        }
        return std::unexpected(refused(path, base::os_error_text(error)));
    }
    (void)::fchmod(fd, 0644);
    ::close(fd);
    return true;
}

}  // namespace

quimbrel::Result<SqliteOpened> open_sqlite(const std::string& path) {
    if (auto checked = check_path(path); !checked) {
        return std::unexpected(checked.error());
    }
    auto made = make_file(path);
    if (!made) {
        return std::unexpected(made.error());
    }
    if (!*made) {
        // Made by another process since the look, or there before: looked at again.
        if (auto checked = check_path(path); !checked) {
            return std::unexpected(checked.error());
        }
    }
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    Database db(raw);
    if (opened != SQLITE_OK) {
        return std::unexpected(refused(path, db ? std::string(sqlite3_errmsg(db.get()))
                                                : std::string(sqlite3_errstr(opened))));
    }
    (void)sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
    auto connection = std::make_unique<SqliteConnection>(std::move(db));
    SqlConnection& port = *connection;
    // The journal mode is read back: a file that is not a database fails here, and a file system
    // without shared memory for WAL keeps its mode, which is refused.
    // Several first uses of a new file at once all ask for WAL: the change takes the file alone,
    // and SQLite answers the others at once that it is locked, without its busy wait. They ask
    // again until the one changing it is done, within the busy timeout.
    auto mode = port.query("PRAGMA journal_mode=WAL");
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    while (!mode && connection->locked() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        mode = port.query("PRAGMA journal_mode=WAL");
    }
    if (!mode) {
        return std::unexpected(refused(path, connection->message()));
    }
    const auto* text = mode->empty() || mode->front().empty()
                           ? nullptr
                           : std::get_if<std::string>(&mode->front().front());
    if (text == nullptr || *text != "wal") {
        return std::unexpected(
            refused(path, fmt::format("SQLite keeps its journal mode \"{}\" instead of WAL",
                                      text == nullptr ? std::string() : *text)));
    }
    if (auto keys = connection->execute("PRAGMA foreign_keys=ON"); !keys) {
        return std::unexpected(refused(path, connection->message()));
    }
    // A database without a table yet is as new as one this call made (another process may have
    // made the file a moment before): the store makes the schema in it.
    auto objects = port.query("SELECT count(*) FROM sqlite_master");
    if (!objects) {
        return std::unexpected(refused(path, connection->message()));
    }
    const auto* count = objects->empty() || objects->front().empty()
                            ? nullptr
                            : std::get_if<std::int64_t>(&objects->front().front());
    return SqliteOpened{std::move(connection), *made || (count != nullptr && *count == 0)};
}

}  // namespace kmvcal
