// What only the SQLite engine has: the file it opens or makes, its journal, its waiting for
// another writer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_files.h"
#include "tools/kmvcal/records/records.h"
#include "tools/kmvcal/records/sqlite_connection.h"

namespace kmvcal::sql_store_test {
namespace {

namespace fs = std::filesystem;

// Opens in `use` mode and folds both outcomes into one string, so one comparison checks a refusal
// or a success. The store is closed again on return, but a file it made stays on disk for the next
// step of a test.
std::string open_error(const std::string& path) {
    auto store = open_records(RecordsPlace{RecordsPlace::Engine::sqlite, path}, OpenMode::use);
    return store ? std::string("(opened)") : store.error().text();
}

/// The one value of a statement's one row.
SqlValue value_of(SqlConnection& db, std::string_view sql) {
    // A failed query is reported as a test failure here and then yields `SqlValue()`, as does a
    // result without rows. A caller therefore can't tell a missing row from a NULL by the value
    // alone.
    auto rows = db.query(sql);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows && !rows->empty() && !rows->front().empty() ? rows->front().front() : SqlValue();
}

TEST(SqliteFileTest, WhatIsNotARegularFileIsRefused) {
    const qtest::TempDir dir("kmvcal-sqlite");
    const std::string fifo = (dir / "fifo").string();
    // Opening a FIFO can block until its other end is opened, so the kind of file has to be found
    // out without a plain blocking open, or this test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string folder = (dir / "folder").string();
    fs::create_directory(folder);
    const std::string link = (dir / "to-folder").string();
    fs::create_directory_symlink(folder, link);
    for (const std::string& path : {fifo, std::string("/dev/null"), folder, link}) {
        SCOPED_TRACE(path);
        // The path appears twice: once from the general prefix and once from the reason. For
        // `link` both name the link itself, though it is the folder behind it that isn't a regular
        // file.
        EXPECT_EQ(open_error(path),
                  "cannot open the records file " + path + ": " + path + " is not a regular file");
    }
    const std::string dangling = (dir / "dangling").string();
    fs::create_symlink(dir / "gone.sqlite", dangling);
    EXPECT_EQ(open_error(dangling), "cannot open the records file " + dangling +
                                        ": it is a symbolic link to a file that does not exist");
    // Creating a file through a dangling link would make the link's target, so the refusal must
    // come before anything is created.
    EXPECT_FALSE(fs::exists(dir / "gone.sqlite"));
    EXPECT_EQ(open_error((dir / "no-folder" / "kmvcal.sqlite").string()),
              "cannot open the records file " + (dir / "no-folder" / "kmvcal.sqlite").string() +
                  ": its folder " + (dir / "no-folder").string() +
                  " does not exist (--records names other records)");
}

TEST(SqliteFileTest, LinksAreFollowedOnlyToThisUsersFiles) {
    const qtest::TempDir dir("kmvcal-sqlite");
    const std::string own = (dir / "own.sqlite").string();
    // The store is a temporary, closed at the end of this statement; only the file is needed
    // afterwards.
    ASSERT_TRUE(open_records(RecordsPlace{RecordsPlace::Engine::sqlite, own}, OpenMode::use));
    const std::string own_link = (dir / "own-link").string();
    fs::create_symlink(own, own_link);
    EXPECT_EQ(open_error(own_link), "(opened)");

    // The skip leaves the test at this point, so the checks of the user's own link above run for
    // every user and only those below need root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a file of another user needs root to make";
    }
    const std::string foreign = (dir / "foreign.sqlite").string();
    ASSERT_TRUE(open_records(RecordsPlace{RecordsPlace::Engine::sqlite, foreign}, OpenMode::use));
    // Root can open the file whoever owns it, so the refusal below can only come from comparing
    // owners, not from a denied permission.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const std::string link = (dir / "foreign-link").string();
    fs::create_symlink(foreign, link);
    EXPECT_EQ(open_error(link), "cannot open the records file " + link +
                                    ": it is a symbolic link to a file of another user");
    // The file itself, named as it is, is another user's to share: not refused.
    EXPECT_EQ(open_error(foreign), "(opened)");
}

TEST(SqliteFileTest, NewFileIsMadeReadableByAllWritableByItsOwner) {
    const qtest::TempDir dir("kmvcal-sqlite");
    // The mode must come out the same under each mask. Creating with 0644 alone would not do:
    // under 077 it gives 0644 & ~077 = 0600, which others can't read.
    for (const ::mode_t mask : {::mode_t{022}, ::mode_t{0}, ::mode_t{077}}) {
        SCOPED_TRACE(mask);
        // The mask is written in decimal, so 022, 0 and 077 give m18, m0 and m63: a new file for
        // each round.
        const std::string path = (dir / ("m" + std::to_string(mask) + ".sqlite")).string();
        // The umask belongs to the whole process, so it is put back straight after the open,
        // before an assertion can leave the test.
        const ::mode_t before = ::umask(mask);
        auto opened = open_sqlite(path);
        ::umask(before);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_TRUE(opened->made);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask 07777 drops the file type bits and keeps the permissions with the set-id and
        // sticky bits: 0100644 becomes 0644.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    // Opened again: not made, and its schema made by the first store is kept.
    const std::string path = (dir / "again.sqlite").string();
    ASSERT_TRUE(open_records(RecordsPlace{RecordsPlace::Engine::sqlite, path}, OpenMode::use));
    auto again = open_sqlite(path);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(again->made);
    EXPECT_EQ(value_of(*again->connection, "SELECT version FROM schema_version"),
              SqlValue(std::int64_t{SCHEMA_VERSION}));
    // An empty file (made by hand) is a new database.
    const std::string empty = (dir / "empty.sqlite").string();
    qtest::write_file(empty, "");
    auto made = open_sqlite(empty);
    ASSERT_TRUE(made) << made.error().text();
    // `made` is true although the file was there before: what counts is that it holds no database
    // yet.
    EXPECT_TRUE(made->made);
}

TEST(SqliteFileTest, WalJournalAndForeignKeys) {
    const qtest::TempDir dir("kmvcal-sqlite");
    auto opened = open_sqlite((dir / "kmvcal.sqlite").string());
    ASSERT_TRUE(opened) << opened.error().text();
    SqlConnection& db = *opened->connection;
    EXPECT_EQ(db.engine(), "SQLite");
    // SQLite keeps WAL mode in the file, but foreign keys and the busy timeout belong to a
    // connection, so they have to be set at every open. The timeout is in milliseconds: 60'000 is
    // one minute.
    EXPECT_EQ(value_of(db, "PRAGMA journal_mode"), SqlValue(std::string("wal")));
    EXPECT_EQ(value_of(db, "PRAGMA foreign_keys"), SqlValue(std::int64_t{1}));
    EXPECT_EQ(value_of(db, "PRAGMA busy_timeout"), SqlValue(std::int64_t{60'000}));
    // Parameters by their numbers, one used twice, each of its type.
    const SqlValue params[] = {SqlValue(std::int64_t{-7}), SqlValue(0.1), SqlValue("a'b"),
                               SqlValue()};
    // Four values fill five columns, as $1 is used twice: -7 and -7 * 2 = -14. The quote in a'b
    // would break the statement if values were pasted into its text.
    auto row = db.query("SELECT $1, $2, $3, $4, $1 * 2", params);
    ASSERT_TRUE(row) << row.error().text();
    ASSERT_EQ(row->size(), 1u);
    EXPECT_EQ(row->front(),
              (std::vector<SqlValue>{SqlValue(std::int64_t{-7}), SqlValue(0.1), SqlValue("a'b"),
                                     SqlValue(), SqlValue(std::int64_t{-14})}));
    // In order, each once; "$n" in quoted text and comments is not a parameter.
    auto quoted = db.query(R"(SELECT '$2', $1, "$3" /* $4 */ FROM (SELECT 1 AS "$3") -- $5)",
                           std::span(params, 1));
    ASSERT_TRUE(quoted) << quoted.error().text();
    // Only $1 is bound, to -7. '$2' comes back as text and "$3" is the inner query's column,
    // holding 1. If any of $2 to $5 were counted as a parameter, the query would fail for want of
    // a value.
    EXPECT_EQ(*quoted,
              (SqlRows{{SqlValue("$2"), SqlValue(std::int64_t{-7}), SqlValue(std::int64_t{1})}}));
    const auto too_few = db.query("SELECT $1, $2", std::span(params, 1));
    ASSERT_FALSE(too_few);
    EXPECT_EQ(too_few.error().text(), "the statement's parameter $2 has no value (1 given)");
    const auto wrong = db.query("SELECT * FROM nowhere");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "no such table: nowhere");
}

// A second writer waits for the first to commit, instead of failing at once as "database is
// locked".
TEST(SqliteFileTest, AWriterWaitsForTheOther) {
    const qtest::TempDir dir("kmvcal-sqlite");
    const std::string path = (dir / "kmvcal.sqlite").string();
    auto first = open_sqlite(path);
    auto second = open_sqlite(path);
    ASSERT_TRUE(first && second);
    SqlConnection& a = *first->connection;
    SqlConnection& b = *second->connection;
    // Made before the transaction begins, so the table is already committed and the second
    // connection can insert into it.
    ASSERT_TRUE(a.execute("CREATE TABLE t (who TEXT)"));
    ASSERT_TRUE(a.begin_write());
    ASSERT_TRUE(a.execute("INSERT INTO t VALUES ('a')"));
    std::atomic<bool> trying{false};
    std::atomic<bool> a_committing{false};
    std::atomic<bool> b_began_early{false};
    std::string b_error;
    // Declared after everything it captures, the thread is joined before any of that is destroyed,
    // even when a failed assertion leaves the test early.
    std::jthread writer([&] {
        trying = true;
        auto begun = b.begin_write();
        if (!begun) {
            b_error = begun.error().text();
            return;
        }
        b_began_early = !a_committing;
        auto done = b.execute("INSERT INTO t VALUES ('b')");
        // When the insert failed, its result is passed on in place of a commit, so `b_error` gets
        // the insert's message.
        auto committed = done ? b.commit() : done;
        if (!committed) {
            b_error = committed.error().text();
        }
    });
    while (!trying) {
        std::this_thread::yield();
    }
    // Giving the other writer a moment to meet the lock; the test holds whether it did or not.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the commit, not after: the other writer may begin the moment the lock is
    // released, and would then wrongly be counted as early.
    a_committing = true;
    ASSERT_TRUE(a.commit());
    // `b_error` is a plain string written by the thread, so it may be read only after the join.
    writer.join();
    EXPECT_EQ(b_error, "");
    EXPECT_FALSE(b_began_early);
    auto rows = a.query("SELECT who FROM t ORDER BY rowid");
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (SqlRows{{SqlValue("a")}, {SqlValue("b")}}));
}

// Benches' first runs at once on a file none has made yet: one makes the file, whoever comes
// first the schema, and no one is told to run kmvcal records init.
TEST(SqliteFileTest, FirstUsesAtOnceShareOneSchema) {
    const qtest::TempDir dir("kmvcal-sqlite");
    const RecordsPlace place{RecordsPlace::Engine::sqlite, (dir / "kmvcal.sqlite").string()};
    constexpr std::size_t USERS = 8;
    // Sized before the threads start and not resized after, so each thread can write its own
    // element without a lock.
    std::vector<std::string> errors(USERS);
    {
        // The inner block ends by joining the threads, so `errors` is complete when it is read
        // below.
        std::vector<std::jthread> users;
        for (std::size_t u = 0; u < USERS; ++u) {
            // `u` is captured by value, since the loop goes on changing it while the threads run.
            // Each thread opens a store of its own; none is shared.
            users.emplace_back([&, u] {
                auto store = open_records(place, OpenMode::use);
                if (!store) {
                    errors[u] = store.error().text();
                    return;
                }
                StoredRun run;
                // The index is the last digit of the seconds, so user 7 starts at 10:00:07.000Z.
                // The time stays well formed only up to ten users.
                run.started = "2026-12-24T10:00:0" + std::to_string(u) + ".000Z";
                run.finished = run.started;
                run.source = "sweep";
                run.folder = "/runs/" + std::to_string(u);
                run.verdict = "fail";
                auto added = (*store)->add_run(run);
                // Two things can go wrong: the call fails, or it succeeds but returns false
                // because the run was not added. Either one leaves a message for the check below.
                if (!added || !*added) {
                    errors[u] = added ? "not added" : added.error().text();
                }
            });
        }
    }
    for (const auto& error : errors) {
        EXPECT_EQ(error, "");
    }
    auto store = open_records(place, OpenMode::use);
    ASSERT_TRUE(store) << store.error().text();
    auto runs = (*store)->runs({});
    ASSERT_TRUE(runs) << runs.error().text();
    EXPECT_EQ(runs->size(), USERS);
}

TEST(SqliteFileTest, AFileThatIsNotADatabaseIsRefused) {
    const qtest::TempDir dir("kmvcal-sqlite");
    const std::string path = (dir / "kmvcal.sqlite").string();
    // The file must have content, because an empty one would be taken for a new database and
    // accepted.
    qtest::write_file(path, std::string(8192, 'x'));
    EXPECT_EQ(open_error(path),
              "cannot open the records file " + path + ": file is not a database");
    EXPECT_EQ(qtest::read_file(path), std::string(8192, 'x'));  // left as it was
}

}  // namespace
}  // namespace kmvcal::sql_store_test
