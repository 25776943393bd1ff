/*
 * Pins the text formats of a run against literals written out here, and checks the readers that
 * take them back. Points go through points_csv and parse_points_csv and are compared by the bits
 * of their doubles. Hand-made results go through result_json and history_line, and history lines
 * go on through parse_history to the table of history_text. The later tests share hand-built data:
 * TwoChannels is the base, judged and full_identity add budgets and identities to it, and a test
 * that needs another run changes its own copy. Text goes in and out as strings, so the paths in
 * the data are plain values that no test opens.
 */
#include "tools/kmvcal/files/run_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace kmvcal {
namespace {

using ulvlibsh::COUNTS_PER_VOLT;

/// The bits of a double, so that -0.0 and 0.0 (and every NaN) compare as the values they are.
std::uint64_t bits(double value) {
    // std::bit_cast compiles only when both types have the same size, so this also demands a
    // 64-bit double. With a plain == on the doubles, a reader that lost the sign of -0.0 would go
    // unnoticed, since -0.0 == 0.0 is true.
    return std::bit_cast<std::uint64_t>(value);
}

// Compares every member of a point read back with the one written: integers and flags by value,
// doubles by their bits, so that a loss in the last digit fails too. The checks name only the
// member, not the row, which is why a caller that loops over rows sets a trace with the row's
// number first.
void expect_same_bits(const ChannelPoint& read, const ChannelPoint& written) {
    EXPECT_EQ(read.point, written.point);
    EXPECT_EQ(read.set_point, written.set_point);
    EXPECT_EQ(read.channel, written.channel);
    EXPECT_EQ(read.count, written.count);
    EXPECT_EQ(bits(read.mean), bits(written.mean));
    EXPECT_EQ(bits(read.sd), bits(written.sd));
    EXPECT_EQ(bits(read.sem), bits(written.sem));
    EXPECT_EQ(bits(read.min), bits(written.min));
    EXPECT_EQ(bits(read.max), bits(written.max));
    EXPECT_EQ(bits(read.settle_s), bits(written.settle_s));
    EXPECT_EQ(read.settled, written.settled);
    EXPECT_EQ(bits(read.n_eff), bits(written.n_eff));
    EXPECT_EQ(read.drifting, written.drifting);
    // The four optional members share one type, so they can sit as pairs of copies in one list and
    // take the same two checks. A new optional double of ChannelPoint needs its pair here, or the
    // round trip tests would not see it lost.
    for (const auto& [r, w] :
         {std::pair{read.reference_volts, written.reference_volts}, std::pair{read.u, written.u},
          std::pair{read.tau_s, written.tau_s},
          std::pair{read.reference_resolution_volts, written.reference_resolution_volts}}) {
        // Presence must agree before the values are read, as `*r` on an empty optional is
        // undefined behaviour. The ASSERT leaves this helper only, not the test that called it:
        // the remaining pairs of this point are skipped and the caller goes on with its next
        // statement.
        ASSERT_EQ(r.has_value(), w.has_value());
        if (w) {
            EXPECT_EQ(bits(*r), bits(*w));
        }
    }
}

/// The header of a points.csv of a kmvcal before n_eff, u, tau_s and drifting: the columns it
/// has are read and checked as ever.
const std::string OLDER_HEADER =
    "point,set_point,channel,count,mean,sd,sem,min,max,settle_s,settled,reference_volts\n";

// Gives the error's text, or a fixed text when parsing succeeded. A case that should have failed
// but was read then shows up as a plain mismatch of two strings, and error() is not called on a
// result that holds points.
std::string error_of(const quimbrel::Result<std::vector<ChannelPoint>>& result) {
    return result ? "(parsed)" : result.error().text();
}

TEST(PointsCsvTest, HeaderAndRowsAreWrittenAsDocumented) {
    ChannelPoint p;
    p.point = 2;
    p.set_point = -32768;
    p.channel = 3;
    p.count = 1000;
    p.mean = -32760.5;
    p.sd = 0.1;
    p.sem = 0.0;
    p.min = -32762.0;
    p.max = -32759.0;
    p.settle_s = 0.25;
    p.settled = false;
    p.n_eff = 1000.0;
    p.drifting = true;
    ChannelPoint q = p;
    q.settled = true;
    q.drifting = false;
    q.reference_volts = -40.0;
    q.n_eff = 312.5;
    // The standard deviation over the root of the effective count: 0.1 / sqrt(312.5) = 0.1 /
    // 17.678 = 0.0056568..., the u column of the second row below. The sem of the same row stays
    // 0, which shows that the writer copies both members and derives neither from the other.
    q.u = 0.1 / std::sqrt(312.5);
    q.tau_s = 0.02;
    q.reference_resolution_volts = 0.0001;
    // The one row that does not read back as it was: n_eff 0 is written as an empty field, and the
    // reader fills an empty field with the count, here 1000. For that reason this test checks the
    // member alone and does not use expect_same_bits.
    ChannelPoint never_stated = q;  // n_eff 0, as a ChannelPoint starts
    never_stated.n_eff = 0.0;
    never_stated.u.reset();
    const std::vector<ChannelPoint> points = {p, q, never_stated};
    EXPECT_EQ(points_csv_header(),
              "point,set_point,channel,count,mean,sd,sem,min,max,settle_s,settled,"
              "reference_volts,n_eff,u,tau_s,drifting,reference_resolution\n");
    EXPECT_EQ(points_csv(points),
              points_csv_header() +
                  "2,-32768,3,1000,-32760.5,0.10000000000000001,0,-32762,-32759,0.25,false,,1000,"
                  ",,true,\n"
                  "2,-32768,3,1000,-32760.5,0.10000000000000001,0,-32762,-32759,0.25,true,-40,"
                  "312.5,0.0056568542494923801,0.02,false,0.0001\n"
                  "2,-32768,3,1000,-32760.5,0.10000000000000001,0,-32762,-32759,0.25,true,-40,"
                  ",,0.02,false,0.0001\n");
    // The point whose n_eff was never stated reads back as white noise.
    const auto read = parse_points_csv(points_csv(points));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ((*read)[2].n_eff, 1000.0);
    // No points still give a header. The reader would refuse that text, as it wants at least one
    // row after the header, so an empty points.csv can be written but not fitted.
    EXPECT_EQ(points_csv({}), points_csv_header());
}

// Every finite double a row may hold reads back as written (NaN and infinities are refused on
// reading, as no point measures them).
TEST(PointsCsvTest, RoundTripKeepsEveryBit) {
    using limits = std::numeric_limits<double>;
    // Each value strains the text format in its own way: both signs of zero, the smallest and
    // largest magnitudes, fractions with no exact binary form, and neighbours such as the double
    // just above 1, which fewer than 17 digits would merge with 1.
    const std::vector<double> extremes = {0.0,
                                          -0.0,
                                          limits::denorm_min(),
                                          -limits::denorm_min(),
                                          limits::min(),
                                          limits::max(),
                                          -limits::max(),
                                          1e300,
                                          -1e-300,
                                          0.1,
                                          1.0 / 3.0,
                                          std::nextafter(1.0, 2.0),
                                          32767.499999999996,
                                          -32768.0};
    std::vector<ChannelPoint> points;
    // Row k puts extremes[(k + shift) % 14] into the member with that shift. The shifts run from 0
    // to 10, fewer than the 14 values, so no two members of a row start from the same entry. For k
    // = 13 the minimum has shift 3 and takes entry 16 % 14 = 2, the smallest positive double.
    for (std::size_t k = 0; k < extremes.size(); ++k) {
        // Every field takes every extreme in turn, shifted so that each row mixes them.
        const auto at = [&](std::size_t shift) { return extremes[(k + shift) % extremes.size()]; };
        ChannelPoint p;
        p.point = k;
        p.set_point = k % 2 == 0 ? std::int16_t{32767} : std::int16_t{-32768};
        // Every third row takes the largest channel number, so that a reader going through a
        // signed or a narrower type would fail here.
        p.channel = k % 3 == 0 ? std::numeric_limits<std::size_t>::max() : k;
        // Using k as the count would give 0 in the first row, which the reader refuses, so that
        // row takes the largest 64-bit count instead and tests the upper end at the same time.
        p.count = k == 0 ? std::numeric_limits<std::uint64_t>::max() : k;
        p.mean = at(0);
        // A spread is never below 0 (-0.0 is not below 0, and keeps its bits).
        const auto spread = [](double x) { return x < 0.0 ? -x : x; };
        // Negating only what is below 0 lets -0.0 through with its sign, where std::abs would
        // clear it. In row 0 the sd is entry 1, which is -0.0, so the reader has to accept it as
        // not negative and return the same bits.
        p.sd = spread(at(1));
        p.sem = spread(at(2));
        p.min = at(3);
        p.max = at(4);
        p.settle_s = at(5);
        p.settled = k % 2 == 1;
        // The optional members drop out at different steps of k (every fourth, third or fifth
        // row), so that empty fields meet in many combinations. Row 7, for one, has no reference,
        // no u and no tau_s, yet has a reference resolution after them, which would shift if an
        // empty field were lost.
        if (k % 4 != 3) {
            p.reference_volts = at(6);
        }
        // n_eff and u above 0 (0 and -0.0 as the smallest double above), n_eff no more than
        // the count; tau_s any finite number.
        const auto positive = [&](double x) {
            // The comparison is true for 0.0 and -0.0 alike, and both become the smallest double
            // above 0, because the reader refuses a zero n_eff, u or reference resolution. Every
            // other value only loses its sign.
            return spread(x) == 0.0 ? limits::denorm_min() : spread(x);
        };
        // In row 0 the extreme is 1e300 and the count 2^64 - 1, which rounds up to 2^64 as a
        // double. So n_eff is written as 2^64, one more than the count as an integer, and the
        // reader has to compare the two as doubles to accept it.
        p.n_eff = std::min(positive(at(7)), static_cast<double>(p.count));
        if (k % 3 != 1) {
            p.u = positive(at(8));
        }
        if (k % 5 != 2) {
            p.tau_s = at(9);
        }
        if (k % 3 != 2) {
            p.reference_resolution_volts = positive(at(10));
        }
        // A drift is allowed only on an unsettled point, and the reader refuses the other
        // combination. Rows 0, 4, 8 and 12 drift, rows 2, 6 and 10 are unsettled without a drift,
        // and the odd rows are settled.
        p.drifting = !p.settled && k % 4 == 0;
        points.push_back(p);
    }
    const std::string text = points_csv(points);
    const auto read = parse_points_csv(text);
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->size(), points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
        // Without the row's number in the trace, a failure inside expect_same_bits would not tell
        // which mix of extremes broke.
        SCOPED_TRACE(k);
        expect_same_bits((*read)[k], points[k]);
    }
    // Writing what was read must give the same text again. This guards the writer and the reader
    // together: a member that expect_same_bits does not compare would still show here as long as
    // it has a column.
    EXPECT_EQ(points_csv(*read), text);
}

TEST(PointsCsvTest, ParseErrorsNameTheLineAndTheReason) {
    const std::string& header = OLDER_HEADER;
    // Twelve fields, matching OLDER_HEADER: the comma at the end opens the last one, an empty
    // reference_volts. Dropping that comma leaves 11 fields and adding one makes 13, and both are
    // refused below.
    const std::string good = "0,100,0,10,100.5,1,0.3,99,102,0.01,true,\n";
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "the text is empty: no header row"},
        {"\n\r\n", "the text is empty: no header row"},
        {"point,set_point,channel,count,sd,sem,min,max\n",
         "line 1: the header has no column \"mean\""},
        {"point,set_point,channel,count,mean,sd,sem,min,max,mean\n",
         "line 1: the column \"mean\" appears twice"},
        {header + good + "1,100,0,10,abc,1,0.3,99,102,0.01,true,\n",
         "line 3: mean \"abc\" is not a number"},
        {header + good + "1,100,0,10,100.5,1,0.3,99,102x,0.01,true,\n",
         "line 3: max \"102x\" is not a number"},
        {header + good + "1,100,0,10,100.5,,0.3,99,102,0.01,true,\n", "line 3: sd is empty"},
        {header + "0,100,0,10,100.5,1,0.3,99,102,0.01,true, 1.5\n",
         "line 2: reference_volts \" 1.5\" is not a number"},
        {header + "0,100,0,10,1e400,1,0.3,99,102,0.01,true,\n",
         "line 2: mean \"1e400\" is out of the range of a double"},
        {header + "0,32768,0,10,100.5,1,0.3,99,102,0.01,true,\n",
         "line 2: set_point 32768 is outside -32768 to 32767"},
        {header + "0,-32769,0,10,100.5,1,0.3,99,102,0.01,true,\n",
         "line 2: set_point -32769 is outside -32768 to 32767"},
        {header + "0,99999999999999999999,0,10,100.5,1,0.3,99,102,0.01,true,\n",
         "line 2: set_point 99999999999999999999 is outside -32768 to 32767"},
        {header + "0,1.5,0,10,100.5,1,0.3,99,102,0.01,true,\n",
         "line 2: set_point \"1.5\" is not an integer"},
        {header + "0,100,0,-10,100.5,1,0.3,99,102,0.01,true,\n",
         "line 2: count \"-10\" is not an unsigned integer"},
        {header + "0,100,0,10.0,100.5,1,0.3,99,102,0.01,true,\n",
         "line 2: count \"10.0\" is not an unsigned integer"},
        {header + "0,100,0,18446744073709551616,100.5,1,0.3,99,102,0.01,true,\n",
         "line 2: count \"18446744073709551616\" is too large"},
        {header + "x,100,0,10,100.5,1,0.3,99,102,0.01,true,\n",
         "line 2: point \"x\" is not an unsigned integer"},
        {header + "0,100,0,10,100.5,1,0.3,99,102,0.01,yes,\n",
         "line 2: settled \"yes\" is neither true nor false"},
        {header + good + "\n" + "1,100,0,10,100.5,1,0.3,99,102,0.01,true\n",
         "line 4: 11 fields, the header has 12"},
        {header + good + "1,100,0,10,100.5,1,0.3,99,102,0.01,true,,\n",
         "line 3: 13 fields, the header has 12"},
        {header + "0,100,0,10,\"100.5\n", "line 2: a quoted field is not closed"},
        {header + "0,100,0,10,\"100.5\"x,1,0.3,99,102,0.01,true,\n",
         "line 2: text after the closing quote of a field"},
        // A quoted field over two lines: the next row's number is its own line.
        {"point,set_point,channel,count,mean,sd,sem,min,max,note\n"
         "0,100,0,10,100.5,1,0.3,99,102,\"two\nlines\"\n"
         "1,100,0,10,100.5,1,0.3,99,nan?,\n",
         "line 4: max \"nan?\" is not a number"},
    };
    for (const auto& c : cases) {
        // The trace is the whole text of the case, as these cases have no name of their own.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of(parse_points_csv(c.text)), c.error);
    }
}

// Files no sweep writes, as a hand or a broken copy makes them: each refused with its line and
// reason, every byte of the file the message shows escaped; a CRLF file of good rows still reads.
TEST(PointsCsvTest, HostileFilesAreRefusedWithTheLineAndTheReason) {
    const std::string& header = OLDER_HEADER;
    const std::string good = "0,100,0,10,100.5,1,0.3,99,102,0.01,true,\n";
    // The columns of OLDER_HEADER with a CRLF end. If the carriage return stayed in the last
    // field, the reader would see a column named "reference_volts\r" and, in rows with an empty
    // reference, a text that is not a number.
    const std::string crlf_header =
        "point,set_point,channel,count,mean,sd,sem,min,max,settle_s,settled,reference_volts\r\n";
    struct Case {
        const char* what;
        std::string text;
        // Passed on to parse_points_csv as it stands, so that the row limit can be tried with 3
        // rows instead of a hundred thousand.
        std::size_t max_rows;
        std::string error;  // empty: read, with `rows` rows
        std::size_t rows = 0;
    };
    // The expected texts show the two forms of escaping: a control character that is valid UTF-8
    // appears by its code point, U+001B, and a byte that is not UTF-8 as 0xFF or 0x80. The field
    // "1" followed by such a byte therefore reads "10xFF". One literal is split after \x9B because
    // a hexadecimal escape would otherwise take the digit 5 that follows as its own. The row limit
    // counts rows, while the message counts lines, blank ones included.
    const std::vector<Case> cases = {
        {"header only", header, MAX_POINT_ROWS,
         "line 1: the header has no rows of points after it: nothing to fit"},
        {"header and blank lines", header + "\n\r\n\n", MAX_POINT_ROWS,
         "line 1: the header has no rows of points after it: nothing to fit"},
        {"count 0", header + good + "1,100,0,0,100.5,1,0.3,99,102,0.01,true,\n", MAX_POINT_ROWS,
         "line 3: count 0: a point holds at least one sample"},
        {"negative sem", header + "0,100,0,10,100.5,1,-0.3,99,102,0.01,true,\n", MAX_POINT_ROWS,
         "line 2: sem -0.3 is negative"},
        {"negative sd", header + "0,100,0,10,100.5,-1e-9,0.3,99,102,0.01,true,\n", MAX_POINT_ROWS,
         "line 2: sd -1e-9 is negative"},
        {"NaN sd", header + "0,100,0,10,100.5,nan,0.3,99,102,0.01,true,\n", MAX_POINT_ROWS,
         "line 2: sd \"nan\" is not a finite number"},
        {"inf mean", header + good + "1,100,0,10,inf,1,0.3,99,102,0.01,true,\n", MAX_POINT_ROWS,
         "line 3: mean \"inf\" is not a finite number"},
        {"-infinity min", header + "0,100,0,10,100.5,1,0.3,-infinity,102,0.01,true,\n",
         MAX_POINT_ROWS, "line 2: min \"-infinity\" is not a finite number"},
        {"NaN max", header + "0,100,0,10,100.5,1,0.3,99,NAN,0.01,true,\n", MAX_POINT_ROWS,
         "line 2: max \"NAN\" is not a finite number"},
        {"NaN sem", header + "0,100,0,10,100.5,1,nan(1),99,102,0.01,true,\n", MAX_POINT_ROWS,
         "line 2: sem \"nan(1)\" is not a finite number"},
        {"inf settle_s", header + "0,100,0,10,100.5,1,0.3,99,102,inf,true,\n", MAX_POINT_ROWS,
         "line 2: settle_s \"inf\" is not a finite number"},
        {"NaN reference", header + "0,100,0,10,100.5,1,0.3,99,102,0.01,true,-nan\n", MAX_POINT_ROWS,
         "line 2: reference_volts \"-nan\" is not a finite number"},
        {"a 0xFF byte", header + "0,100,0,10,1\xFF,1,0.3,99,102,0.01,true,\n", MAX_POINT_ROWS,
         "line 2: mean \"10xFF\" is not a number"},
        {"escape sequences", header + "0,100,0,10,100.5,1,0.3,99,102,0.01,\x1B]0;PWNED\x07,\n",
         MAX_POINT_ROWS, "line 2: settled \"U+001B]0;PWNEDU+0007\" is neither true nor false"},
        {"a control character in a count",
         header + "0,100,0,1\x1B[2J,100.5,1,0.3,99,102,0.01,true,\n", MAX_POINT_ROWS,
         "line 2: count \"1U+001B[2J\" is not an unsigned integer"},
        {"a C1 control in a set point",
         header + "0,\xC2\x9B"
                  "5,0,10,100.5,1,0.3,99,102,0.01,true,\n",
         MAX_POINT_ROWS, "line 2: set_point \"U+009B5\" is not an integer"},
        {"a stray byte in a point", header + "\x80,100,0,10,100.5,1,0.3,99,102,0.01,true,\n",
         MAX_POINT_ROWS, "line 2: point \"0x80\" is not an unsigned integer"},
        {"past the cap", header + good + good + good + good, 3,
         "line 5: more than 3 rows of points, the most kmvcal fit reads (a sweep never writes "
         "more)"},
        {"past the cap after blank lines", header + good + "\n" + good + "\n\n" + good + good, 3,
         "line 8: more than 3 rows of points, the most kmvcal fit reads (a sweep never writes "
         "more)"},
        {"at the cap", header + good + good + good, 3, "", 3},
        {"CRLF still fine",
         crlf_header + "0,-1000,1,50,-999.25,0.5,0.0707,-1001,-998,0.125,false,-1.25\r\n" +
             "1,1000,1,50,1000.75,0,0,999,1002,0,true,\r\n",
         MAX_POINT_ROWS, "", 2},
        {"CRLF with a bad row: its own line",
         crlf_header + "\r\n" + "0,-1000,1,50,-999.25,0.5,0.0707,-1001,-998,0.125,false,-1.25\r\n" +
             "1,1000,1,50,1000.75,0.5,-0.0707,999,1002,0,true,\r\n",
         MAX_POINT_ROWS, "line 4: sem -0.0707 is negative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = parse_points_csv(c.text, c.max_rows);
        // An empty error marks a case that must be read. Its row count is compared too, so that a
        // reader which silently stopped at the limit or dropped a CRLF row would fail.
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(read->size(), c.rows);
        } else {
            EXPECT_EQ(error_of(read), c.error);
        }
    }
}

// The columns of a point's uncertainty hold what a measured point can: n_eff above 0 and no
// more than the count, u above 0, finite numbers, and a drift only on a point that did not
// settle. Each bad value is refused with its line, as the other columns' are.
TEST(PointsCsvTest, UncertaintyColumnsRefuseValuesNoPointHas) {
    const std::string header = points_csv_header();
    // Seventeen fields, as points_csv_header has: the reference_volts after `true` and the
    // reference_resolution after the last comma are empty. Its n_eff of 10 equals the count, which
    // is the highest value allowed.
    const std::string good = "0,100,0,10,100.5,1,0.3,99,102,0.01,true,,10,0.3,0.05,false,\n";
    // Ends after settle_s, so that a case supplies the six fields from `settled` to `drifting`,
    // and the loop closes the row with an empty reference_resolution. A column added to the header
    // needs a field here or in the loop, or every case would fail on the number of fields.
    const std::string start = "1,100,0,10,100.5,1,0.3,99,102,0.01,";
    struct Case {
        std::string row;    // from `settled` on: settled,reference_volts,n_eff,u,tau_s,drifting
        std::string error;  // empty: read
    };
    // The n_eff of 10.000000000000002 is the next double above 10, so the comparison with the
    // count has no slack: 10 is read and its neighbour is refused. -0 is refused like 0, because
    // neither is above 0.
    const std::vector<Case> cases = {
        {"true,,2.5,0.6,0.05,false", ""},
        {"true,,10,0.3,,false", ""},  // no approach measured
        {"false,,10,0.3,-1,true", ""},
        {"true,,0,0.3,,false", "line 3: n_eff 0 is not above 0"},
        {"true,,-0,0.3,,false", "line 3: n_eff -0 is not above 0"},
        {"true,,-2.5,0.3,,false", "line 3: n_eff -2.5 is not above 0"},
        {"true,,10.000000000000002,0.3,,false",
         "line 3: n_eff 10.000000000000002 is above the count, 10: there are no more "
         "independent samples than samples"},
        {"true,,11,0.3,,false",
         "line 3: n_eff 11 is above the count, 10: there are no more independent samples than "
         "samples"},
        {"true,,nan,0.3,,false", "line 3: n_eff \"nan\" is not a finite number"},
        {"true,,ten,0.3,,false", "line 3: n_eff \"ten\" is not a number"},
        {"true,,10,0,,false", "line 3: u 0 is not above 0"},
        {"true,,10,-0.3,,false", "line 3: u -0.3 is not above 0"},
        {"true,,10,inf,,false", "line 3: u \"inf\" is not a finite number"},
        {"true,,10,0.3x,,false", "line 3: u \"0.3x\" is not a number"},
        {"true,,10,0.3,-inf,false", "line 3: tau_s \"-inf\" is not a finite number"},
        {"true,,10,0.3,5 ms,false", "line 3: tau_s \"5 ms\" is not a number"},
        {"true,,10,0.3,,", "line 3: drifting \"\" is neither true nor false"},
        {"false,,10,0.3,,yes", "line 3: drifting \"yes\" is neither true nor false"},
        {"true,,10,0.3,,true",
         "line 3: drifting true on a point that settled: a drift is a point that did not "
         "settle"},
        // Of two bad values, the one of the earlier column is named.
        {"true,,10,0,,true", "line 3: u 0 is not above 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const auto read = parse_points_csv(header + good + start + c.row + ",\n");
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(read->size(), 2u);
        } else {
            EXPECT_EQ(error_of(read), c.error);
        }
    }
}

// A points.csv of an older kmvcal, or one written by hand, lacks some or all of n_eff, u, tau_s
// and drifting: a missing (or empty) n_eff is white noise, n_eff = count; u and tau_s are
// empty, so the fit weighs the point by its sem; drifting is false.
TEST(PointsCsvTest, OlderFilesReadAsWhiteNoise) {
    struct Case {
        const char* what;
        std::string header;
        std::string row;
        double n_eff;
        std::optional<double> u;
        std::optional<double> tau_s;
        bool drifting;
    };
    const std::string before = "point,set_point,channel,count,mean,sd,sem,min,max";
    const std::string values = "0,100,0,40,100.5,1,0.158,99,102";
    // The second case cuts the newline off OLDER_HEADER because the loop adds one to every header.
    // The last case lists its columns in another order than the writer, to show that they are
    // found by name. It also needs settled = false, as the default for a missing column is true
    // and a drift on a settled point is refused.
    const std::vector<Case> cases = {
        {"the columns of a fit's own input", before, values, 40.0, {}, {}, false},
        {"the columns before the uncertainty",
         OLDER_HEADER.substr(0, OLDER_HEADER.size() - 1),
         values + ",0.01,false,",
         40.0,
         {},
         {},
         false},
        {"n_eff alone", before + ",n_eff", values + ",12.5", 12.5, {}, {}, false},
        {"an empty n_eff", before + ",n_eff,u", values + ",,0.3", 40.0, 0.3, {}, false},
        {"u, tau_s and drifting without n_eff", before + ",settled,drifting,tau_s,u",
         values + ",false,true,0.75,0.3", 40.0, 0.3, 0.75, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = parse_points_csv(c.header + "\n" + c.row + "\n");
        ASSERT_TRUE(read) << read.error().text();
        ASSERT_EQ(read->size(), 1u);
        const ChannelPoint& p = (*read)[0];
        EXPECT_EQ(p.n_eff, c.n_eff);
        EXPECT_EQ(p.u, c.u);
        EXPECT_EQ(p.tau_s, c.tau_s);
        EXPECT_EQ(p.drifting, c.drifting);
        // Ties the reader to the fit: point_weight_u takes u where the point has one and its sem
        // otherwise. 0.158 is the sem in `values`, so both have to change together.
        EXPECT_EQ(point_weight_u(p), c.u.value_or(0.158));
    }
}

// The longest rows points_csv writes, as many as a run may have, lie within the bytes fit reads
// and read back: every points.csv a sweep or a fit writes is taken by fit.
TEST(PointsCsvTest, TheLargestRunAsWrittenIsReadBack) {
    using limits = std::numeric_limits<double>;
    ChannelPoint longest;
    longest.set_point = -32768;
    longest.channel = std::numeric_limits<std::size_t>::max();
    longest.count = std::numeric_limits<std::uint64_t>::max();
    // A negative number near the smallest normal double has every part a double's text can have:
    // sign, digit, point, 16 more digits and a three-digit negative exponent, 1 + 1 + 1 + 16 + 5 =
    // 24 characters. Members that may not be negative, such as sd and u, take the same number
    // without the sign, at 23.
    longest.mean = -limits::min() * 1.2345678901234567;  // 24 characters each
    longest.sd = limits::min() * 1.2345678901234567;
    longest.sem = longest.sd;
    longest.min = longest.mean;
    longest.max = longest.mean;
    longest.settle_s = longest.sd;
    longest.settled = false;
    longest.reference_volts = longest.mean;
    longest.n_eff = longest.sd;  // 23 characters: above 0
    longest.u = longest.sd;
    longest.tau_s = longest.mean;
    longest.drifting = false;
    longest.reference_resolution_volts = longest.sd;
    std::vector<ChannelPoint> points(MAX_POINT_ROWS, longest);
    for (std::size_t k = 0; k < points.size(); ++k) {
        // Counting down from the largest value keeps every point number at 20 digits and still
        // makes each row different, so the check of the last point below would notice a reader
        // that repeated or lost rows.
        points[k].point = std::numeric_limits<std::size_t>::max() - k;
    }
    const std::string text = points_csv(points);
    EXPECT_LE(text.size(), MAX_POINTS_FILE_BYTES);
    const auto read = parse_points_csv(text);
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->size(), MAX_POINT_ROWS);
    expect_same_bits(read->back(), points.back());

    // One row more is refused, naming the cap and the line of the row past it.
    const std::string row =
        points_csv(std::span(points).first(1)).substr(points_csv_header().size());
    const std::string one_more = text + row;
    EXPECT_EQ(error_of(parse_points_csv(one_more)),
              fmt::format("line {}: more than {} rows of points, the most kmvcal fit reads (a "
                          "sweep never writes more)",
                          MAX_POINT_ROWS + 2, MAX_POINT_ROWS));
}

// A sweep writes one row per set point written and channel: the product, without overflow for
// any channel count a command line may ask; up and down, the set points measured twice count
// twice.
TEST(PointsCsvTest, RowsOfARun) {
    EXPECT_EQ(rows_of_run(5, 8), 40u);
    SweepSettings updown;
    updown.updown = true;
    EXPECT_EQ(rows_of_run(run_points(updown).size(), 8), 72u);
    EXPECT_EQ(rows_of_run(1000, 100), MAX_POINT_ROWS);
    EXPECT_EQ(rows_of_run(1000, 10'000), 10'000'000u);
}

// Two texts that differ in nearly everything but their data must give the same two points. The
// second starts with a UTF-8 byte order mark, quotes some names and numbers, has a doubled quote
// and a line break inside a note, and ends without a newline. Its two nameless columns are
// accepted, although a known name such as "mean" may not appear twice, and a quoted empty
// reference counts as no reference.
TEST(PointsCsvTest, ReadsCrlfQuotedFieldsReorderedAndExtraColumns) {
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"as written, with CRLF",
         "point,set_point,channel,count,mean,sd,sem,min,max,settle_s,settled,reference_volts\r\n"
         "0,-1000,1,50,-999.25,0.5,0.0707,-1001,-998,0.125,false,-1.2208521548040532\r\n"
         "1,1000,1,50,1000.75,0.5,0.0707,999,1002,0.5,true,\r\n"},
        {"reordered, quoted, extra columns (two of no name), no line end at the end",
         "\xEF\xBB\xBF\"reference_volts\",note,channel,point,set_point,count,mean,sd,sem,min,max,"
         "settled,settle_s,,\n"
         "-1.2208521548040532,\"a, \"\"quoted\"\"\nnote\",1,0,\"-1000\",50,-999.25,0.5,0.0707,"
         "-1001,-998,false,0.125,,\n"
         "\"\",,1,1,1000,50,1000.75,0.5,0.0707,999,1002,true,\"0.5\",,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = parse_points_csv(c.text);
        ASSERT_TRUE(read) << read.error().text();
        ASSERT_EQ(read->size(), 2u);
        const ChannelPoint& a = (*read)[0];
        EXPECT_EQ(a.point, 0u);
        EXPECT_EQ(a.set_point, -1000);
        EXPECT_EQ(a.channel, 1u);
        EXPECT_EQ(a.count, 50u);
        EXPECT_EQ(a.mean, -999.25);
        EXPECT_EQ(a.sd, 0.5);
        EXPECT_EQ(a.sem, 0.0707);
        EXPECT_EQ(a.min, -1001.0);
        EXPECT_EQ(a.max, -998.0);
        EXPECT_EQ(a.settle_s, 0.125);
        EXPECT_FALSE(a.settled);
        // Compared as a double, not with a tolerance: the text has 17 significant digits, enough
        // to name exactly one double.
        EXPECT_EQ(a.reference_volts, std::optional(-1.2208521548040532));
        const ChannelPoint& b = (*read)[1];
        EXPECT_EQ(b.point, 1u);
        EXPECT_EQ(b.set_point, 1000);
        EXPECT_EQ(b.mean, 1000.75);
        EXPECT_EQ(b.settle_s, 0.5);
        EXPECT_TRUE(b.settled);
        EXPECT_EQ(b.reference_volts, std::nullopt);
    }
}

// Nine columns are the least a file may have. With a count of 1, the n_eff filled in is 1.0, and
// an sd and a sem of 0 are accepted, as neither is negative.
TEST(PointsCsvTest, MissingOptionalColumnsTakeTheirDefaults) {
    const auto read = parse_points_csv(
        "point,set_point,channel,count,mean,sd,sem,min,max\n0,7,2,1,7.5,0,0,7.5,7.5\n");
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].settle_s, 0.0);
    EXPECT_TRUE((*read)[0].settled);
    EXPECT_EQ((*read)[0].reference_volts, std::nullopt);
    EXPECT_EQ((*read)[0].n_eff, 1.0);
    EXPECT_EQ((*read)[0].u, std::nullopt);
    EXPECT_EQ((*read)[0].tau_s, std::nullopt);
    EXPECT_FALSE((*read)[0].drifting);
}

/// A fit made by hand, with `residuals` and their largest magnitude.
LineFit line(double gain, double offset, std::vector<double> residuals,
             std::optional<double> gain_se, std::optional<double> offset_se) {
    LineFit fit;
    fit.n = residuals.size();
    fit.gain = gain;
    fit.offset = offset;
    fit.gain_se = gain_se;
    fit.offset_se = offset_se;
    for (const double r : residuals) {
        // The largest magnitude, sign dropped: residuals of 1, -2 and 1 give 2.
        fit.nonlinearity = std::max(fit.nonlinearity, std::abs(r));
    }
    // Moved only now, because both the count and the loop above still read the vector.
    fit.residuals = std::move(residuals);
    return fit;
}

/// Two channels of three points each, the points of both interleaved as a sweep writes them;
/// channel 0 was read with a reference instrument too, its points' noise correlated (n_eff
/// below the count); channel 1 has a point that drifted and did not settle.
struct TwoChannels {
    std::vector<ChannelPoint> points;
    std::vector<ChannelResult> results;
    RunInfo info;
    Tolerances tolerances;

    // Most numbers are small sums of powers of two, so they are exact as doubles and print as the
    // short literals the tests expect. Nothing here is fitted or judged: gain errors, flags and
    // verdicts are put in by hand, and a change of a gain has to be carried through to them and to
    // the expected JSON.
    TwoChannels() {
        const std::int16_t set_points[] = {-16384, 0, 16384};
        for (std::size_t k = 0; k < 3; ++k) {
            for (std::size_t channel = 0; channel < 2; ++channel) {
                ChannelPoint p;
                p.point = k;
                p.set_point = set_points[k];
                p.channel = channel;
                p.count = 100;
                // Channel 0 reads half a count above each set point and channel 1 a whole count,
                // so that a mix-up of the two channels shows in the means.
                p.mean = set_points[k] + 0.5 * static_cast<double>(channel + 1);
                p.sem = 0.125;
                // False only for channel 1 at the last set point. The drift below follows from it,
                // and this one point is what the unsettled = 1 and drifting = 1 of channel 1's
                // result stand for.
                p.settled = channel != 1 || k != 2;
                p.drifting = !p.settled;
                p.n_eff = 100.0;
                if (channel == 0) {
                    p.reference_volts = set_points[k] / COUNTS_PER_VOLT;
                    // A quarter of the 100 samples count as independent, so the standard error
                    // grows by sqrt(100 / 25) = 2, from the sem of 0.125 to the u of 0.25 set
                    // next. Channel 1 keeps n_eff at its count and has no u, so its JSON shows
                    // null there.
                    p.n_eff = 25.0;
                    p.u = 0.25;
                    p.tau_s = 0.015625;
                }
                points.push_back(p);
            }
        }
        ChannelResult a;
        a.channel = 0;
        // The gain is 1 + 1/1024, which makes the gain error exactly 976.5625 ppm, the value set
        // by hand further down. The largest residual, 0.5, becomes the line's nonlinearity.
        a.loopback = line(1.0009765625, 0.5, {0.25, -0.5, 0.25}, 0.0001220703125, 0.0625);
        a.loopback.weighted = true;
        a.loopback.reduced_chi2 = 1.5;
        // 1 - 1/2048, an error of -488.28125 ppm. That number is set nowhere in this data: the
        // JSON of the output and input lines has it worked out from the gain.
        a.output = line(0.99951171875, -0.25, {0.0, 0.125, -0.125}, std::nullopt, std::nullopt);
        a.input = line(1.0, 0.75, {0.5, -1.0, 0.5}, 0.000244140625, 0.125);
        a.noise = 1.25;
        a.gain_error_ppm = 976.5625;
        a.offset_mv = 0.5 / COUNTS_PER_VOLT * 1000.0;
        a.gain_ok = a.offset_ok = a.linear_ok = a.settled_ok = a.pass = true;
        a.verdict = Verdict::pass;
        ChannelResult b;
        b.channel = 1;
        b.loopback = line(0.9990234375, -1.0, {1.0, -2.0, 1.0}, std::nullopt, std::nullopt);
        b.loopback.residual_sd = 2.5;
        b.noise = 2.0;
        b.unsettled = 1;
        b.drifting = 1;
        b.gain_error_ppm = -976.5625;
        b.offset_mv = -1.0 / COUNTS_PER_VOLT * 1000.0;
        // settled_ok, pass and verdict stay at their defaults, which the expected JSON shows as
        // false, false and "fail". This makes channel 1 the one that fails the whole run.
        b.gain_ok = b.offset_ok = b.linear_ok = true;
        results = {a, b};

        info.program_version = "0.4.0";
        info.run_id = "5f0c3a9e1b7d4c2a8e6f0a1b2c3d4e5f";
        info.started = "2026-12-23T21:55:04.123Z";
        info.finished = "2026-12-23T21:57:10.456Z";
        info.source = "sweep";
        info.region = "kmv";
        info.root = "/etc/kmv";
        info.driver_rate_hz = 1000.0;
        info.sample_rate_hz = 250.0;
        SweepSettings sweep;
        sweep.points = {-16384, 0, 16384};
        sweep.channels = {0, 1};
        // With a fixed number of samples the settings list "samples" and leave out "sem",
        // "min_samples" and "max_samples".
        sweep.samples = 100;

        // A park of 0 is a value and appears in the settings, unlike a park that is not set, which
        // is left out.
        sweep.park = 0;
        info.settings.sweep = sweep;
        info.settings.records = "/etc/kmv/log/kmvcal.sqlite";
        info.settings.out = "runs/a";
        // Wide enough for the 976.5625 ppm of both channels. The other limits keep their defaults,
        // which the expected JSON spells out, so a change of a default in Tolerances shows up
        // there.
        tolerances.max_gain_error_ppm = 2000.0;
        tolerances.allow_unsettled = false;
    }
};

// The expected text is parsed into an ordered_json, which keeps the members in the order written,
// and dumped again, so the literal may be laid out freely while the comparison still covers order
// and indentation. Whole doubles need their ".0" here, as the library keeps integers and
// floating-point numbers apart and would dump 1000 instead of 1000.0. The points come in
// interleaved, and the residuals have to land on the points of their own channel.
TEST(ResultJsonTest, KeysAndValuesOfTwoChannels) {
    const TwoChannels run;
    const auto expected = nlohmann::ordered_json::parse(R"({
      "kmvcal": "0.4.0", "run_id": "5f0c3a9e1b7d4c2a8e6f0a1b2c3d4e5f", "source": "sweep",
      "started": "2026-12-23T21:55:04.123Z", "finished": "2026-12-23T21:57:10.456Z",
      "region": "kmv", "root": "/etc/kmv", "driver_rate_hz": 1000.0, "sample_rate_hz": 250.0,
      "settings": {"points": [-16384, 0, 16384], "channels": [0, 1], "samples": 100,
                   "updown": false, "settle_timeout_s": 30.0, "reference": false,
                   "park": 0, "records": "/etc/kmv/log/kmvcal.sqlite",
                   "allow_unsettled": false, "out": "runs/a"},
      "tolerances": {"max_gain_error_ppm": 2000.0, "max_offset_counts": 20.0,
                     "max_nonlinearity_counts": 5.0, "max_hysteresis_counts": 2.0,
                     "allow_unsettled": false, "decision_rule": "guarded"},
      "identity": {"device_model": null, "firmware": null, "device_serial": null,
                   "operator": null, "customer": null, "lab": null, "reference": null,
                   "environment": {"temperature_c": null, "humidity_percent": null},
                   "certificate": "", "sequence": null, "as_found": null,
                   "as_left_limit_factor": null, "recalculated_from": null},
      "decision_rule": "guarded", "verdict": "fail",
      "pass": false,
      "channels": [
        {"channel": 0, "pass": true, "verdict": "pass", "gain": 1.0009765625, "gain_se": 0.0001220703125,
         "gain_error_ppm": 976.5625, "offset": 0.5, "offset_se": 0.0625,
         "offset_mv": 0.61042607740202663, "nonlinearity": 0.5, "noise": 1.25,
         "residual_sd": null, "reduced_chi2": 1.5, "scatter": null, "unsettled": 0,
         "drifting": 0, "gain_ok": true, "offset_ok": true, "linear_ok": true,
         "settled_ok": true, "hysteresis": null, "hysteresis_ok": true,
         "hysteresis_decision": null,
         "points": [
           {"set_point": -16384, "mean": -16383.5, "sem": 0.125, "residual": 0.25, "settled": true,
            "n_eff": 25.0, "u": 0.25, "tau_s": 0.015625, "drifting": false},
           {"set_point": 0, "mean": 0.5, "sem": 0.125, "residual": -0.5, "settled": true,
            "n_eff": 25.0, "u": 0.25, "tau_s": 0.015625, "drifting": false},
           {"set_point": 16384, "mean": 16384.5, "sem": 0.125, "residual": 0.25, "settled": true,
            "n_eff": 25.0, "u": 0.25, "tau_s": 0.015625, "drifting": false}
         ],
         "output": {"gain": 0.99951171875, "gain_se": null, "offset": -0.25, "offset_se": null,
                    "gain_error_ppm": -488.28125, "nonlinearity": 0.125, "scatter": null},
         "input": {"gain": 1.0, "gain_se": 0.000244140625, "offset": 0.75, "offset_se": 0.125,
                   "gain_error_ppm": 0.0, "nonlinearity": 1.0, "scatter": null},
         "judgements": []},
        {"channel": 1, "pass": false, "verdict": "fail", "gain": 0.9990234375, "gain_se": null,
         "gain_error_ppm": -976.5625, "offset": -1.0, "offset_se": null,
         "offset_mv": -1.2208521548040532, "nonlinearity": 2.0, "noise": 2.0,
         "residual_sd": 2.5, "reduced_chi2": null, "scatter": null, "unsettled": 1,
         "drifting": 1, "gain_ok": true, "offset_ok": true, "linear_ok": true,
         "settled_ok": false, "hysteresis": null, "hysteresis_ok": true,
         "hysteresis_decision": null,
         "points": [
           {"set_point": -16384, "mean": -16383.0, "sem": 0.125, "residual": 1.0, "settled": true,
            "n_eff": 100.0, "u": null, "tau_s": null, "drifting": false},
           {"set_point": 0, "mean": 1.0, "sem": 0.125, "residual": -2.0, "settled": true,
            "n_eff": 100.0, "u": null, "tau_s": null, "drifting": false},
           {"set_point": 16384, "mean": 16385.0, "sem": 0.125, "residual": 1.0, "settled": false,
            "n_eff": 100.0, "u": null, "tau_s": null, "drifting": true}
         ],
         "judgements": []}
      ]})");
    const std::string text = result_json(run.info, run.points, run.results, run.tolerances);
    // The members, their order and their values, indented by two, and a final line feed.
    EXPECT_EQ(text, expected.dump(2) + "\n");
}

// The settings of a sweep that collects to a standard error, and of a refit: each member only
// where it applies; the report lists the same names and values as text.
TEST(ResultJsonTest, SettingsOfEachKindOfRun) {
    SweepSettings sem_sweep;
    sem_sweep.points = {-100, 100};
    sem_sweep.rate_hz = 12.5;
    sem_sweep.reference = true;
    struct Case {
        const char* what = "";
        RunSettings settings;
        const char* json = "";
    };
    const Case cases[] = {
        {"a sweep to a standard error",
         {std::nullopt, sem_sweep, "h.sqlite", true, "out"},
         R"({"points":[-100,100],"channels":[],"sem":0.1,"min_samples":20,"max_samples":10000,)"
         R"("rate_hz":12.5,"updown":false,"settle_timeout_s":30.0,"reference":true,)"
         R"("records":"h.sqlite","allow_unsettled":true,"out":"out"})"},
        {"a refit",
         {"runs/a/points.csv", std::nullopt, "", false, "refit"},
         R"({"points_file":"runs/a/points.csv","allow_unsettled":false,"out":"refit"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunInfo info;
        info.settings = c.settings;
        // Parsed and dumped again so that only the settings are compared, in compact form and in
        // the order written. Points and results are empty, which result_json has to accept.
        const auto json = nlohmann::ordered_json::parse(result_json(info, {}, {}, Tolerances{}));
        EXPECT_EQ(json["settings"].dump(), c.json);
    }
    const std::vector<std::pair<std::string, std::string>> facts = {
        {"points_file", "runs/a/points.csv"}, {"allow_unsettled", "false"}, {"out", "refit"}};
    // In the facts a text stands without quotes and a flag as its JSON, so "false" is a string
    // here while the JSON above has the bare word. Index 1 is the refit; a case put in front of it
    // would shift it.
    EXPECT_EQ(settings_facts(cases[1].settings), facts);
}

// The scatter of a fit beyond its noise and the hysteresis of a channel are numbers where the
// channel has them and null where it has not; a channel without a line has no scatter either.
TEST(ResultJsonTest, ScatterAndHysteresisAreNumbersOrNull) {
    const TwoChannels run;
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas of the table capture nothing; one
        // with a capture would not convert to it.
        void (*change)(ChannelResult&);
        const char* json;  // the channel's scatter, hysteresis and the reference fits' scatter
    };
    const Case cases[] = {
        {"neither", [](ChannelResult&) {},
         R"({"scatter":null,"hysteresis":null,"hysteresis_ok":true,"output":null,"input":null})"},
        {"scatter of the loopback and the input line",
         [](ChannelResult& r) {
             r.loopback.scatter = 2.875;
             r.input->scatter = 1.0000000000000002;
         },
         R"({"scatter":2.875,"hysteresis":null,"hysteresis_ok":true,"output":null,)"
         R"("input":1.0000000000000002})"},
        {"hysteresis beyond its tolerance",
         [](ChannelResult& r) {
             r.hysteresis = Hysteresis{.set_point = -16384, .counts = -2.5, .u = 0.1875};
             r.hysteresis_ok = false;
         },
         R"({"scatter":null,"hysteresis":{"set_point":-16384,"counts":-2.5,"u":0.1875},)"
         R"("hysteresis_ok":false,"output":null,"input":null})"},
        {"no line fitted",
         [](ChannelResult& r) {
             r.loopback.n = 0;
             r.loopback.scatter = 2.0;
             r.failure = "cannot fit a line";
         },
         R"({"scatter":null,"hysteresis":null,"hysteresis_ok":true,"output":null,"input":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that a change made for one does not leak into the next.
        std::vector<ChannelResult> results = run.results;
        c.change(results[0]);
        const auto json = nlohmann::ordered_json::parse(
            result_json(run.info, run.points, results, run.tolerances));
        // `json` is const, so looking up a member that does not exist would be undefined behaviour
        // rather than null. The lookups below rely on channel 0 having both an "output" and an
        // "input" line in every case.
        const auto& channel = json["channels"][0];
        const nlohmann::ordered_json shown = {{"scatter", channel["scatter"]},
                                              {"hysteresis", channel["hysteresis"]},
                                              {"hysteresis_ok", channel["hysteresis_ok"]},
                                              {"output", channel["output"]["scatter"]},
                                              {"input", channel["input"]["scatter"]}};
        EXPECT_EQ(shown.dump(), c.json);
        // The other channel keeps its own.
        EXPECT_TRUE(json["channels"][1]["scatter"].is_null());
    }
}

// Starts from an empty RunInfo, so that the optional members a sweep has (region, root and the two
// rates) have to disappear, while run_id, started and finished remain although they are empty. The
// key list pins the order as well.
TEST(ResultJsonTest, OptionalMembersAreOmittedAndPassNeedsEveryChannel) {
    TwoChannels run;
    run.info = RunInfo{};
    run.info.source = "fit";
    run.info.points_file = "runs/a/points.csv";
    const auto json = nlohmann::ordered_json::parse(
        result_json(run.info, run.points, run.results, run.tolerances));
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"kmvcal", "run_id", "source", "points_file", "started",
                                        "finished", "settings", "tolerances", "identity",
                                        "decision_rule", "verdict", "pass", "channels"}));
    struct Case {
        std::vector<ChannelResult> results;
        bool pass;
    };
    // No channels at all give pass = false: a run that measured nothing must not count as passed
    // merely because none of its channels failed. With both channels the failing one decides.
    const std::vector<Case> cases = {
        {{}, false}, {{run.results[0]}, true}, {{run.results[1]}, false}, {run.results, false}};
    for (const auto& c : cases) {
        const auto verdict = nlohmann::ordered_json::parse(
            result_json(run.info, run.points, c.results, run.tolerances));
        EXPECT_EQ(verdict["pass"], c.pass);
    }
}

// The literal pins the line as compact JSON with one newline at its end, with unknown identities
// as null. The two lines can therefore simply be joined to form a history file, and reading them
// gives back every number exactly, so plain equality is enough for the doubles.
TEST(HistoryTest, LinesRoundTripThroughParseHistory) {
    const TwoChannels run;
    const std::string first = history_line(run.info, "runs/2026-12-23T215504Z", run.results);
    EXPECT_EQ(first,
              R"({"started":"2026-12-23T21:55:04.123Z","finished":"2026-12-23T21:57:10.456Z",)"
              R"("source":"sweep","folder":"runs/2026-12-23T215504Z","pass":false,)"
              R"("device":{"model":null,"firmware":null,"serial":null},"certificate":null,)"
              R"("sequence":null,"operator":null,"reference":null,"decision_rule":null,)"
              R"("verdict":"fail","as_found":null,"recalculated_from":null,"channels":[)"
              R"({"channel":0,"gain":1.0009765625,"gain_se":0.0001220703125,"offset":0.5,)"
              R"("offset_se":0.0625,"gain_error_ppm":976.5625,"nonlinearity":0.5,"noise":1.25,)"
              R"("pass":true,"verdict":"pass"},)"
              R"({"channel":1,"gain":0.9990234375,"gain_se":null,"offset":-1.0,"offset_se":null,)"
              R"("gain_error_ppm":-976.5625,"nonlinearity":2.0,"noise":2.0,"pass":false,)"
              R"("verdict":"fail"}]})"
              "\n");
    RunInfo second_info = run.info;
    second_info.finished = "2026-12-24T08:00:00.000Z";
    second_info.source = "fit";
    // The span covers only the first result, channel 0, which passes. The second run therefore
    // passes although the first, with both channels, does not.
    const std::string second = history_line(second_info, "runs/b", {run.results.data(), 1});

    const History history = parse_history(first + second);
    EXPECT_EQ(history.skipped, 0u);
    ASSERT_EQ(history.runs.size(), 2u);
    const HistoryRun& a = history.runs[0];
    EXPECT_EQ(a.finished, run.info.finished);
    EXPECT_EQ(a.source, "sweep");
    EXPECT_EQ(a.folder, "runs/2026-12-23T215504Z");
    EXPECT_FALSE(a.pass);
    ASSERT_EQ(a.channels.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        const ChannelResult& r = run.results[k];
        const HistoryRun::Channel& c = a.channels[k];
        EXPECT_EQ(c.channel, r.channel);
        EXPECT_EQ(c.gain, r.loopback.gain);
        EXPECT_EQ(c.offset, r.loopback.offset);
        EXPECT_EQ(c.gain_error_ppm, r.gain_error_ppm);
        EXPECT_EQ(c.nonlinearity, r.loopback.nonlinearity);
        EXPECT_EQ(c.noise, r.noise);
        EXPECT_EQ(c.pass, r.pass);
    }
    const HistoryRun& b = history.runs[1];
    EXPECT_EQ(b.finished, "2026-12-24T08:00:00.000Z");
    EXPECT_EQ(b.source, "fit");
    EXPECT_EQ(b.folder, "runs/b");
    EXPECT_TRUE(b.pass);
    ASSERT_EQ(b.channels.size(), 1u);
    EXPECT_EQ(b.channels[0].channel, 0u);
}

// A channel's scatter and hysteresis go into its history line where it has them, before its
// verdict; the line still reads as a run, as a line without them does.
TEST(HistoryTest, ScatterAndHysteresisGoInWhenPresent) {
    TwoChannels run;
    run.results[0].loopback.scatter = 2.875;
    run.results[0].hysteresis = Hysteresis{.set_point = 0, .counts = 0.75, .u = 0.1875};
    const std::string line = history_line(run.info, "runs/c", run.results);
    EXPECT_NE(line.find(R"("gain_error_ppm":976.5625,"nonlinearity":0.5,"noise":1.25,)"
                        R"("scatter":2.875,"hysteresis":{"set_point":0,"counts":0.75,)"
                        R"("u":0.1875},"pass":true,"verdict":"pass"})"),
              std::string::npos)
        << line;
    // Channel 1 has neither: its members are those of a line before them.
    EXPECT_NE(line.find(R"("nonlinearity":2.0,"noise":2.0,"pass":false,"verdict":"fail"})"),
              std::string::npos)
        << line;
    const History history = parse_history(line);
    EXPECT_EQ(history.skipped, 0u);
    ASSERT_EQ(history.runs.size(), 1u);
    ASSERT_EQ(history.runs[0].channels.size(), 2u);
    EXPECT_EQ(history.runs[0].channels[0].gain, run.results[0].loopback.gain);
    EXPECT_TRUE(history.runs[0].channels[0].pass);
}

// One broken line stands between good ones, so each case also shows that the reader goes on
// afterwards. Beside text that is no JSON object, a run is refused for a missing or non-boolean
// pass, a negative channel number and a gain given as text: a value of the wrong type is not
// converted.
TEST(HistoryTest, BrokenLinesAreSkippedAndCounted) {
    const TwoChannels run;
    const std::string good = history_line(run.info, "runs/a", run.results);
    // Each line is one piece of JSON and its line feed, concatenated.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    const std::vector<std::string> broken = {
        good.substr(0, good.size() / 2) + "\n",  // cut short by a crash
        "not json at all\n",
        "[1, 2, 3]\n",
        R"({"finished":"x","source":"sweep","folder":"f","channels":[]})"
        "\n",  // no pass
        R"({"finished":"x","source":"sweep","folder":"f","pass":"yes","channels":[]})"
        "\n",
        R"({"finished":"x","source":"sweep","folder":"f","pass":true,"channels":[{"channel":-1,)"
        R"("gain":1,"offset":0,"gain_error_ppm":0,"nonlinearity":0,"noise":0,"pass":true}]})"
        "\n",
        R"({"finished":"x","source":"sweep","folder":"f","pass":true,"channels":[{"channel":0,)"
        R"("gain":"1","offset":0,"gain_error_ppm":0,"nonlinearity":0,"noise":0,"pass":true}]})"
        "\n",
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    for (const auto& line : broken) {
        SCOPED_TRACE(line);
        // Blank lines and CRLF line ends are neither runs nor broken lines.
        std::string crlf = good;
        // Puts the carriage return before the final newline, which turns the line end into CRLF.
        crlf.insert(crlf.size() - 1, "\r");
        const History history = parse_history(good + "\n  \n" + line + crlf);
        EXPECT_EQ(history.skipped, 1u);
        ASSERT_EQ(history.runs.size(), 2u);
        EXPECT_EQ(history.runs[1].folder, "runs/a");
        EXPECT_EQ(history.runs[1].channels.size(), 2u);
    }
}

// The run passes when all its channels do, and std::ranges::all_of is true for an empty list, so a
// history run without channels comes out as passed here, in contrast to the verdict result_json
// gives a run without channels.
HistoryRun history_run(std::string finished, std::string folder,
                       std::vector<HistoryRun::Channel> channels) {
    HistoryRun run;
    run.finished = std::move(finished);
    run.source = "sweep";
    run.folder = std::move(folder);
    run.channels = std::move(channels);
    // Reads run.channels and not the parameter, which has been moved from by now.
    run.pass = std::ranges::all_of(run.channels, [](const auto& c) { return c.pass; });
    return run;
}

// The drift is the last value minus the earlier one. Channel 0 goes from 100 to 400 ppm, so +300,
// and from the run before, 150, so +250. Channel 1 has only two runs, so both of its lines give
// the same -29800 ppm. The table also pins the rounding: 0.625 prints as 0.62 and 0.875 as 0.88,
// as both lie halfway and go to the even digit.
TEST(HistoryTest, TextOfThreeRunsPinsTheDrift) {
    History history;
    // Channel 1 was left out of the second run: its drift is between the first and the third.
    history.runs = {
        history_run("2026-12-01T09:00:00.000Z", "runs/2026-12-01T090000Z",
                    {{0, 1.0001, 1.25, 100.0, 0.5, 0.75, true},
                     {1, 0.9998, -2.5, -200.0, 1.25, 0.5, true}}),
        history_run("2026-12-08T09:00:00.000Z", "runs/2026-12-08T090000Z",
                    {{0, 1.00015, 1.0, 150.0, 0.625, 0.75, true}}),
        history_run("2026-12-15T09:00:00.000Z", "runs/2026-12-15T090000Z",
                    {{0, 1.0004, 0.5, 400.0, 0.75, 0.875, true},
                     {1, 0.97, -22.75, -30000.0, 6.5, 0.5, false}}),
    };
    // Set by hand, as no text is parsed here; it only drives the last line of the table, whose
    // wording for a single line is checked in the next test.
    history.skipped = 2;
    EXPECT_EQ(history_text(history),
              "finished                  channel  gain error ppm  offset counts  nonlinearity  "
              "noise  result  folder\n"
              "2026-12-01T09:00:00.000Z        0           100.0           1.25          0.50   "
              "0.75  PASS    runs/2026-12-01T090000Z\n"
              "2026-12-01T09:00:00.000Z        1          -200.0          -2.50          1.25   "
              "0.50  PASS    runs/2026-12-01T090000Z\n"
              "2026-12-08T09:00:00.000Z        0           150.0           1.00          0.62   "
              "0.75  PASS    runs/2026-12-08T090000Z\n"
              "2026-12-15T09:00:00.000Z        0           400.0           0.50          0.75   "
              "0.88  PASS    runs/2026-12-15T090000Z\n"
              "2026-12-15T09:00:00.000Z        1        -30000.0         -22.75          6.50   "
              "0.50  FAIL    runs/2026-12-15T090000Z\n"
              "\n"
              "drift to each channel's last run\n"
              "channel  drift             runs  gain error ppm  offset counts  since\n"
              "      0  first to last        3          +300.0          -0.75  "
              "2026-12-01T09:00:00.000Z\n"
              "      0  previous to last     2          +250.0          -0.50  "
              "2026-12-08T09:00:00.000Z\n"
              "      1  first to last        2        -29800.0         -20.25  "
              "2026-12-01T09:00:00.000Z\n"
              "      1  previous to last     2        -29800.0         -20.25  "
              "2026-12-01T09:00:00.000Z\n"
              "2 lines of the history were skipped: they are not runs\n");
}

TEST(HistoryTest, TextOfShortHistories) {
    struct Case {
        std::string name;
        History history;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "no runs recorded in the history\n"},
        {"only broken lines",
         {{}, 1},
         "no runs recorded in the history\n"
         "1 line of the history was skipped: it is not a run\n"},
        {"one run of one channel: no drift yet",
         {{history_run("2026-12-01T09:00:00.000Z", "a", {{3, 1.0, -0.0, -0.0, 0.0, 0.0, true}})},
          0},
         "finished                  channel  gain error ppm  offset counts  nonlinearity  noise  "
         "result  folder\n"
         "2026-12-01T09:00:00.000Z        3             0.0           0.00          0.00   0.00  "
         "PASS    a\n"
         "\n"
         "drift to each channel's last run\n"
         "channel  drift          runs  gain error ppm  offset counts  since\n"
         "      3  first to last     1               -              -  2026-12-01T09:00:00.000Z\n"},
        {"a run without channels",
         {{history_run("2026-12-01T09:00:00.000Z", "a", {})}, 0},
         "finished                  channel  gain error ppm  offset counts  nonlinearity  noise  "
         "result  folder\n"
         "2026-12-01T09:00:00.000Z        -               -              -             -      -  "
         "PASS    a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(history_text(c.history), c.text);
    }
}

// A history line written by hand or by another program may carry escape sequences in its texts:
// the table shows them escaped, in the runs and in the drift's "since", and nothing else of the
// line but its line ends is a control character.
TEST(HistoryTest, TextsOfTheFileAreShownEscaped) {
    const std::string channel =
        R"({"channel":0,"gain":1.0,"offset":0.5,"gain_error_ppm":0.0,"nonlinearity":0.1,)"
        R"("noise":0.2,"pass":true})";
    const std::string text =
        R"({"finished":"\u001b]0;PWNED\u0007","source":"sweep","folder":"runs/\u001b[2Jx",)"
        R"("pass":true,"channels":[)" +
        channel + "]}\n" +
        R"({"finished":"2026-12-02T09:00:00.000Z","source":"sweep","folder":"b\u009b1m\r",)"
        R"("pass":true,"channels":[)" +
        channel + "]}\n";
    const History history = parse_history(text);
    ASSERT_EQ(history.runs.size(), 2u);
    const std::string shown = history_text(history);
    EXPECT_NE(shown.find("U+001B]0;PWNEDU+0007"), std::string::npos) << shown;
    EXPECT_NE(shown.find("runs/U+001B[2Jx"), std::string::npos) << shown;
    EXPECT_NE(shown.find("bU+009B1mU+000D"), std::string::npos) << shown;
    // "since" of the drift from the first run names its escaped time.
    EXPECT_NE(shown.find("+0.00  U+001B]0;PWNEDU+0007\n"), std::string::npos) << shown;
    for (const char c : shown) {
        // The cast matters where char is signed: the bytes of UTF-8 text above 0x7F would be
        // negative there and count as smaller than 0x20.
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
    }
    // The loop above cannot find this control character, as both of its UTF-8 bytes are above
    // 0x1F, so it is looked for on its own.
    EXPECT_EQ(shown.find("\xC2\x9B"), std::string::npos);
}

// The step of the typed reference reading is the last column: empty without one, missing in a
// file of an older kmvcal, above 0 and finite where it is given.
TEST(PointsCsvTest, ReferenceResolutionIsReadWhereItIsGiven) {
    const std::string header = points_csv_header();
    const std::string start = "0,100,0,10,100.5,1,0.3,99,102,0.01,true,1.2345,10,0.3,,false,";
    struct Case {
        std::string text;
        std::optional<double> resolution;
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {header + start + "0.0001\n", 0.0001, ""},
        {header + start + "1e-05\n", 1e-5, ""},
        {header + start + "\n", std::nullopt, ""},
        {OLDER_HEADER + "0,100,0,10,100.5,1,0.3,99,102,0.01,true,1.2345\n", std::nullopt, ""},
        {header + start + "0\n", std::nullopt, "line 2: reference_resolution 0 is not above 0"},
        {header + start + "-0.001\n", std::nullopt,
         "line 2: reference_resolution -0.001 is not above 0"},
        {header + start + "inf\n", std::nullopt,
         "line 2: reference_resolution \"inf\" is not a finite number"},
        {header + start + "1 mV\n", std::nullopt,
         "line 2: reference_resolution \"1 mV\" is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = parse_points_csv(c.text);
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(read), c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().text();
        ASSERT_EQ(read->size(), 1u);
        EXPECT_EQ((*read)[0].reference_resolution_volts, c.resolution);
        EXPECT_EQ((*read)[0].reference_volts, 1.2345);
    }
}

/// A budget of two components, 3 and 4 (a normal one of 9 degrees of freedom and a rectangular
/// one of infinite degrees, its value 4 x sqrt(3)), combining to 5.
Budget three_four_five(std::string quantity, const std::string& unit) {
    Budget b;
    b.quantity = std::move(quantity);
    b.unit = unit;
    b.components = {
        BudgetComponent{"repeatability (type A)", 3.0, unit, Distribution::normal, 1.0, 1.0, 3.0,
                        9.0},
        BudgetComponent{"reference instrument", 4.0 * std::sqrt(3.0), unit,
                        Distribution::rectangular, std::sqrt(3.0), 1.0, 4.0, std::nullopt}};
    b.combined = 5.0;
    b.dof = 625.0 / 9.0;  // Welch-Satterthwaite: 5^4 / (3^4 / 9)
    b.k = 2.05;
    b.expanded = 10.25;
    return b;
}

/// Channel 0 of TwoChannels judged by hand: its loopback line's gain error conditional (U
/// reaches past the limit), offset and nonlinearity within it, one point's error, and a
/// hysteresis well inside its tolerance.
ChannelResult judged(ChannelResult r) {
    FitJudgement j;
    j.kind = FitKind::loopback;
    j.gain_error = three_four_five("gain error", "ppm");
    j.offset = three_four_five("offset", "counts");
    j.nonlinearity = three_four_five("nonlinearity", "counts");
    // Gives the third distribution name a place in the JSON, as three_four_five uses only the
    // normal and the rectangular one.
    j.nonlinearity.components[0].distribution = Distribution::monte_carlo;
    // The uncertainty of 1500 is far from the 10.25 of the budget above, and nothing ties the two
    // together. This lets the tests tell which of them a writer took: the history line must show
    // 1500.
    j.gain_decision = decide(976.5625, 1500.0, 2000.0, DecisionRule::guarded);
    // An uncertainty of 0 is the case without a test uncertainty ratio, since the limit would be
    // divided by it; the JSON has null there.
    j.offset_decision = decide(0.5, 0.0, 20.0, DecisionRule::guarded);
    j.nonlinearity_decision = decide(0.5, 0.25, 5.0, DecisionRule::guarded);
    PointJudgement p;
    p.point = 2;
    p.set_point = 16384;
    p.nominal = 16384.0;
    p.reading = 16384.5;
    p.error = 0.5;
    p.budget = three_four_five("error at 16384", "counts");
    p.decision = decide(0.5, 10.25, 52.768, DecisionRule::guarded);
    j.points = {p};
    j.verdict = Verdict::conditional_pass;
    r.judgements = {j};
    r.hysteresis_decision = decide(0.75, 0.5, 2.0, DecisionRule::guarded);
    r.verdict = Verdict::conditional_pass;
    r.pass = false;
    return r;
}

/// Every identity a run may carry, the reference read with a certificate's uncertainty.
Identity full_identity() {
    Identity id;
    id.device_model = "KMV-8";
    id.firmware = 263;
    id.device_serial = "SN 42";
    id.operator_name = "A. Meier";
    id.customer = "Stadtwerke Nord";
    id.lab = Lab{"Kalibrierlabor Süd", "Hauptstraße 1\n80331 München", "D-K-12345-01"};
    ReferenceInstrument ref;
    ref.file = "/etc/kmv/dmm.json";
    ref.make = "Keysight";
    ref.model = "34465A";
    ref.serial = "MY5900123";
    ref.certificate = "DKD-2026-0815";
    ref.calibrated_on = "2026-03-01";
    ref.due_on = "2027-02-28";
    ref.accuracy.form = ReferenceAccuracy::Form::certificate;
    ref.accuracy.k = 2.0;
    ref.accuracy.ranges = {{10.0, 0.0015, 0.0004, 0.0, 1e-6}, {100.0, 0.0045, 0.0006, 0.0, {}}};
    id.reference = ref;
    id.temperature_c = 23.1;
    id.humidity_percent = 45.0;
    id.certificate = "KMV-8-SN_42-0003";
    id.sequence = 3;
    EarlierRun found;
    found.folder = "/runs/2026-12-22T080000Z";
    found.certificate = "KMV-8-SN_42-0002";
    found.device_serial = "SN 42";
    found.started = "2026-12-22T08:00:00.000Z";
    found.finished = "2026-12-22T08:03:00.000Z";
    found.rule = DecisionRule::guarded;
    found.verdict = Verdict::conditional_fail;
    // In order: the channel, its verdict, then the gain error, offset and nonlinearity, each
    // followed by its uncertainty. The values all differ, so that two members swapped in the JSON
    // would be noticed.
    found.channels = {{0, Verdict::conditional_fail, 2100.5, 150.0, 0.5, 0.25, 1.5, 0.75}};
    id.as_found = found;
    id.as_left_limit_factor = 0.5;
    return id;
}

// The identities, the rule, the verdicts, the budgets and the decisions of a judged run, as a
// reader of result.json finds them; the members a reader before them knew stay as they were.
TEST(ResultJsonTest, IdentityJudgementsAndVerdictsAreKept) {
    TwoChannels run;
    run.results[0] = judged(run.results[0]);
    run.info.identity = full_identity();
    // The decisions of channel 0 were made under the guarded rule. They must come out unchanged
    // under this one: result_json writes the rule of the tolerances and the stored decisions, and
    // does not decide again.
    run.tolerances.decision_rule = DecisionRule::simple;
    const auto json =
        nlohmann::json::parse(result_json(run.info, run.points, run.results, run.tolerances));
    EXPECT_EQ(json["tolerances"]["decision_rule"], "simple");
    EXPECT_EQ(json["decision_rule"], "simple");
    EXPECT_EQ(json["verdict"], "fail");  // channel 1 fails
    EXPECT_EQ(json["pass"], false);

    const auto& id = json["identity"];
    EXPECT_EQ(id["device_model"], "KMV-8");
    EXPECT_EQ(id["firmware"], 263);
    EXPECT_EQ(id["device_serial"], "SN 42");
    EXPECT_EQ(id["operator"], "A. Meier");
    EXPECT_EQ(id["customer"], "Stadtwerke Nord");
    EXPECT_EQ(id["lab"].dump(),
              R"({"accreditation":"D-K-12345-01","address":"Hauptstraße 1\n80331 München",)"
              R"("name":"Kalibrierlabor Süd"})");
    EXPECT_EQ(id["reference"]["serial"], "MY5900123");
    EXPECT_EQ(id["reference"]["due_on"], "2027-02-28");
    EXPECT_EQ(id["reference"]["accuracy"].dump(),
              R"({"form":"certificate","k":2.0,"ranges":[)"
              R"({"max_volts":null,"percent_of_range":0.0004,"percent_of_reading":0.0015,)"
              R"("range_volts":10.0,)"
              R"("resolution_volts":1e-06,"volts":0.0},)"
              R"({"max_volts":null,"percent_of_range":0.0006,"percent_of_reading":0.0045,)"
              R"("range_volts":100.0,)"
              R"("resolution_volts":null,"volts":0.0}]})");
    EXPECT_EQ(id["environment"].dump(), R"({"humidity_percent":45.0,"temperature_c":23.1})");
    EXPECT_EQ(id["certificate"], "KMV-8-SN_42-0003");
    EXPECT_EQ(id["sequence"], 3);
    EXPECT_EQ(id["as_left_limit_factor"], 0.5);
    EXPECT_TRUE(id["recalculated_from"].is_null());
    const auto& found = id["as_found"];
    EXPECT_EQ(found["certificate"], "KMV-8-SN_42-0002");
    EXPECT_EQ(found["decision_rule"], "guarded");
    EXPECT_EQ(found["verdict"], "conditional_fail");
    EXPECT_EQ(found["channels"][0].dump(),
              R"({"channel":0,"gain_error_ppm":2100.5,"gain_error_u_ppm":150.0,)"
              R"("nonlinearity_counts":1.5,"nonlinearity_u_counts":0.75,"offset_counts":0.5,)"
              R"("offset_u_counts":0.25,"verdict":"conditional_fail"})");

    const auto& channel = json["channels"][0];
    EXPECT_EQ(channel["verdict"], "conditional_pass");
    EXPECT_EQ(channel["pass"], false);
    EXPECT_EQ(channel["gain_error_ppm"], 976.5625);  // as before judgements
    // 0.75 + 0.5 within 2: PASS, TUR 2 / 0.5, (2 - 0.75) / 2 of the tolerance left.
    EXPECT_EQ(channel["hysteresis_decision"].dump(),
              R"({"expanded":0.5,"limit":2.0,"margin_percent":62.5,"tur":4.0,"value":0.75,)"
              R"("verdict":"pass"})");
    ASSERT_EQ(channel["judgements"].size(), 1u);
    const auto& j = channel["judgements"][0];
    EXPECT_EQ(j["kind"], "loopback");
    EXPECT_EQ(j["verdict"], "conditional_pass");
    const auto& gain = j["gain_error"];
    EXPECT_EQ(gain["quantity"], "gain error");
    EXPECT_EQ(gain["unit"], "ppm");
    EXPECT_EQ(gain["combined"], 5.0);
    EXPECT_EQ(gain["dof"], 625.0 / 9.0);
    EXPECT_EQ(gain["k"], 2.05);
    EXPECT_EQ(gain["expanded"], 10.25);
    ASSERT_EQ(gain["components"].size(), 2u);
    // The second piece of the expected text needs a raw string with its own delimiter, because the
    // component's name ends in a parenthesis followed by a quote, which would close a plain one.
    EXPECT_EQ(
        gain["components"][0].dump(),
        R"({"contribution":3.0,"distribution":"normal","divisor":1.0,"dof":9.0,)"
        R"json("name":"repeatability (type A)","sensitivity":1.0,"unit":"ppm","value":3.0})json");
    EXPECT_EQ(gain["components"][1]["distribution"], "rectangular");
    EXPECT_EQ(gain["components"][1]["divisor"], std::sqrt(3.0));
    EXPECT_TRUE(gain["components"][1]["dof"].is_null());  // infinite
    EXPECT_EQ(j["nonlinearity"]["components"][0]["distribution"], "monte_carlo");
    EXPECT_EQ(j["offset"]["unit"], "counts");
    // 976.5625 + 1500 reaches past 2000, 976.5625 - 1500 does not: CONDITIONAL PASS; TUR
    // 2000 / 1500; (2000 - 976.5625) / 2000 = 51.171875 % of the tolerance left.
    EXPECT_EQ(j["decisions"]["gain_error"].dump(),
              R"({"expanded":1500.0,"limit":2000.0,"margin_percent":51.171875,)"
              R"("tur":1.3333333333333333,"value":976.5625,"verdict":"conditional_pass"})");
    // U of 0: no ratio to state.
    EXPECT_TRUE(j["decisions"]["offset"]["tur"].is_null());
    // The offset of 0.5 leaves (20 - 0.5) / 20 = 97.5 % of the tolerance. The margin leaves the
    // uncertainty out, so it exists even where the ratio is null. For the nonlinearity below the
    // ratio is 5 / 0.25 = 20.
    EXPECT_EQ(j["decisions"]["offset"]["margin_percent"], 97.5);
    EXPECT_EQ(j["decisions"]["nonlinearity"]["tur"], 20.0);
    ASSERT_EQ(j["points"].size(), 1u);
    const auto& point = j["points"][0];
    EXPECT_EQ(point["point"], 2);
    EXPECT_EQ(point["set_point"], 16384);
    EXPECT_EQ(point["nominal"], 16384.0);
    EXPECT_EQ(point["reading"], 16384.5);
    EXPECT_EQ(point["error"], 0.5);
    EXPECT_EQ(point["budget"]["quantity"], "error at 16384");
    EXPECT_EQ(point["decision"]["verdict"], "pass");
    EXPECT_EQ(point["decision"]["limit"], 52.768);

    // The unjudged channel: no judgements, no hysteresis decision, its own verdict.
    const auto& other = json["channels"][1];
    EXPECT_EQ(other["verdict"], "fail");
    EXPECT_TRUE(other["judgements"].empty());
    EXPECT_TRUE(other["hysteresis_decision"].is_null());
}

// The run's verdict is the worst of its channels', FAIL without channels.
TEST(ResultJsonTest, TheRunsVerdictIsTheWorstChannelsVerdict) {
    const TwoChannels run;
    // Copies channel 0 and sets verdict and pass together, as the two have to agree for the run's
    // verdict and its pass flag to match.
    const auto with = [&](Verdict verdict) {
        ChannelResult r = run.results[0];
        r.verdict = verdict;
        r.pass = verdict == Verdict::pass;
        return r;
    };
    struct Case {
        std::vector<ChannelResult> results;
        const char* verdict;
        bool pass;
    };
    const std::vector<Case> cases = {
        {{}, "fail", false},
        {{with(Verdict::pass)}, "pass", true},
        {{with(Verdict::pass), with(Verdict::conditional_pass)}, "conditional_pass", false},
        {{with(Verdict::conditional_fail), with(Verdict::conditional_pass)},
         "conditional_fail",
         false},
        {{with(Verdict::fail), with(Verdict::pass), with(Verdict::conditional_fail)},
         "fail",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        const auto json =
            nlohmann::json::parse(result_json(run.info, run.points, c.results, run.tolerances));
        EXPECT_EQ(json["verdict"], c.verdict);
        EXPECT_EQ(json["pass"], c.pass);
        // The history line works from the same results and must name the same verdict as
        // result.json, so the two records of a run cannot disagree.
        const std::string line = history_line(run.info, "runs/a", c.results);
        EXPECT_EQ(nlohmann::json::parse(line)["verdict"], c.verdict);
    }
}

// A line of a run with identities names the device, the certificate, the operator, the
// reference, the rule and the runs it follows, and per judged channel the loopback line's U;
// parse_history takes the device's serial, the certificate and the sequence back.
TEST(HistoryTest, IdentitiesGoIntoTheLineAndComeBack) {
    TwoChannels run;
    run.results[0] = judged(run.results[0]);
    run.info.identity = full_identity();
    // Both members now hold equal copies, so the two different texts checked below show which
    // member of the earlier run each one is written from.
    run.info.identity.recalculated_from = run.info.identity.as_found;
    const std::string line = history_line(run.info, "runs/c", run.results, DecisionRule::guarded);
    const auto json = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(json["device"].dump(), R"({"model":"KMV-8","firmware":263,"serial":"SN 42"})");
    EXPECT_EQ(json["certificate"], "KMV-8-SN_42-0003");
    EXPECT_EQ(json["sequence"], 3);
    EXPECT_EQ(json["operator"], "A. Meier");
    EXPECT_EQ(json["reference"].dump(),
              R"({"serial":"MY5900123","certificate":"DKD-2026-0815","due_on":"2027-02-28"})");
    EXPECT_EQ(json["decision_rule"], "guarded");
    EXPECT_EQ(json["verdict"], "fail");
    EXPECT_EQ(json["as_found"], "KMV-8-SN_42-0002");
    EXPECT_EQ(json["recalculated_from"], "/runs/2026-12-22T080000Z");
    const auto& judged_channel = json["channels"][0];
    EXPECT_EQ(judged_channel["verdict"], "conditional_pass");
    // Taken from the decision, whose uncertainty is 1500, and not from the budget, whose expanded
    // value is 10.25.
    EXPECT_EQ(judged_channel["gain_error_U_ppm"], 1500.0);
    EXPECT_EQ(judged_channel["offset_U"], 0.0);
    EXPECT_EQ(judged_channel["nonlinearity_U"], 0.25);
    // Without judgements, no U.
    EXPECT_FALSE(json["channels"][1].contains("gain_error_U_ppm"));
    EXPECT_EQ(json["channels"][1]["verdict"], "fail");

    // An as-found run of a kmvcal before certificates has no number: null.
    run.info.identity.as_found->certificate.reset();
    const std::string unnumbered = history_line(run.info, "runs/d", run.results);
    EXPECT_TRUE(nlohmann::json::parse(unnumbered)["as_found"].is_null());
    EXPECT_TRUE(nlohmann::json::parse(unnumbered)["decision_rule"].is_null());

    // A line of a kmvcal before identities, and lines whose identities are not of their form.
    const std::string older =
        R"({"finished":"2026-12-01T09:00:00.000Z","source":"sweep","folder":"runs/a",)"
        R"("pass":true,"channels":[]})"
        "\n";
    // A device that is a text instead of an object, a certificate that is a number and a sequence
    // of 2^32, one more than a 32-bit number holds. None of them makes the line broken: the run is
    // kept and the three members stay empty. This differs from a wrong type in `pass` or in a
    // channel, which drops the whole line.
    const std::string odd =
        R"({"finished":"2026-12-02T09:00:00.000Z","source":"sweep","folder":"runs/b",)"
        R"("pass":true,"device":"SN 42","certificate":7,"sequence":4294967296,"channels":[]})"
        "\n";
    const std::string negative =
        R"({"finished":"2026-12-03T09:00:00.000Z","source":"sweep","folder":"runs/c",)"
        R"("pass":true,"device":{"serial":null},"sequence":-2,"channels":[]})"
        "\n";
    // The full line stands second, between lines without usable identities, so a serial or
    // certificate carried over from one line to the next would show in the runs after it.
    const History history = parse_history(older + line + odd + negative);
    EXPECT_EQ(history.skipped, 0u);
    ASSERT_EQ(history.runs.size(), 4u);
    EXPECT_EQ(history.runs[0].device_serial, std::nullopt);
    EXPECT_EQ(history.runs[0].certificate, std::nullopt);
    EXPECT_EQ(history.runs[0].sequence, std::nullopt);
    EXPECT_EQ(history.runs[1].device_serial, "SN 42");
    EXPECT_EQ(history.runs[1].certificate, "KMV-8-SN_42-0003");
    EXPECT_EQ(history.runs[1].sequence, 3u);
    EXPECT_EQ(history.runs[1].channels.size(), 2u);
    for (std::size_t k = 2; k < 4; ++k) {
        EXPECT_EQ(history.runs[k].device_serial, std::nullopt);
        EXPECT_EQ(history.runs[k].certificate, std::nullopt);
        EXPECT_EQ(history.runs[k].sequence, std::nullopt);
    }
}

}  // namespace
}  // namespace kmvcal
