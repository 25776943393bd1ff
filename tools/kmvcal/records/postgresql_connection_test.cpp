#include "tools/kmvcal/records/postgresql_connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_files.h"
#include "tools/kmvcal/records/records.h"

namespace kmvcal::postgresql_connection_test {
namespace {

using namespace std::string_literals;

constexpr std::string_view NO_SERVER =
    "KMVCAL_TEST_POSTGRESQL is not set: no PostgreSQL server (scripts/test starts one)";

/// The parts of the administrator's URI (postgresql://USER:PASSWORD@HOST:PORT/DB?…) that the
/// tests put together again: the URI of another database, without the password, with another.
struct AdminUri {
    std::string scheme_user;  // "postgresql://kmvcal_test"
    std::string password;
    std::string host_port;  // "127.0.0.1:5432"
    std::string host;
    std::string port;

    static std::optional<AdminUri> parse(std::string_view uri) {
        const std::size_t scheme = uri.find("://");
        const std::size_t at = uri.find('@');
        if (scheme == std::string_view::npos || at == std::string_view::npos) {
            return std::nullopt;
        }
        const std::size_t colon = uri.find(':', scheme + 3);
        const std::size_t slash = uri.find('/', at);
        if (colon == std::string_view::npos || colon > at || slash == std::string_view::npos) {
            return std::nullopt;
        }
        AdminUri out;
        out.scheme_user = std::string(uri.substr(0, colon));
        out.password = std::string(uri.substr(colon + 1, at - colon - 1));
        out.host_port = std::string(uri.substr(at + 1, slash - at - 1));
        const std::size_t port_colon = out.host_port.rfind(':');
        out.host = out.host_port.substr(0, port_colon);
        out.port = port_colon == std::string::npos ? "5432" : out.host_port.substr(port_colon + 1);
        return out;
    }

    std::string of(std::string_view database, std::string_view password_given,
                   std::string_view query = "") const {
        std::string uri = scheme_user;
        if (!password_given.empty()) {
            uri += ":" + std::string(password_given);
        }
        uri += "@" + host_port + "/" + std::string(database);
        if (!query.empty()) {
            uri += "?" + std::string(query);
        }
        return uri;
    }
    std::string of(std::string_view database) const { return of(database, password); }
};

std::int64_t integer(const SqlValue& value) {
    const auto* held = std::get_if<std::int64_t>(&value);
    EXPECT_NE(held, nullptr) << "not an integer";
    return held != nullptr ? *held : -1;
}

double number(const SqlValue& value) {
    const auto* held = std::get_if<double>(&value);
    EXPECT_NE(held, nullptr) << "not a double";
    return held != nullptr ? *held : -1;
}

std::string text(const SqlValue& value) {
    const auto* held = std::get_if<std::string>(&value);
    EXPECT_NE(held, nullptr) << "not a text";
    return held != nullptr ? *held : "(not a text)";
}

/// Sets an environment variable for the time of a test, and restores what it was.
class EnvVariable {
  public:
    EnvVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* before = std::getenv(name)) {
            before_ = before;
        }
        ::setenv(name, value.c_str(), 1);
    }
    EnvVariable(const EnvVariable&) = delete;
    EnvVariable& operator=(const EnvVariable&) = delete;
    ~EnvVariable() {
        if (before_) {
            ::setenv(name_, before_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> before_;
};

/// A port of 127.0.0.1 on which nothing listens: one the system gave out and took back.
int closed_port() {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    const bool bound =
        ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(sock);
    EXPECT_TRUE(bound);
    return ntohs(address.sin_port);
}

/// Each test in a database of its own, made for it on the server KMVCAL_TEST_POSTGRESQL names
/// and dropped after it.
class PostgresqlConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* admin = std::getenv("KMVCAL_TEST_POSTGRESQL");
        if (admin == nullptr || *admin == '\0') {
            GTEST_SKIP() << NO_SERVER;
        }
        auto parsed = AdminUri::parse(admin);
        ASSERT_TRUE(parsed)
            << "KMVCAL_TEST_POSTGRESQL is not postgresql://USER:PASSWORD@HOST:PORT/DB";
        uri_ = *parsed;
        auto opened = open_postgresql(admin);
        ASSERT_TRUE(opened) << opened.error().text();
        admin_ = std::move(*opened);
        // A database's name cannot be a parameter: this one holds letters, digits and '_' only.
        database_ = qtest::unique_name("kmvcal");
        for (char& c : database_) {
            c = std::isalnum(static_cast<unsigned char>(c)) != 0
                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                    : '_';
        }
        database_ = database_.substr(0, 63);
        auto made = admin_->execute("CREATE DATABASE \"" + database_ + "\"");
        ASSERT_TRUE(made) << made.error().text();
    }

    void TearDown() override {
        if (admin_ && !database_.empty()) {
            auto dropped =
                admin_->execute("DROP DATABASE IF EXISTS \"" + database_ + "\" WITH (FORCE)");
            EXPECT_TRUE(dropped) << dropped.error().text();
        }
    }

    std::string uri(std::string_view query = "") const {
        return uri_.of(database_, uri_.password, query);
    }

    std::unique_ptr<SqlConnection> connect(std::string_view query = "") const {
        auto opened = open_postgresql(uri(query));
        EXPECT_TRUE(opened) << opened.error().text();
        return opened ? std::move(*opened) : nullptr;
    }

    AdminUri uri_;
    std::unique_ptr<SqlConnection> admin_;
    std::string database_;
};

// Each value comes back as it went, with its type: integers at both ends of int64, doubles to
// the bit (0.1, a subnormal, -0.0, the infinities), NULL apart from an empty text, UTF-8 and a
// text that would end a statement if it were spliced into one.
TEST_F(PostgresqlConnectionTest, ValuesComeBackAsTheyWent) {
    auto db = connect();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->engine(), "PostgreSQL");
    ASSERT_TRUE(db->execute("CREATE TABLE v (k integer, i bigint, d double precision, s text)"));

    const std::vector<std::int64_t> integers{std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max(), 0, -1};
    const std::vector<double> doubles{0.1,
                                      1e-300,
                                      -0.0,
                                      std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::max(),
                                      1.0 / 3.0,
                                      -2.5e-7,
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity()};
    const std::vector<std::string> texts{"", "Ω µV ± 0.5 °C — проверка ✓",
                                         R"(it's; DROP TABLE v; -- "quoted" \ $1)"};
    std::int64_t key = 0;
    for (const std::int64_t i : integers) {
        const std::vector<SqlValue> row{++key, i, std::monostate{}, std::monostate{}};
        ASSERT_TRUE(db->query("INSERT INTO v VALUES ($1, $2, $3, $4)", row));
    }
    for (const double d : doubles) {
        const std::vector<SqlValue> row{++key, std::monostate{}, d, std::monostate{}};
        ASSERT_TRUE(db->query("INSERT INTO v VALUES ($1, $2, $3, $4)", row));
    }
    for (const std::string& s : texts) {
        const std::vector<SqlValue> row{++key, std::monostate{}, std::monostate{}, s};
        ASSERT_TRUE(db->query("INSERT INTO v VALUES ($1, $2, $3, $4)", row));
    }

    auto rows = db->query("SELECT k, i, d, s FROM v ORDER BY k");
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), integers.size() + doubles.size() + texts.size());
    std::size_t r = 0;
    for (const std::int64_t i : integers) {
        const auto& row = (*rows)[r++];
        EXPECT_EQ(integer(row[0]), static_cast<std::int64_t>(r));
        EXPECT_EQ(integer(row[1]), i);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(row[2]));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(row[3]));
    }
    for (const double d : doubles) {
        const auto& row = (*rows)[r++];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(number(row[2])), std::bit_cast<std::uint64_t>(d))
            << "sent " << d << ", read " << number(row[2]);
    }
    for (const std::string& s : texts) {
        const auto& row = (*rows)[r++];
        EXPECT_EQ(text(row[3]), s);
    }

    // NaN, and the same value read back from a parameter used twice.
    const std::vector<SqlValue> nan{std::numeric_limits<double>::quiet_NaN()};
    auto read = db->query("SELECT $1, $1 = $1", nan);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_TRUE(std::isnan(number((*read)[0][0])));
    EXPECT_EQ(integer((*read)[0][1]), 1) << "PostgreSQL's NaN equals itself";
    const std::vector<SqlValue> twice{std::int64_t{21}, "ab"s};
    read = db->query("SELECT $1 + $1, $2 || '|' || $2, $2 = $2", twice);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(integer((*read)[0][0]), 42);
    EXPECT_EQ(text((*read)[0][1]), "ab|ab");
    EXPECT_EQ(integer((*read)[0][2]), 1);
}

// The columns of the other numeric types, booleans and the rest read as the port says:
// smallint and integer as int64, real and numeric (NaN, Infinity among them) as double, a
// boolean as 0 or 1, a date or a JSON text as text.
TEST_F(PostgresqlConnectionTest, ColumnsReadByTheirType) {
    auto db = connect();
    ASSERT_TRUE(db);
    auto rows = db->query(
        "SELECT 7::smallint, -7::integer, 0.5::real, 1.25::numeric, 'NaN'::numeric, "
        "'Infinity'::numeric, '-Infinity'::double precision, true, false, "
        "DATE '2026-12-23', '{\"a\": 1}'::jsonb, NULL::integer");
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1U);
    const auto& row = rows->front();
    ASSERT_EQ(row.size(), 12U);
    EXPECT_EQ(integer(row[0]), 7);
    EXPECT_EQ(integer(row[1]), -7);
    EXPECT_EQ(number(row[2]), 0.5);
    EXPECT_EQ(number(row[3]), 1.25);
    EXPECT_TRUE(std::isnan(number(row[4])));
    EXPECT_EQ(number(row[5]), std::numeric_limits<double>::infinity());
    EXPECT_EQ(number(row[6]), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(integer(row[7]), 1);
    EXPECT_EQ(integer(row[8]), 0);
    EXPECT_EQ(text(row[9]), "2026-12-23");
    EXPECT_EQ(text(row[10]), "{\"a\": 1}");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(row[11]));

    auto none = db->query("SELECT 1 WHERE false");
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->empty());
}

// Several statements run in one execute; a failed one says what the server said, with its
// SQLSTATE; a text parameter that holds a NUL is refused before it is sent.
TEST_F(PostgresqlConnectionTest, StatementsAndTheServersErrors) {
    auto db = connect();
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->execute("CREATE TABLE a (x integer PRIMARY KEY); INSERT INTO a VALUES (1); "
                    "INSERT INTO a VALUES (2);"));
    auto count = db->query("SELECT count(*) FROM a");
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(integer((*count)[0][0]), 2);

    const auto missing = db->query("SELECT * FROM no_such_table");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "relation \"no_such_table\" does not exist (SQLSTATE 42P01)");

    const std::vector<SqlValue> one{std::int64_t{1}};
    const auto duplicate = db->query("INSERT INTO a VALUES ($1)", one);
    ASSERT_FALSE(duplicate);
    EXPECT_NE(duplicate.error().text().find("(SQLSTATE 23505)"), std::string::npos)
        << duplicate.error().text();
    ASSERT_EQ(duplicate.error().causes().size(), 1U);
    EXPECT_EQ(duplicate.error().causes()[0], "Key (x)=(1) already exists.");

    const std::vector<SqlValue> nul{"a\0b"s};
    const auto refused = db->query("SELECT $1", nul);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "parameter $1 holds a NUL character, which a PostgreSQL text cannot");
}

// A transaction rolled back leaves nothing; one in which a statement failed cannot be
// committed, and leaves nothing either; a rollback without a transaction does nothing, a commit
// without one and a transaction begun in another fail (as on SQLite).
TEST_F(PostgresqlConnectionTest, TransactionsWriteWholeOrNothing) {
    auto db = connect();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("CREATE TABLE t (x integer PRIMARY KEY)"));
    const std::vector<SqlValue> one{std::int64_t{1}};
    const std::vector<SqlValue> two{std::int64_t{2}};

    db->rollback();
    ASSERT_TRUE(db->begin_write());
    ASSERT_TRUE(db->query("INSERT INTO t VALUES ($1)", one));
    db->rollback();

    ASSERT_TRUE(db->begin_write());
    ASSERT_TRUE(db->query("INSERT INTO t VALUES ($1)", two));
    EXPECT_FALSE(db->query("INSERT INTO t VALUES ($1)", two));
    const auto committed = db->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().text(),
              "the transaction was rolled back: one of its statements had failed");

    ASSERT_TRUE(db->begin_write());
    ASSERT_TRUE(db->query("INSERT INTO t VALUES ($1)", two));
    const auto nested = db->begin_write();
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().text(), "a transaction is open already");
    const auto done = db->commit();
    ASSERT_TRUE(done) << done.error().text();
    db->rollback();
    const auto again = db->commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "no transaction is open to commit");

    auto rows = db->query("SELECT x FROM t");
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1U);
    EXPECT_EQ(integer((*rows)[0][0]), 2);
}

// A connection string that does not connect says where, with the password hidden, and why;
// neither the password given nor the right one is in the message: a wrong password, a password
// that libpq cannot read, a closed port.
TEST_F(PostgresqlConnectionTest, FailedConnectionsNeverShowThePassword) {
    const std::string wrong = "not-the-password-4711";
    const std::string closed = std::to_string(closed_port());
    struct Case {
        std::string connection;
        std::string shown;    // what the message names
        std::string because;  // in the message
        std::string secret;   // never in the message
    };
    const std::vector<Case> cases{
        {uri_.of(database_, wrong), uri_.of(database_, "***"),
         "password authentication failed for user \"kmvcal_test\"", wrong},
        {uri_.of(database_, wrong, "sslmode=require"), uri_.of(database_, "***", "sslmode=require"),
         "password authentication failed", wrong},
        {uri_.of(database_, "se%zzcret"), uri_.of(database_, "***"),
         "its password is not written as libpq reads it", "zzcret"},
        {uri_.of(database_, "pa/ss"), uri_.of(database_, "***"),
         "its password is not written as libpq reads it", "\"pa\""},
        {uri_.of(database_, "") + "?password=" + wrong, uri_.of(database_, "") + "?password=***",
         "password authentication failed", wrong},
        {"host=" + uri_.host + " port=" + uri_.port + " user=kmvcal_test password='" + wrong +
             "' dbname=" + database_ + " bogus=1",
         "host=" + uri_.host + " port=" + uri_.port +
             " user=kmvcal_test password=*** dbname=" + database_ + " bogus=1",
         "invalid connection option \"bogus\"", wrong},
        {"postgresql://kmvcal_test:" + wrong + "@127.0.0.1:" + closed +
             "/postgres?connect_timeout=5",
         "postgresql://kmvcal_test:***@127.0.0.1:" + closed + "/postgres?connect_timeout=5",
         "Connection refused", wrong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const auto opened = open_postgresql(c.connection);
        ASSERT_FALSE(opened);
        const std::string& message = opened.error().text();
        EXPECT_EQ(message.rfind("cannot connect to the records at " + c.shown + ": ", 0), 0U)
            << message;
        EXPECT_NE(message.find(c.because), std::string::npos) << message;
        EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
        EXPECT_EQ(message.find(uri_.password), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

// A URI without a password connects with the one of the password file PGPASSFILE names; the
// scheme in capitals is the same URI.
TEST_F(PostgresqlConnectionTest, PasswordFileAndSchemeInCapitals) {
    const qtest::TempDir dir("kmvcal-pgpass");
    const auto file = dir / "pgpass";
    qtest::write_file(file, uri_.host + ":" + uri_.port + ":" + database_ +
                                ":kmvcal_test:" + uri_.password + "\n");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    {
        const EnvVariable passfile("PGPASSFILE", file.string());
        const std::string connection = uri_.of(database_, "");
        ASSERT_FALSE(holds_password(connection));
        auto opened = open_postgresql(connection);
        ASSERT_TRUE(opened) << opened.error().text();
        auto one = (*opened)->query("SELECT current_database()");
        ASSERT_TRUE(one) << one.error().text();
        EXPECT_EQ(text((*one)[0][0]), database_);
    }
    const std::string capitals = "POSTGRESQL" + uri().substr(uri().find("://"));
    auto opened = open_postgresql(capitals);
    ASSERT_TRUE(opened) << opened.error().text();
    auto name = (*opened)->query("SELECT current_database(), current_setting('application_name')");
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(text((*name)[0][0]), database_);
    EXPECT_EQ(text((*name)[0][1]), "kmvcal");
}

// sslmode=require: the connection is encrypted, as the server sees it.
TEST_F(PostgresqlConnectionTest, RequiredTlsIsUsed) {
    auto db = connect("sslmode=require");
    ASSERT_TRUE(db);
    auto ssl = db->query("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    ASSERT_TRUE(ssl) << ssl.error().text();
    ASSERT_EQ(ssl->size(), 1U);
    EXPECT_EQ(integer((*ssl)[0][0]), 1);
}

// The server ends the connection's backend (a restart, an administrator): the next statements
// fail with an error, over TLS or not, and the process lives on (no SIGPIPE).
TEST_F(PostgresqlConnectionTest, TerminatedBackendGivesErrors) {
    for (const std::string_view mode : {"sslmode=disable", "sslmode=require"}) {
        SCOPED_TRACE(mode);
        auto db = connect(mode);
        ASSERT_TRUE(db);
        auto pid = db->query("SELECT pg_backend_pid()");
        ASSERT_TRUE(pid) << pid.error().text();
        // pg_terminate_backend with a timeout returns once the backend is gone.
        const std::vector<SqlValue> which{integer((*pid)[0][0])};
        auto ended = admin_->query("SELECT pg_terminate_backend($1::integer, 60000)", which);
        ASSERT_TRUE(ended) << ended.error().text();
        ASSERT_EQ(integer((*ended)[0][0]), 1);

        const auto first = db->query("SELECT 1");
        ASSERT_FALSE(first);
        EXPECT_EQ(
            first.error().text().rfind("the connection to the PostgreSQL server is lost: ", 0), 0U)
            << first.error().text();
        const auto second = db->execute("SELECT 1; SELECT 2");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().text().rfind("the connection to the PostgreSQL server is lost", 0),
                  0U)
            << second.error().text();
        EXPECT_FALSE(db->begin_write());
        EXPECT_FALSE(db->commit());
        db->rollback();
    }
}

}  // namespace
}  // namespace kmvcal::postgresql_connection_test
