#include "support/file_io.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"

namespace support {
namespace {

using ::testing::HasSubstr;

TEST(FileIoTest, ReadsWholeFilesWithinTheBoundAndNamesThePathOtherwise) {
    const qtest::TempDir dir;
    const std::string path = (dir / "points.csv").string();
    qtest::write_file(path, std::string(3u << 20, 'x'));
    EXPECT_EQ(read_input(path).value().size(), 3u << 20);
    const auto large = read_input(path, 2u << 20);
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error().text(),
              "cannot read " + path + ": 3145728 bytes, more than the 2 MiB read at most");
    const auto missing = read_input((dir / "missing.csv").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().text(), HasSubstr("cannot read " + (dir / "missing.csv").string()));
}

TEST(FileIoTest, ReplacesOrAppends) {
    const qtest::TempDir dir;
    const std::string path = (dir / "history.jsonl").string();
    ASSERT_TRUE(write_file(path, "one\n", base::OutputFile::Mode::append).has_value());
    ASSERT_TRUE(write_file(path, "two\n", base::OutputFile::Mode::append).has_value());
    EXPECT_EQ(qtest::read_file(path), "one\ntwo\n");
    ASSERT_TRUE(write_file(path, "three\n").has_value());
    EXPECT_EQ(qtest::read_file(path), "three\n");
    // No file goes where no folder is, nor over a folder; the error names the file (the reason is
    // the platform's).
    const std::string nowhere = (dir / "no" / "such" / "file").string();
    const auto missing_folder = write_file(nowhere, "x");
    ASSERT_FALSE(missing_folder.has_value());
    EXPECT_THAT(missing_folder.error().text(),
                ::testing::StartsWith("cannot open " + nowhere + ": "));
    const auto over_folder = write_file(dir.path().string(), "x");
    ASSERT_FALSE(over_folder.has_value());
    EXPECT_THAT(over_folder.error().text(), HasSubstr(dir.path().string()));
}

// Names with a control character anywhere (C0, DEL, C1) are refused, named escaped; any other
// name passes, a byte that is not UTF-8 included (a file system may hold it).
TEST(FileIoTest, OutputNamesWithControlCharactersAreRefused) {
    struct Case {
        std::string name;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"run-1", ""},
        {"runs/bench a/points.csv", ""},
        {"r\xC3\xA9sultat", ""},  // UTF-8 é
        {"old\xFFname", ""},      // a stray byte is a name's own affair
        {"", ""},
        {"a\nb", "the name \"aU+000Ab\" holds a control character (U+000A)"},
        {"\x1B]0;PWNED\x07",
         "the name \"U+001B]0;PWNEDU+0007\" holds a control character (U+001B)"},
        {"tab\there", "the name \"tabU+0009here\" holds a control character (U+0009)"},
        {"end\r", "the name \"endU+000D\" holds a control character (U+000D)"},
        {"del\x7F", "the name \"delU+007F\" holds a control character (U+007F)"},
        {"c1\xC2\x9B", "the name \"c1U+009B\" holds a control character (U+009B)"},
        {std::string("nul\0x", 5), "the name \"nulU+0000x\" holds a control character (U+0000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto checked = check_output_name(c.name);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().text();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().text(), c.error);
        }
    }
}

}  // namespace
}  // namespace support
