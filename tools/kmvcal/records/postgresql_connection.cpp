// The PostgreSQL port: libpq's C API, one statement at a time. Parameters go as text with the
// type of their value (int8, float8; a text's and a NULL's the server infers from where they
// stand), results come back as text and are read by the column's type.
#include "tools/kmvcal/records/postgresql_connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/kmvcal/records/records.h"

namespace kmvcal {
namespace {

// The type OIDs of pg_type that the rows are read by (catalog/pg_type_d.h has them; the server
// never renumbers the built-in types).
constexpr Oid BOOL_OID = 16;
constexpr Oid INT8_OID = 20;
constexpr Oid INT2_OID = 21;
constexpr Oid INT4_OID = 23;
constexpr Oid FLOAT4_OID = 700;
constexpr Oid FLOAT8_OID = 701;
constexpr Oid NUMERIC_OID = 1700;

/// How long a connection waits for the server when neither the connection string nor
/// PGCONNECT_TIMEOUT says: libpq's own default is the system's TCP timeout, minutes.
constexpr const char* DEFAULT_CONNECT_TIMEOUT = "10";

struct ConnectionDeleter {
    void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

struct ResultDeleter {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

struct OptionsDeleter {
    void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

/// libpq's message on one line: its line breaks (and the tab that indents a following line)
/// as one space, without the line feed that ends it.
std::string one_line(std::string_view message) {
    std::string out;
    bool space = false;
    for (const char c : message) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            space = true;
            continue;
        }
        if (space && !out.empty()) {
            out.push_back(' ');
        }
        space = false;
        out.push_back(c);
    }
    return out;
}

/// `text` with every occurrence of `secret` replaced.
std::string without(std::string text, std::string_view secret, std::string_view shown_as) {
    if (secret.empty()) {
        return text;
    }
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + shown_as.size())) {
        text.replace(at, secret.size(), shown_as);
    }
    return text;
}

/// The connection string with its scheme in lower case: libpq knows "postgresql://" and
/// "postgres://" only so, and would take "POSTGRESQL://…" for the name of a database.
std::string with_lower_case_scheme(std::string connection) {
    const std::size_t scheme_end = connection.find("://");
    if (scheme_end == std::string::npos) {
        return connection;
    }
    std::string scheme = connection.substr(0, scheme_end);
    std::ranges::transform(scheme, scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "postgresql" || scheme == "postgres") {
        connection.replace(0, scheme_end, scheme);
    }
    return connection;
}

/// Why a password is not one libpq reads: a '%' that does not begin two hexadecimal digits, or
/// a '/' that ends the user info before it.
constexpr std::string_view UNREADABLE_PASSWORD =
    "its password is not written as libpq reads it: percent-encode its '%', '/', '@', ':', '?' "
    "and '#' (%25, %2F, %40, %3A, %3F, %23)";

/// The connection string read as libpq reads it: the password it holds (empty without one), or
/// why libpq cannot read it. The message of a string that libpq cannot read may quote the part
/// it stumbled on, the password among them, so it is the message of the redacted string; when
/// that one reads, the fault lies in the password. A password that redacted() sees and libpq
/// does not would be taken for a host, a port or a database and quoted in libpq's message.
quimbrel::Result<std::string> password_of(const std::string& connection) {
    char* message = nullptr;
    const Options options(PQconninfoParse(connection.c_str(), &message));
    if (options) {
        std::string password;
        for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
            if (std::string_view(option->keyword) == "password" && option->val != nullptr) {
                password = option->val;
            }
        }
        if (password.empty() && holds_password(connection)) {
            return std::unexpected(quimbrel::Error(std::string(UNREADABLE_PASSWORD)));
        }
        return password;
    }
    PQfreemem(message);
    message = nullptr;
    const std::string shown_text = redacted(connection);
    const Options shown_options(PQconninfoParse(shown_text.c_str(), &message));
    std::string why =
        message != nullptr ? one_line(message) : std::string("libpq has not the memory to read it");
    PQfreemem(message);
    if (shown_options) {
        why = UNREADABLE_PASSWORD;
    }
    return std::unexpected(quimbrel::Error(why));
}

/// A value as the text PostgreSQL reads: a double in the shortest form that reads back to the
/// same bits.
std::string parameter_text(std::int64_t value) {
    std::array<char, 24> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return {buffer.data(), end};
}

std::string parameter_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    std::array<char, 32> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return {buffer.data(), end};
}

/// A column's text as the value of its type.
quimbrel::Result<SqlValue> column_value(Oid type, std::string_view text) {
    switch (type) {
        case INT2_OID:
        case INT4_OID:
        case INT8_OID: {
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(text.begin(), text.end(), value);
            if (error != std::errc() || end != text.end()) {
                return std::unexpected(
                    quimbrel::Error(fmt::format("the server sent \"{}\" for an integer", text)));
            }
            return SqlValue(value);
        }
        case FLOAT4_OID:
        case FLOAT8_OID:
        case NUMERIC_OID: {
            // from_chars reads "NaN", "Infinity" and "-Infinity" as strtod does.
            double value = 0;
            const auto [end, error] = std::from_chars(text.begin(), text.end(), value);
            if (error != std::errc() || end != text.end()) {
                return std::unexpected(quimbrel::Error(
                    error == std::errc::result_out_of_range
                        ? fmt::format("the number {} lies outside the range of a double", text)
                        : fmt::format("the server sent \"{}\" for a number", text)));
            }
            return SqlValue(value);
        }
        case BOOL_OID:
            return SqlValue(std::int64_t{text == "t" ? 1 : 0});
        default:
            return SqlValue(std::string(text));
    }
}

/// A notice of the server ("table … does not exist, skipping") is not the program's output.
void ignore_notice(void* /*context*/, const char* /*message*/) {}

class PostgresqlConnection final : public SqlConnection {
  public:
    explicit PostgresqlConnection(Connection connection) : connection_(std::move(connection)) {}

    std::string_view engine() const noexcept override { return "PostgreSQL"; }

    quimbrel::Result<> execute(std::string_view sql) override {
        const std::string text(sql);
        const PgResult result(PQexec(connection_.get(), text.c_str()));
        return checked(result.get());
    }

    quimbrel::Result<SqlRows> query(std::string_view sql,
                                    std::span<const SqlValue> params) override {
        if (params.size() > 65535) {
            return std::unexpected(quimbrel::Error(fmt::format(
                "a statement has {} parameters, more than PostgreSQL's 65535", params.size())));
        }
        std::vector<std::string> texts;
        texts.reserve(params.size());
        std::vector<const char*> values;
        std::vector<Oid> types;
        for (const SqlValue& param : params) {
            if (std::holds_alternative<std::monostate>(param)) {
                values.push_back(nullptr);
                types.push_back(0);
                continue;
            }
            if (const auto* integer = std::get_if<std::int64_t>(&param)) {
                texts.push_back(parameter_text(*integer));
                types.push_back(INT8_OID);
            } else if (const auto* number = std::get_if<double>(&param)) {
                texts.push_back(parameter_text(*number));
                types.push_back(FLOAT8_OID);
            } else {
                const auto& string = std::get<std::string>(param);
                if (string.find('\0') != std::string::npos) {
                    return std::unexpected(quimbrel::Error(fmt::format(
                        "parameter ${} holds a NUL character, which a PostgreSQL text cannot",
                        values.size() + 1)));
                }
                texts.push_back(string);
                types.push_back(0);
            }
            values.push_back(texts.back().c_str());
        }
        const std::string text(sql);
        const PgResult result(PQexecParams(connection_.get(), text.c_str(),
                                           static_cast<int>(params.size()), types.data(),
                                           values.data(), nullptr, nullptr, 0));
        if (auto ok = checked(result.get()); !ok) {
            return std::unexpected(ok.error());
        }
        return rows_of(result.get());
    }

    // The server only warns of a BEGIN within a transaction and of a COMMIT without one, where
    // SQLite fails: here they fail as there, since either is a fault of the store.
    quimbrel::Result<> begin_write() override {
        if (PQtransactionStatus(connection_.get()) == PQTRANS_INTRANS ||
            PQtransactionStatus(connection_.get()) == PQTRANS_INERROR) {
            return std::unexpected(quimbrel::Error("a transaction is open already"));
        }
        return execute("BEGIN");
    }

    quimbrel::Result<> commit() override {
        if (PQtransactionStatus(connection_.get()) == PQTRANS_IDLE) {
            return std::unexpected(quimbrel::Error("no transaction is open to commit"));
        }
        const PgResult result(PQexec(connection_.get(), "COMMIT"));
        if (auto ok = checked(result.get()); !ok) {
            return ok;
        }
        // The server ends a transaction in which a statement failed with a rollback, and says
        // so in the command's tag only.
        if (std::string_view(PQcmdStatus(result.get())) == "ROLLBACK") {
            return std::unexpected(quimbrel::Error(
                "the transaction was rolled back: one of its statements had failed"));
        }
        return {};
    }

    void rollback() noexcept override {
        if (PQtransactionStatus(connection_.get()) == PQTRANS_IDLE) {
            return;
        }
        const PgResult result(PQexec(connection_.get(), "ROLLBACK"));
    }

  private:
    /// Success for a statement that ran; otherwise the server's message, with its SQLSTATE, its
    /// detail and its hint, or that the connection is gone.
    quimbrel::Result<> checked(const PGresult* result) const {
        const ExecStatusType status =
            result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ||
            status == PGRES_EMPTY_QUERY) {
            return {};
        }
        if (PQstatus(connection_.get()) == CONNECTION_BAD) {
            const char* message = result != nullptr ? PQresultErrorMessage(result) : "";
            if (message[0] == '\0') {
                message = PQerrorMessage(connection_.get());
            }
            return std::unexpected(quimbrel::Error(fmt::format(
                "the connection to the PostgreSQL server is lost: {}", one_line(message))));
        }
        if (result == nullptr) {
            return std::unexpected(quimbrel::Error(one_line(PQerrorMessage(connection_.get()))));
        }
        if (status != PGRES_FATAL_ERROR && status != PGRES_NONFATAL_ERROR) {
            return std::unexpected(quimbrel::Error(
                fmt::format("the server answered with {}, not rows", PQresStatus(status))));
        }
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        std::string text =
            primary != nullptr ? std::string(primary) : one_line(PQresultErrorMessage(result));
        if (state != nullptr) {
            text += fmt::format(" (SQLSTATE {})", state);
        }
        std::vector<std::string> causes;
        for (const int field : std::array<int, 2>{PG_DIAG_MESSAGE_DETAIL, PG_DIAG_MESSAGE_HINT}) {
            if (const char* more = PQresultErrorField(result, field); more != nullptr) {
                causes.push_back(one_line(more));
            }
        }
        return std::unexpected(quimbrel::Error(std::move(text), std::move(causes)));
    }

    static quimbrel::Result<SqlRows> rows_of(const PGresult* result) {
        const int row_count = PQntuples(result);
        const int column_count = PQnfields(result);
        SqlRows rows;
        rows.reserve(static_cast<std::size_t>(row_count));
        for (int r = 0; r < row_count; ++r) {
            std::vector<SqlValue>& row = rows.emplace_back();
            row.reserve(static_cast<std::size_t>(column_count));
            for (int c = 0; c < column_count; ++c) {
                if (PQgetisnull(result, r, c) != 0) {
                    row.emplace_back();
                    continue;
                }
                const std::string_view text(PQgetvalue(result, r, c),
                                            static_cast<std::size_t>(PQgetlength(result, r, c)));
                auto value = column_value(PQftype(result, c), text);
                if (!value) {
                    return std::unexpected(quimbrel::Error(
                        fmt::format("column {} ({}) of the server's rows: {}", c + 1,
                                    PQfname(result, c), value.error().text())));
                }
                row.push_back(std::move(*value));
            }
        }
        return rows;
    }

    Connection connection_;
};

}  // namespace

quimbrel::Result<std::unique_ptr<SqlConnection>> open_postgresql(const std::string& connection) {
    const std::string shown_text = redacted(connection);
    const auto failed = [&](std::string_view why) {
        return std::unexpected(quimbrel::Error(
            fmt::format("cannot connect to the records at {}: {}", shown_text, why)));
    };
    const std::string target = with_lower_case_scheme(connection);
    const auto password = password_of(target);
    if (!password) {
        return failed(password.error().text());
    }

    // The keywords before "dbname" are defaults the connection string may override, those after
    // it hold whatever it says: kmvcal reads and writes its texts in UTF-8.
    std::vector<const char*> keywords{"fallback_application_name"};
    std::vector<const char*> values{"kmvcal"};
    if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
        keywords.push_back("connect_timeout");
        values.push_back(DEFAULT_CONNECT_TIMEOUT);
    }
    keywords.insert(keywords.end(), {"dbname", "client_encoding", nullptr});
    values.insert(values.end(), {target.c_str(), "UTF8", nullptr});
    Connection opened(PQconnectdbParams(keywords.data(), values.data(), 1));
    if (!opened) {
        return failed("libpq has not the memory for a connection");
    }
    if (PQstatus(opened.get()) != CONNECTION_OK) {
        // libpq's messages never quote the password; should one quote the connection string
        // or the password all the same, the message shows neither.
        std::string message = one_line(PQerrorMessage(opened.get()));
        message = without(std::move(message), connection, shown_text);
        message = without(std::move(message), target, shown_text);
        // A password of a few characters may be any word's part: it is not looked for.
        if (password->size() >= 4) {
            message = without(std::move(message), *password, "***");
        }
        return failed(message);
    }
    PQsetNoticeProcessor(opened.get(), ignore_notice, nullptr);
    auto made = std::make_unique<PostgresqlConnection>(std::move(opened));
    // A server before PostgreSQL 12 writes a double that reads back to the same bits only with
    // extra_float_digits = 3 (17 digits); a later one writes the shortest such form with any
    // value above 0.
    if (auto set = made->execute("SET extra_float_digits = 3"); !set) {
        return failed(set.error().text());
    }
    return std::unique_ptr<SqlConnection>(std::move(made));
}

}  // namespace kmvcal
