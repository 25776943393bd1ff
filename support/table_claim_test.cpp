/*
 * Checks the claim that keeps a table to one holder at a time, and the record of a run in progress
 * that is kept in a file beside the lock. The claim tests take, move and drop claims on lock files
 * in a temporary folder and ask in between who holds them. The record tests write a sample run,
 * read it back, replace it and remove it, then give broken texts to both the parser and the file
 * reader.
 */
#include "support/table_claim.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"

namespace support {
namespace {

using ::testing::HasSubstr;

// The values stand out of index order (30, 31, 12) and include a negative and a zero; the tests
// compare what they read back with this whole run.
RunInProgress sample_run() {
    RunInProgress run;
    run.pid = 4242;
    run.started = "2026-12-25T18:00:00.000000Z";
    run.root = "/opt/bench/ulvane";
    run.region = "KMVSH";
    run.values = {
        {.index = 30, .name = "KMVSH_AO_00", .type = 'W', .length = 2, .value = -8191},
        {.index = 31, .name = "KMVSH_AO_01", .type = 'W', .length = 2, .value = 120},
        {.index = 12, .name = "KMVSH_KMVSetOutputRelay", .type = 'B', .length = 1, .value = 0}};
    return run;
}

TEST(TableClaimTest, ASecondClaimIsRefusedWithTheHoldersPidUntilTheFirstGoes) {
    const qtest::TempDir dir;
    const std::string lock = claim_files(dir.path().string(), "KMVSH").lock;
    EXPECT_EQ(TableClaim::holder(lock).value(), std::nullopt);  // no file yet
    {
        // The inner scope sets the claim's lifetime: its destruction at the closing brace is what
        // lets go of the lock.
        auto first = TableClaim::take(lock);
        ASSERT_TRUE(first.has_value()) << first.error().message;
        // A claim excludes its own process too, so one process can play both the holder and the
        // one refused.
        const auto second = TableClaim::take(lock);
        ASSERT_FALSE(second.has_value());
        ASSERT_TRUE(second.error().held());
        EXPECT_EQ(second.error().holder->pid, this_process_id());
        EXPECT_EQ(second.error().message,
                  "process " + std::to_string(this_process_id()) + " holds " + lock);
        const auto holder = TableClaim::holder(lock).value();
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(holder->pid, this_process_id());
    }
    // Released with the first: free to look at and to take again; the file stays.
    EXPECT_EQ(TableClaim::holder(lock).value(), std::nullopt);
    // This claim is a temporary that ends with the statement, so the next check sees the file with
    // nobody holding it.
    EXPECT_TRUE(TableClaim::take(lock).has_value());
    EXPECT_TRUE(std::filesystem::exists(lock));
}

TEST(TableClaimTest, AMovedClaimIsHeldOnceAndReleasedOnce) {
    const qtest::TempDir dir;
    const std::string lock = (dir / "t.lock").string();
    // Declared outside the inner scope so that the moved-from claim is destroyed first, while this
    // one still has the lock.
    std::optional<TableClaim> kept;
    {
        auto taken = TableClaim::take(lock);
        ASSERT_TRUE(taken.has_value());
        kept.emplace(std::move(*taken));
    }
    // Had the moved-from claim let go of the lock when it was destroyed, this take would succeed.
    EXPECT_FALSE(TableClaim::take(lock).has_value());
    kept.reset();
    EXPECT_TRUE(TableClaim::take(lock).has_value());
}

TEST(TableClaimTest, ALockFileThatCannotBeMadeIsAnErrorNamingIt) {
    const qtest::TempDir dir;
    // The folders in between do not exist and take() does not make them, so the file cannot be
    // opened.
    const std::string lock = (dir / "no" / "such" / "t.lock").string();
    const auto taken = TableClaim::take(lock);
    ASSERT_FALSE(taken.has_value());
    // Nobody holds the lock here: held() tells a refusal by a holder from a failure of the system.
    EXPECT_FALSE(taken.error().held());
    EXPECT_THAT(taken.error().message, HasSubstr("cannot open the lock file " + lock + ": "));
}

TEST(TableClaimTest, FileNamesKeepTheRegionInsideTheRootFolder) {
    // Letters, '.', '-' and '_' stay as they are, while a backslash, a space and each byte of a
    // UTF-8 character become % and two hex digits: "..\\x y" gives "..%5Cx%20y". With its
    // separator escaped, the ".." is only part of a file name.
    const struct {
        const char* region;
        const char* lock;
        const char* record;
    } cases[] = {
        {"KMVSH", "kmvcal-KMVSH.lock", "kmvcal-KMVSH.run"},
        {"a.b-c_d", "kmvcal-a.b-c_d.lock", "kmvcal-a.b-c_d.run"},
        {"..\\x y", "kmvcal-..%5Cx%20y.lock", "kmvcal-..%5Cx%20y.run"},
        {"\xc3\xa9", "kmvcal-%C3%A9.lock", "kmvcal-%C3%A9.run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        const ClaimFiles files = claim_files("/r", c.region);
        // Joined by std::filesystem::path so that the separator is the platform's own.
        EXPECT_EQ(files.lock, (std::filesystem::path("/r") / c.lock).string());
        EXPECT_EQ(files.record, (std::filesystem::path("/r") / c.record).string());
    }
}

TEST(RunRecordFileTest, IsWrittenWholeReadBackAndRemoved) {
    const qtest::TempDir dir;
    const std::string path = claim_files(dir.path().string(), "KMVSH").record;
    // A record that was never written reads as nothing, not as an error.
    EXPECT_EQ(read_record(path).value(), std::nullopt);
    const RunInProgress run = sample_run();
    ASSERT_TRUE(write_record(path, run).has_value());
    EXPECT_EQ(read_record(path).value(), run);
    // A new record replaces the old one whole, and no temporary stays beside it.
    RunInProgress next = run;
    // One value fewer makes the new text shorter than the old, so a tail left over from the old
    // one would show.
    next.values.pop_back();
    next.pid = 7;
    ASSERT_TRUE(write_record(path, next).has_value());
    EXPECT_EQ(read_record(path).value(), next);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    ASSERT_TRUE(remove_record(path).has_value());
    EXPECT_EQ(read_record(path).value(), std::nullopt);
    EXPECT_TRUE(remove_record(path).has_value());  // nothing to remove is no error
}

TEST(RunRecordFileTest, FindsAHeldValueByIndexAndName) {
    const RunInProgress run = sample_run();
    // An ASSERT, because the next line dereferences the result.
    ASSERT_NE(run.find(31, "KMVSH_AO_01"), nullptr);
    EXPECT_EQ(run.find(31, "KMVSH_AO_01")->value, 120);
    EXPECT_EQ(run.find(30, "KMVSH_AO_01"), nullptr);  // another record of that name
    // The name exists, but at index 30: index and name must both match.
    EXPECT_EQ(run.find(99, "KMVSH_AO_00"), nullptr);
}

TEST(RunRecordFileTest, ATextThatIsNotAWholeRecordIsRefusedNamingTheFile) {
    const std::string whole = record_text(sample_run());
    // The hand-written texts differ from a good record in one point each: version 2 instead of 1,
    // an entry without its "value", the type "WW" instead of a single letter.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"another version", R"({"run_in_progress":2,"pid":1,"started":"","root":"/","region":"R",)"
                            R"("values":[]})"},
        {"a value missing", R"({"run_in_progress":1,"pid":1,"started":"","root":"/","region":"R",)"
                            R"("values":[{"index":1,"name":"A","type":"W","length":2}]})"},
        {"a type of two letters",
         R"({"run_in_progress":1,"pid":1,"started":"","root":"/","region":"R",)"
         R"("values":[{"index":1,"name":"A","type":"WW","length":2,"value":0}]})"},
        {"a stray byte", std::string("{\"run_in_progress\":1\xff")},
    };
    const qtest::TempDir dir;
    const std::string path = (dir / "t.run").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The parser is tried alone first, then through a file, since the reader's error must also
        // name the path.
        EXPECT_FALSE(parse_record(c.text).has_value());
        qtest::write_file(path, c.text);
        const auto read = read_record(path);
        ASSERT_FALSE(read.has_value());
        EXPECT_THAT(read.error().text(), HasSubstr(path + ": "));
        // 0xFF occurs in no UTF-8 text, so the message must not pass the stray byte on.
        EXPECT_THAT(read.error().text(), ::testing::Not(HasSubstr("\xff")));
    }
}

}  // namespace
}  // namespace support
