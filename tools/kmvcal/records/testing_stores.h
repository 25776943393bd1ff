// Test support: a place of records of a test's own for each SQL engine, empty at the start and
// removed at the end: a SQLite file in a folder of its own, or a PostgreSQL database made on the
// server KMVCAL_TEST_POSTGRESQL names (a superuser's connection URI) and dropped after.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tools/kmvcal/records/postgresql_connection.h"
#include "tools/kmvcal/records/records.h"
#include "tools/kmvcal/records/sqlite_connection.h"

namespace kmvcal::testing {

/// Why the PostgreSQL cases do not run without a server.
inline constexpr std::string_view NO_POSTGRESQL =
    "KMVCAL_TEST_POSTGRESQL is not set: no PostgreSQL server (scripts/test starts one)";

/// The URI `admin` with its database replaced by `database`.
inline std::string with_database(std::string_view admin, std::string_view database) {
    const std::size_t scheme = admin.find("://");
    const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t query = std::min(admin.find('?', authority), admin.size());
    const std::size_t slash = std::min(admin.find('/', authority), query);
    return fmt::format("{}/{}{}", admin.substr(0, slash), database, admin.substr(query));
}

/// A folder of its own under the system's temporary folder, removed with this. (Beside the
/// store, this header counts as the store's code, which does not include the test support.)
class RecordsFolder {
  public:
    RecordsFolder() {
        std::string name =
            (std::filesystem::temp_directory_path() / "kmvcal-records-XXXXXX").string();
        if (::mkdtemp(name.data()) != nullptr) {
            path_ = name;
        }
    }
    RecordsFolder(const RecordsFolder&) = delete;
    RecordsFolder& operator=(const RecordsFolder&) = delete;
    ~RecordsFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    /// Empty when it could not be made.
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_{};
};

/// A place of records of one test's own, made empty; removed with this.
class TestRecords {
  public:
    TestRecords() = default;

    /// A place for `engine` ("SQLite" or "PostgreSQL"); empty with `skip` set to the reason when
    /// the engine cannot be tested here, or `error` set when making it failed.
    static std::unique_ptr<TestRecords> make(std::string_view engine, std::string& skip,
                                             std::string& error) {
        auto made = std::make_unique<TestRecords>();
        if (engine == "SQLite") {
            made->dir_.emplace();
            if (made->dir_->path().empty()) {
                error = "cannot make a folder for the records";
                return nullptr;
            }
            made->place_ = RecordsPlace{RecordsPlace::Engine::sqlite,
                                        (made->dir_->path() / "kmvcal.sqlite").string()};
            return made;
        }
        const char* admin = std::getenv("KMVCAL_TEST_POSTGRESQL");
        if (admin == nullptr || *admin == '\0') {
            skip = NO_POSTGRESQL;
            return nullptr;
        }
        static std::atomic<int> counter{0};
        made->admin_ = admin;
        made->database_ = fmt::format("kmvcal_t_{}_{}", ::getpid(), counter++);
        auto server = open_postgresql(made->admin_);
        if (!server) {
            error = server.error().text();
            return nullptr;
        }
        // A name of digits this test made: an identifier, which no statement takes as a
        // parameter.
        if (auto created = (*server)->execute(fmt::format("CREATE DATABASE {}", made->database_));
            !created) {
            error = created.error().text();
            return nullptr;
        }
        made->place_ = RecordsPlace{RecordsPlace::Engine::postgresql,
                                    with_database(made->admin_, made->database_)};
        return made;
    }

    TestRecords(const TestRecords&) = delete;
    TestRecords& operator=(const TestRecords&) = delete;
    ~TestRecords() {
        if (!database_.empty()) {
            if (auto server = open_postgresql(admin_)) {
                (void)(*server)->execute(
                    fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database_));
            }
        }
    }

    const RecordsPlace& place() const noexcept { return place_; }

    /// A connection of its own to the place, beside any store's: for what no store does (a
    /// schema version written by hand).
    quimbrel::Result<std::unique_ptr<SqlConnection>> connect() const {
        if (place_.engine == RecordsPlace::Engine::postgresql) {
            return open_postgresql(place_.target);
        }
        auto opened = open_sqlite(place_.target);
        if (!opened) {
            return std::unexpected(opened.error());
        }
        return std::move(opened->connection);
    }

  private:
    std::optional<RecordsFolder> dir_{};
    std::string admin_{};
    std::string database_{};
    RecordsPlace place_{};
};

}  // namespace kmvcal::testing
