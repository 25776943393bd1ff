/*
 * Checks the text that the inspection functions give back, mostly byte for byte, and the values
 * that reach the table. Most tests lay out a temporary table from two definition texts, whose
 * records appear with the prefix KMVSH_ for the first text and MEMSH_ for the second, attach to
 * it, and then select, write and render its records. Items are plain pointers and views read the
 * table anew for each frame, so a write made between two calls shows up in the second, and the
 * attachment is kept alive while they are in use. The status tests take a ready catalogue and pass
 * in a made-up liveness, so they need neither a running driver nor a wait.
 */
#include "tools/ulvsh/inspect.h"

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "base/utf8.h"

#include "ulvlibsh/json/variable_json.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace ulvsh {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ulvlibsh::testing::TempTable;

// Keeps the order of the items, so that one ElementsAre checks both which records were chosen and
// in what order. The names are copied into strings and stay valid apart from the items.
std::vector<std::string> names_of(const Items& items) {
    std::vector<std::string> names;
    for (const ulvlibsh::LibShItem* item : items) {
        names.emplace_back(item->raw().name_text());
    }
    return names;
}

// Covers the three outcomes of select: no pattern, patterns that all match, and a pattern that
// matches nothing, which fails the whole call.
TEST(SelectTest, PatternsChooseRecordsInTableOrderAndAMissOnesNamed) {
    const TempTable table("AI_01=W\nAI_00=W\nAO_00=W\nX=B\n", "AI_00=D\n");
    const ulvlibsh::LibShTable attached = ulvlibsh::LibShTable::attach(table.settings());
    // An empty pattern list stands for every record: four from the first text and one from the
    // second.
    EXPECT_EQ(names_of(*select(attached, {})).size(), 5u);
    // X is asked for first but comes third, because the table's order decides and not that of the
    // patterns. The leading "*" spans both prefixes, and "?" takes exactly one character; AO_00
    // stays out because its "O" does not match the "I".
    EXPECT_THAT(names_of(*select(attached, {"KMVSH_X", "*AI_0?"})),
                ::testing::ElementsAre("KMVSH_AI_01", "KMVSH_AI_00", "KMVSH_X", "MEMSH_AI_00"));

    // Both names offered are one inserted character away, so they tie and stay in table order.
    // KMVSH_AO_00 is two edits away and would rank after them, which is why only the start of the
    // list is compared.
    const auto typo = select(attached, {"KMVSH_AI_0"});
    ASSERT_FALSE(typo);
    EXPECT_THAT(typo.error().text(), HasSubstr("closest: KMVSH_AI_01, KMVSH_AI_00"));
    // The "*" alone would select everything, yet the miss of "Z*" still makes the call fail. The
    // message is compared whole, to show that a pattern with a wildcard gets no closest names.
    const auto none = select(attached, {"*", "Z*"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no variable matches \"Z*\"");
}

// The listing's exact bytes, as columns and as JSON, for records of every type: a number of each
// width at its extreme, a double that needs its shortest form, one that is not finite, a text
// with a control character, one with bytes that are not UTF-8, and a name outside ASCII.
TEST(ListTest, WritesTheExactBytesOfEveryKindOfRecord) {
    const TempTable table("W=W\nL=L\nD=D\nInf=D\nT=$\nOdd=$\nB=B\nM=M\n", "Nam\xC3\xA9=H\n");
    const ulvlibsh::LibShTable attached = ulvlibsh::LibShTable::attach(table.settings());
    // A flat list in which each name is followed by its value. W takes its lowest value and L its
    // highest; B and M take 255 and 65535, which shows that they are unsigned. KMVSH_Odd is left
    // out because its bytes are written separately, as hex.
    const std::vector<std::string> pairs = {"KMVSH_W", "-32768", "KMVSH_L",           "2147483647",
                                            "KMVSH_D", "0.1",    "KMVSH_Inf",         "-inf",
                                            "KMVSH_T", "a\tb",   "KMVSH_B",           "255",
                                            "KMVSH_M", "65535",  "MEMSH_Nam\xC3\xA9", "7"};
    make_writes(*plan_writes(attached, pairs, false));
    // A second plan is needed because the raw flag covers a whole call. The hex holds two bytes
    // that are not valid UTF-8 (ff, 80), a two-byte character (c3a9), a three-byte one (e282ac)
    // and the escape character (1b), so one text covers each way a byte can be shown.
    make_writes(
        *plan_writes(attached, std::vector<std::string>{"KMVSH_Odd", "ff80c3a9e282ac1b"}, true));
    const Items items = *select(attached, {});

    // The hex of a text's 63 bytes that start with `start`.
    const auto text_hex = [](const std::string& start) {
        // `start` is hex, two digits per byte, and must not be longer than the full text: the
        // subtraction is unsigned and would wrap. For "610962" it adds 126 - 6 = 120 zeros.
        return start + std::string(2 * ulvlibsh::TEXT_WIDTH - start.size(), '0');
    };
    // `json` chooses between list_json and list_text. list_json takes just the raw flag, so
    // `style.terminal` has no effect on the JSON cases.
    struct Case {
        bool json;
        Style style;
        std::string expected;
    };
    // Raw values are the bytes in memory order, low byte first: -32768 is 0x8000 and gives "0080".
    // The same text differs by form: a tab is U+0009 in the columns and \t in JSON, and the bytes
    // ff and 80 are 0xFF0x80 in the columns but two replacement characters in JSON. The aligned
    // form pads by characters, not bytes: the last name has 10 characters in 11 bytes and is still
    // followed by two spaces. JSON has no infinity, so -inf becomes a string there.
    const std::vector<Case> cases = {
        {false,
         {false, false},
         std::string("index\tname\ttype\tsize\tvalue\n"
                     "0\tKMVSH_W\tW\t2\t-32768\n"
                     "1\tKMVSH_L\tL\t4\t2147483647\n"
                     "2\tKMVSH_D\tD\t8\t0.1\n"
                     "3\tKMVSH_Inf\tD\t8\t-inf\n"
                     "4\tKMVSH_T\t$\t63\taU+0009b\n"
                     "5\tKMVSH_Odd\t$\t63\t0xFF0x80\xC3\xA9\xE2\x82\xAC"
                     "U+001B\n"
                     "6\tKMVSH_B\tB\t1\t255\n"
                     "7\tKMVSH_M\tM\t2\t65535\n"
                     "8\tMEMSH_Nam\xC3\xA9\tH\t1\t7\n")},
        {false,
         {false, true},
         std::string("index  name        type  size  value\n"
                     "    0  KMVSH_W     W        2  -32768\n"
                     "    1  KMVSH_L     L        4  2147483647\n"
                     "    2  KMVSH_D     D        8  0.1\n"
                     "    3  KMVSH_Inf   D        8  -inf\n"
                     "    4  KMVSH_T     $       63  aU+0009b\n"
                     "    5  KMVSH_Odd   $       63  0xFF0x80\xC3\xA9\xE2\x82\xAC"
                     "U+001B\n"
                     "    6  KMVSH_B     B        1  255\n"
                     "    7  KMVSH_M     M        2  65535\n"
                     "    8  MEMSH_Nam\xC3\xA9  H        1  7\n")},
        {false,
         {true, false},
         "index\tname\ttype\tsize\tvalue\n"
         "0\tKMVSH_W\tW\t2\t0080\n"
         "1\tKMVSH_L\tL\t4\tffffff7f\n"
         "2\tKMVSH_D\tD\t8\t9a9999999999b93f\n"
         "3\tKMVSH_Inf\tD\t8\t000000000000f0ff\n"
         "4\tKMVSH_T\t$\t63\t" +
             text_hex("610962") + "\n" + "5\tKMVSH_Odd\t$\t63\t" + text_hex("ff80c3a9e282ac1b") +
             "\n" +
             "6\tKMVSH_B\tB\t1\tff\n"
             "7\tKMVSH_M\tM\t2\tffff\n"
             "8\tMEMSH_Nam\xC3\xA9\tH\t1\t07\n"},
        {true,
         {false, false},
         std::string(R"([{"index":0,"name":"KMVSH_W","type":"W","size":2,"value":-32768},)"
                     R"({"index":1,"name":"KMVSH_L","type":"L","size":4,"value":2147483647},)"
                     R"({"index":2,"name":"KMVSH_D","type":"D","size":8,"value":0.1},)"
                     R"({"index":3,"name":"KMVSH_Inf","type":"D","size":8,"value":"-inf"},)"
                     R"({"index":4,"name":"KMVSH_T","type":"$","size":63,"value":"a\tb"},)"
                     R"({"index":5,"name":"KMVSH_Odd","type":"$","size":63,"value":")"
                     "\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9\xE2\x82\xAC"
                     R"(\u001b"},{"index":6,"name":"KMVSH_B","type":"B","size":1,"value":255},)"
                     R"({"index":7,"name":"KMVSH_M","type":"M","size":2,"value":65535},)"
                     R"({"index":8,"name":"MEMSH_Nam)"
                     "\xC3\xA9"
                     R"(","type":"H","size":1,"value":7}])"
                     "\n")},
        {true,
         {true, false},
         R"([{"index":0,"name":"KMVSH_W","type":"W","size":2,"value":"0080"},)"
         R"({"index":1,"name":"KMVSH_L","type":"L","size":4,"value":"ffffff7f"},)"
         R"({"index":2,"name":"KMVSH_D","type":"D","size":8,"value":"9a9999999999b93f"},)"
         R"({"index":3,"name":"KMVSH_Inf","type":"D","size":8,"value":"000000000000f0ff"},)"
         R"({"index":4,"name":"KMVSH_T","type":"$","size":63,"value":")" +
             text_hex("610962") +
             R"("},{"index":5,"name":"KMVSH_Odd","type":"$","size":63,"value":")" +
             text_hex("ff80c3a9e282ac1b") +
             R"("},{"index":6,"name":"KMVSH_B","type":"B","size":1,"value":"ff"},)"
             R"({"index":7,"name":"KMVSH_M","type":"M","size":2,"value":"ffff"},)"
             R"({"index":8,"name":"MEMSH_Nam)"
             "\xC3\xA9"
             R"(","type":"H","size":1,"value":"07"}])"
             "\n"},
    };
    for (const Case& c : cases) {
        // Names the failing case, since all five share one expectation.
        SCOPED_TRACE(::testing::Message() << "json " << c.json << ", raw " << c.style.raw
                                          << ", terminal " << c.style.terminal);
        const std::string listed =
            c.json ? list_json(items, c.style.raw) : list_text(items, c.style);
        EXPECT_EQ(listed, c.expected);
    }
}

// Of two records named alike, get and set reach the later, as the name map does.
TEST(PlanWritesTest, ADuplicateNameReachesTheLaterRecordAndBadPairsPlanNothing) {
    // The two records named A have different types on purpose: W is signed and two bytes wide, B
    // unsigned and one byte. What a value does therefore tells which of them the name reached.
    const TempTable table("A=W\nA=B\nT=$\n", "");
    const ulvlibsh::LibShTable attached = ulvlibsh::LibShTable::attach(table.settings());
    EXPECT_EQ(records_named(attached, "KMVSH_A"), 2u);

    const std::vector<std::string> pairs = {"KMVSH_A", "200", "KMVSH_T", "hi"};
    const auto writes = plan_writes(attached, pairs, false);
    ASSERT_TRUE(writes) << writes.error().text();
    ASSERT_EQ(writes->size(), 2u);
    // Index 1 is the B record, the later of the two.
    EXPECT_EQ((*writes)[0].item->index(), 1u);
    make_writes(*writes);
    EXPECT_EQ(attached.items()[1].read_u8(), 200);
    // The earlier record must keep its zero; a write that reached both would show here.
    EXPECT_EQ(attached.items()[0].read_u16(), 0);
    EXPECT_EQ(value_text(attached.items()[2], false), "hi");

    // The first pair is good and the second is not, so the error must take the place of the whole
    // plan. -1 would fit the W record and is refused because the name leads to the B record.
    const std::vector<std::string> bad = {"KMVSH_T", "ok", "KMVSH_A", "-1"};
    const auto refused = plan_writes(attached, bad, false);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text(), HasSubstr("KMVSH_A -1: "));
}

// Runs through a plain view first and then a coloured one on a terminal, which differ both in how
// a change is marked and in how a frame starts and ends.
TEST(WatchViewTest, MarksExactlyTheValuesThatChangedSinceTheLastFrame) {
    const TempTable table("A=W\nB=W\n", "");
    const ulvlibsh::LibShTable attached = ulvlibsh::LibShTable::attach(table.settings());
    WatchView view(*select(attached, {}), {false, false}, false);
    const std::string first = view.frame("t");
    // The last column is the mark and has an empty heading, hence the tab at the end of every row.
    // The first frame has nothing to compare with and marks nothing.
    EXPECT_EQ(first, "t\nindex\tname\ttype\tvalue\t\n0\tKMVSH_A\tW\t0\t\n1\tKMVSH_B\tW\t0\t\n\n");
    attached.items()[1].write_short(5);
    // The comparison is with the frame just before, not with the first one: the same 5 is marked
    // here and no longer in the next frame. Each call to frame moves that reference on, so the
    // order of these two lines matters.
    EXPECT_THAT(view.frame("t"), HasSubstr("1\tKMVSH_B\tW\t5\t*\n"));
    EXPECT_THAT(view.frame("t"), HasSubstr("1\tKMVSH_B\tW\t5\t\n"));  // unchanged since

    WatchView coloured(*select(attached, {"KMVSH_A"}), {false, true}, true);
    // The first frame moves the cursor home and clears the screen (ESC[2J). Later frames just move
    // home and overwrite, with ESC[K erasing the rest of each line and ESC[J all that is below, so
    // the screen is not blanked each time.
    EXPECT_THAT(coloured.frame("t"), ::testing::StartsWith("\x1b[H\x1b[2Jt\x1b[K\n"));
    attached.items()[0].write_short(-1);
    const std::string next = coloured.frame("t");
    EXPECT_THAT(next, ::testing::StartsWith("\x1b[Ht\x1b[K\n"));
    // A changed row is wrapped in bold yellow instead of getting a "*", and the colour is reset
    // before the rest of the line is erased.
    EXPECT_THAT(next, HasSubstr("\x1b[1;33m    0  KMVSH_A  W     -1\x1b[0m\x1b[K\n"));
    EXPECT_THAT(next, ::testing::EndsWith("\x1b[J"));
}

// A frame limited to fewer records than are watched shows the first ones and counts the rest;
// the records past the limit are not part of it, and a later frame with room shows them all.
TEST(WatchViewTest, ShowsAtMostTheRecordsAskedAndCountsTheRest) {
    const TempTable table("A=W\nB=W\nC=W\n", "");
    const ulvlibsh::LibShTable attached = ulvlibsh::LibShTable::attach(table.settings());
    // The limits cover none, some and all of the three records. With all of them shown the "+N
    // more" row is absent, rather than saying "+0 more".
    const struct {
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {0, "t\nindex\tname\ttype\tvalue\t\n+3 more\n\n"},
        {2, "t\nindex\tname\ttype\tvalue\t\n0\tKMVSH_A\tW\t0\t\n1\tKMVSH_B\tW\t0\t\n+1 more\n\n"},
        {3,
         "t\nindex\tname\ttype\tvalue\t\n0\tKMVSH_A\tW\t0\t\n1\tKMVSH_B\tW\t0\t\n2\tKMVSH_"
         "C\tW\t0\t\n\n"},
    };
    for (const auto& c : cases) {
        // A new view for each case, so that no earlier frame can influence the marks.
        WatchView view(*select(attached, {}), {false, false}, false);
        EXPECT_EQ(view.frame("t", c.limit), c.expected) << c.limit;
    }
    // The first frame covers one record, so KMVSH_C has no previous value when it changes from 0
    // to 9. The next frame must show the 9 with an empty mark, since nobody saw the 0.
    WatchView growing(*select(attached, {}), {false, false}, false);
    (void)growing.frame("t", 1);
    attached.items()[2].write_short(9);
    EXPECT_THAT(growing.frame("t"), HasSubstr("2\tKMVSH_C\tW\t9\t\n"))
        << "a record not shown before is not marked as changed";
}

// On a terminal every line of a frame is cut to the width given, counted in characters: the
// colour's escapes take no columns.
TEST(WatchViewTest, CutsEveryLineToTheWidth) {
    const TempTable table("A=W\nBBBBBBBBBB=W\nC=W\n", "");
    const ulvlibsh::LibShTable attached = ulvlibsh::LibShTable::attach(table.settings());
    WatchView view(*select(attached, {}), {false, true}, false);
    // Two of three records at 20 columns. The row of the long name has 7 characters before the
    // name, which leaves 13 of its 16. Short rows end at their last visible character, without the
    // padding of the columns. The title and the "+1 more" row are subject to the same limit.
    EXPECT_EQ(view.frame("ulvsh watch  long title", 2, 20),
              "\x1b[H\x1b[2Julvsh watch  long ti\x1b[K\n"
              "index  name\x1b[K\n"
              "    0  KMVSH_A\x1b[K\n"
              "    1  KMVSH_BBBBBBB\x1b[K\n"
              "+1 more\x1b[K\n\x1b[J");

    WatchView coloured(*select(attached, {"KMVSH_A"}), {false, true}, true);
    (void)coloured.frame("t");
    attached.items()[0].write_short(-1);
    // Ten visible characters remain of the row, and the reset still follows them; if the cut
    // removed it, the colour would run on into whatever is printed next.
    EXPECT_THAT(coloured.frame("t", SIZE_MAX, 10),
                HasSubstr("\n\x1b[1;33m    0  KMV\x1b[0m\x1b[K\n\x1b[J"));
}

// What a recording writes: a value's control characters by their code on a terminal and as
// they are into a file; a name's always by their code.
TEST(CsvRowTest, ControlCharactersAreShownByTheirCodeOnATerminal) {
    // The second record carries an escape sequence in its name, so that names are tested as well
    // as values.
    const TempTable table("T=$\nN\x1b[2J=W\n", "");
    const ulvlibsh::LibShTable attached = ulvlibsh::LibShTable::attach(table.settings());
    // The text is the sequence with which terminals set their window title, ended by a BEL. It
    // holds no comma, quote or line break, so CSV needs no quotes around it.
    make_writes(
        *plan_writes(attached, std::vector<std::string>{"KMVSH_T", "\x1b]0;PWNED\a"}, false));
    const Items items = *select(attached, {});
    // A fixed time; its text is not checked here.
    const auto at = std::chrono::system_clock::time_point{};
    const struct {
        bool terminal;
        std::string value;
    } cases[] = {
        {true, base::utf8::shown("\x1b]0;PWNED\a")},
        {false, "\x1b]0;PWNED\a"},
    };
    for (const auto& c : cases) {
        const std::string row = csv_row(at, items, false, c.terminal);
        // Compares what follows the first comma, that is, everything after the time stamp. The
        // ",0" is the second record, which was never written.
        EXPECT_EQ(row.substr(row.find(',') + 1), c.value + ",0\n") << c.terminal;
    }
    // Makes sure the two cases above really expect different texts; otherwise the terminal case
    // would prove nothing.
    EXPECT_NE(base::utf8::shown("\x1b]0;PWNED\a"), "\x1b]0;PWNED\a");
    const std::string header = csv_header(items);
    // csv_header has no terminal switch: a name is shown by its codes even when the row's values
    // are written as they are.
    EXPECT_EQ(header, "time,KMVSH_T," + base::utf8::shown("KMVSH_N\x1b[2J") + "\n");
    EXPECT_EQ(header.find('\x1b'), std::string::npos);
}

// The JSON of `ulvsh status`: the members in their order, each number in JSON's own form (a
// double as the shortest digits that read back, a whole one with ".0"), a double status value
// that is not finite as a string, and a final line feed. Each case is also checked against the
// same object built member by member through nlohmann, the form scripts read it in.
TEST(StatusJsonTest, HoldsTheLivenessAndEveryStatusVariable) {
    const ulvlibsh::testing::AttachedTable table(0, 0);
    const ulvlibsh::LibShCached& vars = table.catalogue;
    vars.connect_status->write_u8(255);
    vars.connect_indikator->write_u8(1);
    vars.set_output_relay->write_u8(1);
    // The top bit alone: the record's type is signed, so it must appear as -2147483648.
    vars.errors_in->write_u32(0x80000000u);
    vars.errors_out->write_u32(7);
    struct Case {
        ulvlibsh::LibShLiveness live;
        double last_contact;
        double last_data;
        std::string expected;
    };
    // The first case has a rate and finite doubles, the second no rate and doubles that JSON
    // cannot hold. The watchdog's counts are kept unsigned but shown signed, so 65535 becomes -1.
    // Times are in seconds: 1250 ms gives 1.25 and 2 s gives 2.0. A missing rate is null, not left
    // out, so the members are the same in both cases. relay_read_back is never written here and
    // stays 0.
    const Case cases[] = {
        {{.alive = true,
          .changes = 42,
          .first = 65535,
          .last = 3,
          .watched = 1250ms,
          .rate_hz = 100.0 / 3.0},
         0.1,
         1e300,
         R"({"alive":true,"watchdog":{"first":-1,"last":3,"changes":42,"watched_s":1.25,)"
         R"("rate_hz":33.333333333333336},"connect_status":255,"connect_indicator":1,)"
         R"("last_contact":0.1,"last_data":1e+300,"relay_request":1,"relay_read_back":0,)"
         R"("errors_in":-2147483648,"errors_out":7})"
         "\n"},
        {{.alive = false, .changes = 0, .first = 9, .last = 9, .watched = 2s, .rate_hz = {}},
         std::numeric_limits<double>::quiet_NaN(),
         -std::numeric_limits<double>::infinity(),
         R"({"alive":false,"watchdog":{"first":9,"last":9,"changes":0,"watched_s":2.0,)"
         R"("rate_hz":null},"connect_status":255,"connect_indicator":1,"last_contact":"nan",)"
         R"("last_data":"-inf","relay_request":1,"relay_read_back":0,"errors_in":-2147483648,)"
         R"("errors_out":7})"
         "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The record is written as 64 raw bits, so the double's bit pattern is passed on
        // unchanged; a numeric conversion would store another value, and NaN has no integer value
        // at all.
        vars.last_contact->write_u64(std::bit_cast<std::uint64_t>(c.last_contact));
        vars.last_data->write_u64(std::bit_cast<std::uint64_t>(c.last_data));
        const std::string json = status_text(vars, c.live, true);
        EXPECT_EQ(json, c.expected);

        using Json = nlohmann::ordered_json;
        // Goes through value_json, the library's own form of a record's value, so status must
        // agree with it for each variable, including the strings for values that are not finite.
        const auto value = [](const ulvlibsh::LibShItem* item) {
            return Json::parse(ulvlibsh::json::value_json(*item, false));
        };
        // Built from pairs that start with a string, which nlohmann takes as an object. The casts
        // to int16_t repeat the signed view of the counts, and an empty Json is null.
        const Json object = {{"alive", c.live.alive},
                             {"watchdog",
                              {{"first", static_cast<std::int16_t>(c.live.first)},
                               {"last", static_cast<std::int16_t>(c.live.last)},
                               {"changes", c.live.changes},
                               {"watched_s", std::chrono::duration<double>(c.live.watched).count()},
                               {"rate_hz", c.live.rate_hz ? Json(*c.live.rate_hz) : Json()}}},
                             {"connect_status", value(vars.connect_status)},
                             {"connect_indicator", value(vars.connect_indikator)},
                             {"last_contact", value(vars.last_contact)},
                             {"last_data", value(vars.last_data)},
                             {"relay_request", value(vars.set_output_relay)},
                             {"relay_read_back", value(vars.get_output_relay)},
                             {"errors_in", value(vars.errors_in)},
                             {"errors_out", value(vars.errors_out)}};
        EXPECT_EQ(json, object.dump() + "\n");
    }
}

// status names the watchdog's counts as get shows the record's value: one rendering, signed for
// its type W.
TEST(StatusTextTest, ShowsTheWatchdogsCountsAsGetShowsItsValue) {
    const ulvlibsh::testing::AttachedTable table(0, 0);
    const ulvlibsh::LibShCached& vars = table.catalogue;
    // Both sides of the sign change are covered: 32767 is the last positive count, and 32768 -
    // 65536 gives -32768.
    const struct {
        std::uint16_t count;
        const char* shown;
    } cases[] = {{0, "0"}, {3, "3"}, {32767, "32767"}, {32768, "-32768"}, {65535, "-1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        vars.watchdog->write_short(static_cast<std::int16_t>(c.count));
        // Reads the count back through get_text, so the expected text is tied to what get shows
        // and not just to a constant.
        const std::vector<const ulvlibsh::LibShItem*> items = {vars.watchdog};
        EXPECT_EQ(get_text(items, false), std::string(c.shown) + "\n");
        // A watchdog that stood still: no changes, and the first and last counts are equal.
        const ulvlibsh::LibShLiveness stood{.alive = false,
                                            .changes = 0,
                                            .first = c.count,
                                            .last = c.count,
                                            .watched = 2s,
                                            .rate_hz = {}};
        EXPECT_THAT(status_text(vars, stood, false),
                    HasSubstr(fmt::format("not alive: the watchdog stood at {} for", c.shown)));
        // One change and no rate. In this form the counts stand on the driver's own line, in
        // brackets.
        const ulvlibsh::LibShLiveness advanced{
            .alive = true, .changes = 1, .first = c.count, .last = 7, .watched = 1s, .rate_hz = {}};
        EXPECT_THAT(status_text(vars, advanced, false),
                    HasSubstr(fmt::format("alive: the watchdog advances ({} -> 7)", c.shown)));
    }
}

// status fits 80 columns with the widest values its variables take: the watchdog's rate and
// counts on a row of their own.
TEST(StatusTextTest, EveryLineFitsEightyColumns) {
    const ulvlibsh::testing::AttachedTable table(0, 0);
    const ulvlibsh::LibShCached& vars = table.catalogue;
    vars.connect_status->write_u8(255);
    vars.connect_indikator->write_u8(255);
    vars.set_output_relay->write_u8(255);
    vars.get_output_relay->write_u8(255);
    vars.errors_in->write_u32(0x80000000u);
    vars.errors_out->write_u32(0x80000000u);
    // The lowest finite double, and below it the negative of the smallest normal one. The latter
    // takes 24 characters: a sign, 17 digits with their point, and an exponent with its own sign
    // and three digits.
    vars.last_contact->write_u64(std::bit_cast<std::uint64_t>(-1.7976931348623157e308));
    vars.last_data->write_u64(std::bit_cast<std::uint64_t>(-2.2250738585072014e-308));
    const ulvlibsh::LibShLiveness fast{.alive = true,
                                       .changes = 65535,
                                       .first = 32768,
                                       .last = 32767,
                                       .watched = 65500ms,
                                       .rate_hz = 1000.0};
    const std::string text = status_text(vars, fast, false);
    // With a rate, the counts move from the driver's line to the watchdog row, where the first
    // goes from 32768 to -32768.
    EXPECT_THAT(text, ::testing::StartsWith("driver        alive: the watchdog advances\n"
                                            "watchdog      1000.0 changes/s (-32768 -> 32767 in "
                                            "65.50 s)\nconnection    status 255, indicator 255\n"));
    // The three shapes the driver lines can take: alive with a rate, standing still, and alive
    // without a rate.
    for (const ulvlibsh::LibShLiveness& live : {fast,
                                                ulvlibsh::LibShLiveness{.alive = false,
                                                .changes = 0,
                                                .first = 32768,
                                                .last = 32768,
                                                .watched = 65500ms,
                                                .rate_hz = {}},
                                                ulvlibsh::LibShLiveness{.alive = true,
                                                .changes = 1,
                                                .first = 32768,
                                                .last = 32769,
                                                .watched = 1ms,
                                                .rate_hz = {}}}) {
        const std::string lines = status_text(vars, live, false);
        // Walks the text from line feed to line feed; `end - start` is the length in bytes without
        // the line feed, so a line of exactly 80 passes.
        std::size_t start = 0;
        for (std::size_t end = lines.find('\n'); end != std::string::npos;
             start = end + 1, end = lines.find('\n', start)) {
            EXPECT_LE(end - start, 80U) << lines.substr(start, end - start);
        }
    }
}

}  // namespace
}  // namespace ulvsh
