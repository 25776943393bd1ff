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
    // No file goes where no folder is, nor over a folder (what is said of it is the platform's).
    EXPECT_FALSE(write_file((dir / "no" / "such" / "file").string(), "x").has_value());
    EXPECT_FALSE(write_file(dir.path().string(), "x").has_value());
}

}  // namespace
}  // namespace support
