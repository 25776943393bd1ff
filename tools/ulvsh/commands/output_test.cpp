#include "tools/ulvsh/commands/output.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"

namespace ulvsh {
namespace {

TEST(UlvshOutputTest, AFileIsReplacedAndHoldsEveryWriteInOrder) {
    const qtest::TempDir dir;
    const std::string path = (dir / "out.csv").string();
    qtest::write_file(path, "an earlier recording, longer than the new one\n");
    auto out = Output::open(path);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->write("time,A\n"));
    ASSERT_TRUE(out->write("t,1\n"));
    EXPECT_EQ(qtest::read_file(path), "time,A\nt,1\n");
}

// The error names the file, whatever the platform's own reason is: a folder that is missing, a
// folder in the way.
TEST(UlvshOutputTest, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
    const qtest::TempDir dir;
    const std::string missing = (dir / "missing" / "out.csv").string();
    const auto nowhere = Output::open(missing);
    ASSERT_FALSE(nowhere);
    EXPECT_THAT(nowhere.error().text(), ::testing::StartsWith("cannot open " + missing + ": "));
    const auto folder = Output::open(dir.path().string());
    ASSERT_FALSE(folder);
    EXPECT_THAT(folder.error().text(), ::testing::HasSubstr(dir.path().string()));
}

}  // namespace
}  // namespace ulvsh
