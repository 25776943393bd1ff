/*
 * Feeds prepared bytes to read_line and checks where each line ends, which failure a bad line
 * gives and that the next read starts on the following line. Several reads share one stream, so
 * the order of the expectations matters: each depends on what the reads before it consumed.
 */
#include "support/line_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/streams.h"

namespace support {
namespace {

using qtest::input_from;
using qtest::OutputFile;

// The monitor's bound: far more than any value needs.
constexpr LineRules RULES{.max_bytes = std::size_t{64} * 1024};

// Wraps the text twice, as an optional inside an expected, so that results compare directly with
// EXPECT_EQ.
LineRead line_of(std::string text) {
    return std::optional<std::string>(std::move(text));
}

LineRead end_of_input() {
    return std::optional<std::string>();
}

TEST(ReadLineTest, LinesKeepTheirLineFeed) {
    // 65,535 bytes here and the line feed make 65,536, exactly the bound.
    const std::string longest(RULES.max_bytes - 1, 'x');
    // The length is given because a string built from the literal alone would stop at the NUL; the
    // 11 bytes include it and the line feed.
    const std::string with_nul("nul\0inside\n", 11);
    const auto in = input_from("one\n\ntwo\r\n" + with_nul + longest + "\n" + "last");
    std::vector<std::string> lines;
    for (;;) {
        LineRead line = read_line(in.get(), RULES);
        ASSERT_TRUE(line.has_value());
        if (!*line) {
            break;
        }
        lines.push_back(std::move(**line));
    }
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "one\n");
    EXPECT_EQ(lines[1], "\n");
    EXPECT_EQ(lines[2], "two\r\n");
    EXPECT_EQ(lines[3], with_nul);
    EXPECT_TRUE(lines[4] == longest + "\n") << "the longest line kept, with its line feed";
    EXPECT_EQ(lines[5], "last") << "a last line without its line feed";
}

// Input without line ends (a file of zero bytes, a stuck sender) must not grow memory without
// limit: a line longer than the bound is read to its end and dropped.
TEST(ReadLineTest, LineLongerThanTheBoundIsConsumedAndDropped) {
    const std::string too_long(RULES.max_bytes, 'x');  // one byte more with its line feed
    const std::string huge(3'000'000, '\0');
    // The blank line after the first huge one shows that only the long line was dropped. The
    // second huge one has no line feed, so the end of the input has to finish it and still give
    // too_long.
    const auto in = input_from(too_long + "\nok\n" + huge + "\n\n" + huge);
    // The comparison goes through ReadError's operator== for a ReadFailure, so only the kind is
    // checked, not the code.
    EXPECT_EQ(read_line(in.get(), RULES), std::unexpected(ReadFailure::too_long));
    EXPECT_EQ(read_line(in.get(), RULES), line_of("ok\n"));
    EXPECT_EQ(read_line(in.get(), RULES), std::unexpected(ReadFailure::too_long));
    EXPECT_EQ(read_line(in.get(), RULES), line_of("\n"));
    EXPECT_EQ(read_line(in.get(), RULES), std::unexpected(ReadFailure::too_long))
        << "cut by the end";
    EXPECT_EQ(read_line(in.get(), RULES), end_of_input());
}

TEST(ReadLineTest, InvalidUtf8FailsAndIsConsumed) {
    // The last two bytes begin a three-byte sequence that the input's end cuts off.
    const auto in = input_from("\xff\nok\n\xed\xa0\x80\n\xe2\x82");
    EXPECT_EQ(read_line(in.get(), RULES), std::unexpected(ReadFailure::invalid_utf8));
    EXPECT_EQ(read_line(in.get(), RULES), line_of("ok\n"));
    EXPECT_EQ(read_line(in.get(), RULES),
              std::unexpected(ReadFailure::invalid_utf8));  // a surrogate
    EXPECT_EQ(read_line(in.get(), RULES), std::unexpected(ReadFailure::invalid_utf8));  // cut short
    EXPECT_EQ(read_line(in.get(), RULES), end_of_input());
}

TEST(ReadLineTest, FailedReadIsAFailure) {
    // Reading a stream opened for writing fails, which must not look like the end of the input.
    const OutputFile write_only;
    EXPECT_EQ(read_line(write_only.stream().get(), RULES), std::unexpected(ReadFailure::os_error));
}

TEST(ReadLineTest, InvalidUtf8PassesWhenTheRulesTakeItAsItIs) {
    const auto in = input_from("\xff\nok\n");
    EXPECT_EQ(read_line(in.get(), {.max_bytes = 200, .utf8_only = false}), line_of("\xff\n"));
    EXPECT_EQ(read_line(in.get(), {.max_bytes = 200, .utf8_only = false}), line_of("ok\n"));
}

TEST(ReadLineTest, ShortBoundCountsTheLineFeed) {
    // With a bound of 5, the first line has six bytes and the second exactly five.
    const auto in = input_from("12345\n1234\n");
    EXPECT_EQ(read_line(in.get(), {.max_bytes = 5}), std::unexpected(ReadFailure::too_long));
    EXPECT_EQ(read_line(in.get(), {.max_bytes = 5}), line_of("1234\n"));
}

}  // namespace
}  // namespace support
