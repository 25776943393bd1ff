// The record of a sweep in progress on a table of the test's own: written whole with the headers
// of its records, given back to the same table only, and what a refused claim says.
#include "tools/kmvcal/commands/run_in_progress.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace kmvcal {
namespace {

using support::RunInProgress;
using ::testing::HasSubstr;

// A table of two analog channels, its place, the record's path, and the lines said.
struct RecordBench {
    RecordBench()
        : bench(8, 2),
          place{bench.table.dir(), bench.table.region()},
          path(support::claim_files(place.root, place.region).record) {}

    // Each value differs from what energise() writes, so a reading shows at once whether the saved
    // values came back. The negative output also checks that the sign survives the file.
    static SavedOutputs saved() {
        return {.channels = {0, 1},
                .output_names = {"KMVSH_AO_00", "KMVSH_AO_01"},
                .outputs = {100, -110},
                .relay_name = "KMVSH_KMVSetOutputRelay",
                .relay = 0};
    }
    // The outputs as a sweep leaves them energised.
    void energise() const {
        bench.catalogue.ao[0]->write_short(-8191);
        bench.catalogue.ao[1]->write_short(-8191);
        bench.catalogue.set_output_relay->write_byte(1);
    }
    // In the order first output, second output, relay request: {100, -110, 0} means given back,
    // {-8191, -8191, 1} means left as energised.
    std::vector<int> outputs() const {
        return {bench.catalogue.ao[0]->read_short(), bench.catalogue.ao[1]->read_short(),
                bench.catalogue.set_output_relay->read_u8()};
    }
    // The returned function holds a pointer to this bench, so it must not be called once the bench
    // is gone.
    Say say() {
        return [this](std::string_view line) { said.emplace_back(line); };
    }

    // Declared ahead of place and path, which the constructor derives from it: members are
    // initialised in the order of their declaration.
    ulvlibsh::testing::AttachedTable bench;
    TablePlace place;
    std::string path;
    std::vector<std::string> said;
};

// Reads the file back through support::read_record, so that what is checked is the record as
// stored and not the one in memory.
TEST(FileRunRecordTest, KeepsTheSavedValuesWithTheirHeadersUntilGivenBack) {
    RecordBench b;
    FileRunRecord record(b.bench.attached, b.place, b.path, b.say());
    ASSERT_TRUE(record.saving(RecordBench::saved()).has_value());
    const auto kept = support::read_record(b.path).value();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->pid, support::this_process_id());
    EXPECT_EQ(kept->region, b.place.region);
    EXPECT_EQ(kept->root, record_root(b.place.root));
    const ulvlibsh::LibShItem& ao1 = *b.bench.catalogue.ao[1];
    const ulvlibsh::LibShItem& relay = *b.bench.catalogue.set_output_relay;
    // An ASSERT, because the checks below index the values: two outputs, then the relay request.
    ASSERT_EQ(kept->values.size(), 3u);
    // The second output is the telling one: its index, its name and its negative value would all
    // differ if names and values were paired wrongly.
    EXPECT_EQ(
        kept->values[1],
        (support::HeldValue{
            .index = ao1.index(), .name = "KMVSH_AO_01", .type = 'W', .length = 2, .value = -110}));
    EXPECT_EQ(kept->values[2], (support::HeldValue{.index = relay.index(),
                                                   .name = "KMVSH_KMVSetOutputRelay",
                                                   .type = 'B',
                                                   .length = 1,
                                                   .value = 0}));
    record.given_back();
    EXPECT_FALSE(std::filesystem::exists(b.path));
    // given_back() speaks only when the removal fails.
    EXPECT_TRUE(b.said.empty());
}

TEST(FileRunRecordTest, ARecordThatCannotBeWrittenIsAnErrorNamingItsFile) {
    RecordBench b;
    // The folder "no" does not exist under the table's root, so the file cannot be created there.
    const std::string nowhere = (std::filesystem::path(b.place.root) / "no" / "t.run").string();
    FileRunRecord record(b.bench.attached, b.place, nowhere, b.say());
    const auto kept = record.saving(RecordBench::saved());
    ASSERT_FALSE(kept.has_value());
    EXPECT_THAT(kept.error().text(), HasSubstr(nowhere));
}

// Stands in for a killed run by leaving out given_back(): the record stays on disk while the
// outputs hold the energised values.
TEST(UnfinishedRunTest, GivesBackTheSavedValuesNotTheEnergisedOnesAndRemovesTheRecord) {
    RecordBench b;
    FileRunRecord record(b.bench.attached, b.place, b.path, b.say());
    ASSERT_TRUE(record.saving(RecordBench::saved()).has_value());
    b.energise();  // the run was killed here

    const auto outcome = give_back_unfinished(b.bench.attached, b.place, b.path, b.say());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(*outcome, Unfinished::given_back);
    EXPECT_EQ(b.outputs(), (std::vector<int>{100, -110, 0}));
    EXPECT_FALSE(std::filesystem::exists(b.path));
    // One line for the record found and one for the values given back; an ASSERT, since both are
    // indexed below.
    ASSERT_EQ(b.said.size(), 2u);
    EXPECT_THAT(b.said[0], HasSubstr("a run that did not finish (process " +
                                     std::to_string(support::this_process_id())));
    EXPECT_EQ(b.said[1],
              "outputs given back: KMVSH_AO_00 = 100, KMVSH_AO_01 = -110, "
              "KMVSH_KMVSetOutputRelay = 0");

    // Nothing left: nothing to give back, nothing written.
    b.energise();
    // The first call removed the record, so a second one must report none and leave the newly
    // energised outputs alone.
    EXPECT_EQ(give_back_unfinished(b.bench.attached, b.place, b.path, b.say()).value(),
              Unfinished::none);
    EXPECT_EQ(b.outputs(), (std::vector<int>{-8191, -8191, 1}));
}

// Every case spoils one field of a record that would otherwise be accepted, so the refusal can
// only come from the check for that field.
TEST(UnfinishedRunTest, ARecordOfAnotherTableIsRefusedAndNothingIsWritten) {
    const struct {
        const char* what;
        // A plain function pointer is enough, as none of the lambdas captures anything.
        void (*change)(RunInProgress&);
        const char* why;
    } cases[] = {
        {"another region", [](RunInProgress& r) { r.region = "ELSEWHERE"; },
         "a run on the region ELSEWHERE"},
        {"another root", [](RunInProgress& r) { r.root = "/elsewhere"; },
         "the table of /elsewhere"},
        {"a record renamed", [](RunInProgress& r) { r.values[0].name = "KMVSH_AO_07"; },
         "the run saved KMVSH_AO_07"},
        {"another type", [](RunInProgress& r) { r.values[2].type = 'W'; },
         "where the table now holds KMVSH_KMVSetOutputRelay"},
        {"another length", [](RunInProgress& r) { r.values[1].length = 4; }, "4 bytes"},
        {"a record past the table's end", [](RunInProgress& r) { r.values[0].index = 9999; },
         "but the table holds"},
        {"a value out of its type's range", [](RunInProgress& r) { r.values[2].value = 300; },
         "no value of its type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new table for each case, so that neither a record file nor an output value carries
        // over from the case before.
        RecordBench b;
        FileRunRecord record(b.bench.attached, b.place, b.path, b.say());
        // Takes the record from record_of() instead of saving(), so that it can be changed before
        // it is written.
        RunInProgress saved = record.record_of(RecordBench::saved());
        c.change(saved);
        ASSERT_TRUE(support::write_record(b.path, saved).has_value());
        b.energise();

        const auto outcome = give_back_unfinished(b.bench.attached, b.place, b.path, b.say());
        ASSERT_FALSE(outcome.has_value());
        EXPECT_THAT(outcome.error().text(), HasSubstr(c.why));
        EXPECT_THAT(outcome.error().text(), HasSubstr("nothing was written to the table"));
        // None of the cases touches the second output's name or value, so this text is expected in
        // every refusal.
        EXPECT_THAT(outcome.error().text(), HasSubstr("KMVSH_AO_01 = -110"));  // to set by hand
        EXPECT_EQ(b.outputs(), (std::vector<int>{-8191, -8191, 1}));
        // A refused record is kept: it is still the only stored copy of the old values.
        EXPECT_TRUE(std::filesystem::exists(b.path));
    }
}

TEST(UnfinishedRunTest, ARecordCutShortIsRefusedAndNothingIsWritten) {
    RecordBench b;
    // The text breaks off after the colon of "pid", so it is not complete JSON and read_record()
    // has to fail. The refusal then comes from the read itself, before any value is compared with
    // the table.
    qtest::write_file(b.path, R"({"run_in_progress":1,"pid":)");
    b.energise();
    const auto outcome = give_back_unfinished(b.bench.attached, b.place, b.path, b.say());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_THAT(outcome.error().text(), HasSubstr(b.path));
    EXPECT_THAT(outcome.error().text(), HasSubstr("nothing was written to the table"));
    EXPECT_EQ(b.outputs(), (std::vector<int>{-8191, -8191, 1}));
}

TEST(RefusedClaimTest, SaysWhoHoldsTheTableOrWhyItsLockFailed) {
    // A failure with a holder is a table in use; the one below without a holder is a lock that
    // could not be taken. Both must carry the failure's own message and the caller's outcome.
    const support::ClaimFailure held{support::ClaimHolder{77}, "process 77 holds /r/x.lock"};
    EXPECT_EQ(refused_claim(held, "nothing was restored").text(),
              "the table is in use by another sweep: process 77 holds /r/x.lock; nothing was "
              "restored");
    const support::ClaimFailure broken{std::nullopt, "cannot open the lock file /r/x.lock: no"};
    EXPECT_EQ(refused_claim(broken, "the sweep did not start").text(),
              "cannot take the table's claim: cannot open the lock file /r/x.lock: no; the sweep "
              "did not start");
}

}  // namespace
}  // namespace kmvcal
