#include "src/calib/display.h"

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/os_error.h"
#include "base/utf8.h"
#include "src/calib/console.h"
#include "testing/streams.h"
#include "tests/data/edge_frame.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace quimbrel::calib {
namespace {

using qtest::OutputFile;
using qtest::show_escapes;
using ulvlibsh::testing::AttachedTable;

// One frame drawn into a file of its own.
std::string drawn(const RawSample& raw, const Sample& volts, const SampleHistory& history,
                  const ulvlibsh::LibShCached& catalogue, std::size_t count) {
    const OutputFile out;
    const Result<> result =
        draw_frame(out.stream().get(), raw, volts, history, catalogue.ao, count);
    EXPECT_TRUE(result.has_value());
    return out.contents();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
        lines.push_back(text.substr(start, at + 1 - start));
        start = at + 1;
    }
    EXPECT_EQ(start, text.size()) << "the frame ends with a line feed";
    return lines;
}

// Character columns (from 1) at which `c` stands in `line`.
std::vector<std::size_t> columns_of(std::string_view line, char32_t c) {
    std::vector<std::size_t> columns;
    std::size_t pos = 0;
    for (std::size_t column = 1; pos < line.size(); ++column) {
        const auto decoded = base::utf8::decode(line, pos);
        if (!decoded) {
            ADD_FAILURE() << "not UTF-8";
            break;
        }
        if (*decoded == c) {
            columns.push_back(column);
        }
    }
    return columns;
}

std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        if (!base::utf8::decode(text, pos)) {
            ADD_FAILURE() << "not UTF-8";
            break;
        }
    }
    return count;
}

// The display's own fixed-point writing gives fmt's bytes: signs of zero, values that round up
// to the next whole number, exact halves (which fmt rounds to even), values just either side of
// a half, the largest values of the short path and values beyond it.
TEST(AppendFixed5Test, WritesWhatFmtWrites) {
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.000004999,
                                  -0.000004999,
                                  0.000005,
                                  0.000015,
                                  1.0 / 64.0,
                                  3.0 / 64.0,
                                  -1.0 / 64.0,
                                  0.999995,
                                  9.999995,
                                  -9.999995,
                                  0.123455,
                                  40.00488,
                                  -40.004882,
                                  999999999.999995,
                                  999999999.99999,
                                  1e9,
                                  -1e9,
                                  1e15,
                                  1e300,
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
    for (int raw = -32768; raw <= 32767; ++raw) {
        values.push_back(to_volts(static_cast<std::int16_t>(raw)));
    }
    std::mt19937_64 random(11);
    for (int i = 0; i < 5000; ++i) {
        // Every exponent from tiny to beyond the short path, both signs.
        const double v = std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(random),
                                    std::uniform_int_distribution<int>(-40, 40)(random));
        values.push_back(i % 2 == 0 ? v : -v);
        // Near an exact half in the fifth decimal.
        const double half = (static_cast<double>(random() % 10000000) + 0.5) / 1e5;
        values.push_back(std::nextafter(half, 0.0));
        values.push_back(half);
        values.push_back(std::nextafter(half, 1e9));
    }
    for (const double v : values) {
        for (const std::size_t width : {0u, 12u}) {
            fmt::memory_buffer right;
            append_fixed5(right, v, width, Align::right);
            ASSERT_EQ(fmt::to_string(right), fmt::format("{:>{}.5f}", v, width))
                << fmt::format("{:a}", v);
            fmt::memory_buffer left;
            append_fixed5(left, v, width, Align::left);
            ASSERT_EQ(fmt::to_string(left), fmt::format("{:<{}.5f}", v, width))
                << fmt::format("{:a}", v);
        }
    }
}

// The inputs and outputs at the ends of their ranges and around zero, held still, give the frame
// of tests/data/frame.txt; an older sample on channel 2 just below zero turns that channel's
// means into -0.00000, and changes nothing else.
TEST(DrawFrameTest, ExtremeAndSmallValues) {
    const AttachedTable t(8, 8);
    for (std::size_t i = 0; i < t.catalogue.ao.size(); ++i) {
        t.catalogue.ao[i]->write_short(test_data::EDGE_AO[i]);
    }
    const RawSample raw = test_data::EDGE_AI;
    Sample volts{};
    for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
        volts[c] = to_volts(raw[c]);
    }
    SampleHistory still;
    still.append(volts);
    still.append(volts);
    EXPECT_EQ(show_escapes(drawn(raw, volts, still, t.catalogue, 8)),
              test_data::edge_frame_shown());

    Sample older = volts;
    older[2] = -0.000002;
    SampleHistory below_zero;
    below_zero.append(older);
    below_zero.append(volts);
    std::vector<std::string> expected = lines_of(std::string(test_data::edge_frame_shown()));
    expected[3] =
        "AI_02       0    0.00000     -0.00000±0.00000      -0.00000±0.00000      "
        "-0.00000±0.00000 ESC[K\n";
    EXPECT_EQ(lines_of(show_escapes(drawn(raw, volts, below_zero, t.catalogue, 8))), expected);
}

TEST(DrawFrameTest, PlusMinusSignsStandInOneColumn) {
    const AttachedTable t(8, 8);
    const RawSample raw = {-32768, 32767, 0, 1, -1, 8191, -8191, 4096};
    Sample volts{};
    SampleHistory history;
    for (int i = 0; i < 100; ++i) {
        for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
            volts[c] = to_volts(static_cast<std::int16_t>(raw[c] - (i % 3)));
        }
        history.append(volts);
    }
    const auto lines = lines_of(drawn(raw, volts, history, t.catalogue, 8));
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(characters(FRAME_HEADER), 84u);
    EXPECT_THAT(columns_of(lines[0], U'±'), ::testing::ElementsAre(41, 63, 85))
        << "the header follows the three characters of ESC[H";
    for (std::size_t row = 1; row <= 8; ++row) {
        EXPECT_THAT(columns_of(lines[row], U'±'), ::testing::ElementsAre(38, 60, 82)) << lines[row];
        ASSERT_TRUE(lines[row].ends_with("\x1b[K\n"));
        EXPECT_EQ(characters(lines[row]), 90u + 4u) << lines[row];
    }
    EXPECT_EQ(columns_of(FRAME_HEADER, U'±'), (std::vector<std::size_t>{38, 60, 82}));
}

TEST(DrawFrameTest, AoLineShowsAtMostEightItemsAsTheyReadNow) {
    struct Case {
        std::size_t items;
        std::string line;
    };
    const Case cases[] = {
        {0, "ESC[KAO[0..0]: ESC[K\n"},
        {3, "ESC[KAO[0..3]: -32768      0   4096ESC[K\n"},
        {8, "ESC[KAO[0..8]: -32768      0   4096     -1  32767      7    -12    100ESC[K\n"},
        {12, "ESC[KAO[0..8]: -32768      0   4096     -1  32767      7    -12    100ESC[K\n"},
    };
    const std::int16_t values[] = {-32768, 0, 4096, -1, 32767, 7, -12, 100, 1, 2, 3, 4};
    for (const Case& c : cases) {
        const AttachedTable t(8, c.items);
        for (std::size_t i = 0; i < c.items; ++i) {
            t.catalogue.ao[i]->write_short(values[i]);
        }
        SampleHistory history;
        history.append(Sample{});
        const auto lines =
            lines_of(drawn(RawSample{}, Sample{}, history, t.catalogue, ao_count(c.items)));
        ASSERT_EQ(lines.size(), 12u);
        EXPECT_EQ(show_escapes(lines[10]), c.line) << c.items << " AO items";
    }
    EXPECT_EQ(ao_count(0), 0u);
    EXPECT_EQ(ao_count(5), 5u);
    EXPECT_EQ(ao_count(100), 8u);
}

// Fills `values[first, first + n)` with n values whose sum and sum of squares (about zero) are
// `sum` and `squares`.
void fill_block(std::vector<double>& values, std::size_t first, std::size_t n, double sum,
                double squares) {
    const auto count = static_cast<double>(n);
    const double centre = sum / count;
    double spread = squares / count - centre * centre;
    std::size_t at = first;
    if (n % 2 == 1) {
        values[at++] = centre;
        spread = spread * count / (count - 1.0);
    }
    const double d = std::sqrt(spread);
    for (std::size_t k = 0; at < first + n; ++at, ++k) {
        values[at] = k % 2 == 0 ? centre + d : centre - d;
    }
}

// 100 values of one channel, newest first, the newest being `now`, whose windows of 10, 50 and
// 100 have the given means and standard deviations. Worked out about the 100-sample mean.
std::vector<double> column(double now, double m1, double s1, double m5, double s5, double m10,
                           double s10) {
    const double base = m10;
    const auto sum = [&](double n, double mean) { return n * (mean - base); };
    const auto squares = [&](double n, double mean, double sd) {
        return n * (sd * sd + (mean - base) * (mean - base));
    };
    std::vector<double> values(100);
    values[0] = now - base;
    fill_block(values, 1, 9, sum(10, m1) - values[0], squares(10, m1, s1) - values[0] * values[0]);
    fill_block(values, 10, 40, sum(50, m5) - sum(10, m1),
               squares(50, m5, s5) - squares(10, m1, s1));
    fill_block(values, 50, 50, sum(100, m10) - sum(50, m5),
               squares(100, m10, s10) - squares(50, m5, s5));
    for (double& v : values) {
        v += base;
    }
    values[0] = now;  // exactly the newest voltage, not a round trip through the offset
    return values;
}

TEST(DrawFrameTest, ReproducesTheReferenceFrame) {
    struct Row {
        std::int16_t raw;
        double m1, s1, m5, s5, m10, s10;
    };
    const Row rows[] = {
        {4098, 5.00122, 0.00157, 5.00051, 0.00172, 5.00022, 0.00170},
        {4095, 5.00012, 0.00174, 4.99929, 0.00169, 4.99949, 0.00169},
        {4097, 5.00134, 0.00174, 5.00232, 0.00173, 5.00199, 0.00174},
        {4096, 4.99841, 0.00142, 4.99792, 0.00179, 4.99802, 0.00182},
        {0, -0.00012, 0.00127, -0.00002, 0.00173, -0.00009, 0.00179},
        {-1, -0.00415, 0.00198, -0.00383, 0.00169, -0.00392, 0.00164},
        {12, 0.01367, 0.00142, 0.01463, 0.00159, 0.01435, 0.00163},
        {1, -0.00110, 0.00221, -0.00105, 0.00158, -0.00121, 0.00166},
    };
    RawSample raw{};
    Sample volts{};
    std::vector<std::vector<double>> columns;
    for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
        const Row& r = rows[c];
        raw[c] = r.raw;
        volts[c] = to_volts(r.raw);
        columns.push_back(column(volts[c], r.m1, r.s1, r.m5, r.s5, r.m10, r.s10));
    }
    SampleHistory history;
    for (std::size_t age = 100; age-- > 0;) {
        Sample s{};
        for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
            s[c] = columns[c][age];
        }
        history.append(s);
    }
    ASSERT_EQ(history.back(), volts);

    const AttachedTable t(8, 8);
    for (const ulvlibsh::LibShItem* ao : t.catalogue.ao) {
        ao->write_short(4096);
    }
    const std::string reference =
        "ESC[Hchannel  raw     now[V]       1s mean±sd            5s mean±sd           10s "
        "mean±sdESC[K\n"
        "AI_00    4098    5.00305      5.00122±0.00157       5.00051±0.00172       5.00022±0.00170 "
        "ESC[K\n"
        "AI_01    4095    4.99939      5.00012±0.00174       4.99929±0.00169       4.99949±0.00169 "
        "ESC[K\n"
        "AI_02    4097    5.00183      5.00134±0.00174       5.00232±0.00173       5.00199±0.00174 "
        "ESC[K\n"
        "AI_03    4096    5.00061      4.99841±0.00142       4.99792±0.00179       4.99802±0.00182 "
        "ESC[K\n"
        "AI_04       0    0.00000     -0.00012±0.00127      -0.00002±0.00173      -0.00009±0.00179 "
        "ESC[K\n"
        "AI_05      -1   -0.00122     -0.00415±0.00198      -0.00383±0.00169      -0.00392±0.00164 "
        "ESC[K\n"
        "AI_06      12    0.01465      0.01367±0.00142       0.01463±0.00159       0.01435±0.00163 "
        "ESC[K\n"
        "AI_07       1    0.00122     -0.00110±0.00221      -0.00105±0.00158      -0.00121±0.00166 "
        "ESC[K\n"
        "ESC[K\n"
        "ESC[KAO[0..8]:   4096   4096   4096   4096   4096   4096   4096   4096ESC[K\n"
        "ESC[K>>> press Enter to set all AO channels <<<ESC[K\n";
    EXPECT_EQ(show_escapes(drawn(raw, volts, history, t.catalogue, 8)), reference);
}

// An output that refuses every write, the OS error code that it meets, and how standard output
// would be buffered in the case of a write that fails at once.
struct FailingOutput {
    const char* what;
    std::shared_ptr<std::FILE> stream;
    int error;
    enum class Buffering { line, none } write_buffering;
};

// A full device (/dev/full; left out where there is none), and a pipe whose reader went away,
// the common case (quimbrel piped into a pager that quit): the system's code for the refused
// write is reported, whatever code the C runtime keeps of its own.
std::vector<FailingOutput> failing_outputs() {
    std::vector<FailingOutput> outputs;
    if (auto full = qtest::open_stream("/dev/full", "wb")) {
        // Line-buffered, as standard output: the header's line end passes the line on and fails.
        outputs.push_back({"/dev/full", std::move(full), qtest::disk_full_error(),
                           FailingOutput::Buffering::line});
    }
    qtest::BrokenPipe pipe = qtest::broken_pipe();
    EXPECT_TRUE(pipe.stream);
    EXPECT_NE(pipe.write_error, 0);
    // Unbuffered: the first write of the frame meets the error.
    outputs.push_back({"a broken pipe", std::move(pipe.stream), pipe.write_error,
                       FailingOutput::Buffering::none});
    return outputs;
}

TEST(DrawFrameTest, FailedFlushIsReturned) {
    const AttachedTable t(8, 8);
    SampleHistory history;
    history.append(Sample{});
    for (const FailingOutput& out : failing_outputs()) {
        SCOPED_TRACE(out.what);
        ASSERT_TRUE(out.stream);
        // Fully buffered: every write of the frame fits in the buffer, the flush meets the error.
        std::setvbuf(out.stream.get(), nullptr, _IOFBF, 1 << 16);
        const Result<> result =
            draw_frame(out.stream.get(), RawSample{}, Sample{}, history, t.catalogue.ao, 8);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), Error::from_os(out.error).text());
    }
}

TEST(DrawFrameDeathTest, FailedWriteIsFatal) {
    const AttachedTable t(8, 8);
    SampleHistory history;
    history.append(Sample{});
    for (const FailingOutput& out : failing_outputs()) {
        SCOPED_TRACE(out.what);
        ASSERT_TRUE(out.stream);
        EXPECT_EXIT(ulvlibsh::testing::exit_like_main([&] {
                        if (out.write_buffering == FailingOutput::Buffering::line) {
                            make_line_buffered(out.stream.get());
                        } else {
                            std::setvbuf(out.stream.get(), nullptr, _IONBF, 0);
                        }
                        (void)draw_frame(out.stream.get(), RawSample{}, Sample{}, history,
                                         t.catalogue.ao, 8);
                    }),
                    ::testing::ExitedWithCode(101),
                    ::testing::HasSubstr("writing to standard output failed: " +
                                         base::os_error_text(out.error)));
    }
}

TEST(DrawFrameDeathTest, MoreAoChannelsThanItemsIsFatal) {
    const AttachedTable t(8, 2);
    const OutputFile out;
    SampleHistory history;
    history.append(Sample{});
    EXPECT_EXIT(ulvlibsh::testing::exit_like_main([&] {
                    (void)draw_frame(out.stream().get(), RawSample{}, Sample{}, history,
                                     t.catalogue.ao, 3);
                }),
                ::testing::ExitedWithCode(101), "3 AO channels to show, but the list holds 2");
}

}  // namespace
}  // namespace quimbrel::calib
