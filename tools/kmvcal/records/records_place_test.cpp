#include "tools/kmvcal/records/records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kmvcal::records_place_test {
namespace {

using Engine = RecordsPlace::Engine;

// The text of --records, KMVCAL_RECORDS or a setting: a PostgreSQL URI whole (libpq reads it),
// "sqlite:" and a path, or a path; nothing, or "sqlite:" without a path, is no place.
TEST(RecordsPlaceTest, TheTextNamesTheEngine) {
    struct Case {
        std::string_view text;
        Engine engine;
        std::string_view target;
    };
    const std::vector<Case> cases{
        {"postgresql://kmv:pw@lab-db/kmvcal", Engine::postgresql,
         "postgresql://kmv:pw@lab-db/kmvcal"},
        {"postgres://lab-db:5433/kmvcal?sslmode=require", Engine::postgresql,
         "postgres://lab-db:5433/kmvcal?sslmode=require"},
        {"POSTGRESQL://lab-db/kmvcal", Engine::postgresql, "POSTGRESQL://lab-db/kmvcal"},
        {"Postgres://lab-db", Engine::postgresql, "Postgres://lab-db"},
        {"sqlite:/srv/bench/log/kmvcal.sqlite", Engine::sqlite, "/srv/bench/log/kmvcal.sqlite"},
        {"SQLite:records.sqlite", Engine::sqlite, "records.sqlite"},
        {"/srv/bench/log/kmvcal.sqlite", Engine::sqlite, "/srv/bench/log/kmvcal.sqlite"},
        {"log/kmvcal.sqlite", Engine::sqlite, "log/kmvcal.sqlite"},
        // Not a URI of libpq's: a file of that name.
        {"postgresql:lab-db", Engine::sqlite, "postgresql:lab-db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto place = records_place(c.text);
        ASSERT_TRUE(place) << place.error().text();
        EXPECT_EQ(place->engine, c.engine);
        EXPECT_EQ(place->target, c.target);
    }

    const auto empty = records_place("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "the records' place is empty");
    const auto no_file = records_place("sqlite:");
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error().text(), "the records' place sqlite: names no file");
}

// Every form in which libpq takes a password has it hidden, and only it: the user info of a URI
// (with an '@' percent-encoded in it), a "password" parameter of the URI's query wherever it
// stands, the keyword form with a plain, a quoted or an escaped value. Without a password the
// text stays as it is.
TEST(RecordsPlaceTest, RedactedHidesEveryPassword) {
    struct Case {
        std::string_view connection;
        std::string_view shown;
        bool password;
    };
    const std::vector<Case> cases{
        {"postgresql://kmv:s3cret@lab-db/kmvcal", "postgresql://kmv:***@lab-db/kmvcal", true},
        {"postgres://kmv:s3cret@lab-db:5432", "postgres://kmv:***@lab-db:5432", true},
        {"POSTGRESQL://kmv:s3cret@lab-db", "POSTGRESQL://kmv:***@lab-db", true},
        {"postgresql://kmv@lab-db/kmvcal", "postgresql://kmv@lab-db/kmvcal", false},
        {"postgresql://kmv:p%40ss%2Fw@lab-db:5432/kmvcal",
         "postgresql://kmv:***@lab-db:5432/kmvcal", true},
        // A '/' of the password not percent-encoded: libpq reads no password, but it is one.
        {"postgresql://kmv:pa/ss@lab-db/kmvcal", "postgresql://kmv:***@lab-db/kmvcal", true},
        {"postgresql://lab-db:5432/kmv@cal", "postgresql://lab-db:5432/kmv@cal", false},
        {"postgresql://kmv@lab-db/kmvcal?password=x&sslmode=require",
         "postgresql://kmv@lab-db/kmvcal?password=***&sslmode=require", true},
        {"postgresql://kmv@lab-db/kmvcal?sslmode=require&password=x",
         "postgresql://kmv@lab-db/kmvcal?sslmode=require&password=***", true},
        {"postgresql://kmv:one@lab-db/kmvcal?password=two",
         "postgresql://kmv:***@lab-db/kmvcal?password=***", true},
        {"postgresql://lab-db/kmvcal?sslmode=verify-full&sslpassword=k",
         "postgresql://lab-db/kmvcal?sslmode=verify-full&sslpassword=k", false},
        {"host=lab-db password=secret user=kmv", "host=lab-db password=*** user=kmv", true},
        {"host=lab-db password = secret user=kmv", "host=lab-db password = *** user=kmv", true},
        {"host=lab-db password='a b' user=kmv", "host=lab-db password=*** user=kmv", true},
        {"host=lab-db password='it\\'s' user=kmv", "host=lab-db password=*** user=kmv", true},
        {"host=lab-db password=a\\ b user=kmv", "host=lab-db password=*** user=kmv", true},
        {"host=lab-db user=kmv dbname=kmvcal", "host=lab-db user=kmv dbname=kmvcal", false},
        // libpq reads what follows the blanks after '=' as the value, another keyword's text too.
        {"host=lab-db password= user=kmv", "host=lab-db password= ***", true},
        {"host=lab-db user=kmv password=", "host=lab-db user=kmv password=***", false},
        {"/srv/bench/log/kmvcal.sqlite", "/srv/bench/log/kmvcal.sqlite", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        EXPECT_EQ(redacted(c.connection), c.shown);
        EXPECT_EQ(holds_password(c.connection), c.password);
    }
}

// A place as messages show it: a file by its path, a database by its redacted connection string.
TEST(RecordsPlaceTest, ShownHidesThePasswordOfADatabaseOnly) {
    EXPECT_EQ(shown({.engine = Engine::postgresql, .target = "postgresql://kmv:pw@lab-db/k"}),
              "postgresql://kmv:***@lab-db/k");
    // A file's path is not a connection string, whatever it looks like.
    EXPECT_EQ(shown({.engine = Engine::sqlite, .target = "/srv/password=x/kmvcal.sqlite"}),
              "/srv/password=x/kmvcal.sqlite");
    EXPECT_EQ(shown({.engine = Engine::history_file, .target = "/srv/log/history.jsonl"}),
              "/srv/log/history.jsonl");
}

}  // namespace
}  // namespace kmvcal::records_place_test
