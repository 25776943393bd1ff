#include "tools/ulvsh/commands/output.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"

namespace ulvsh {
namespace {

using ::testing::HasSubstr;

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

// The error is the operator's text of the failure (see base::OpenFailure::text).
TEST(UlvshOutputTest, AFileThatCannotBeOpenedIsAnError) {
    const qtest::TempDir dir;
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {dir.path().string(), dir.path().string() + " is not a regular file"},
        {(dir / "missing" / "out.csv").string(), "(os error 2)"},
    };
    for (const Case& c : cases) {
        const auto out = Output::open(c.path);
        ASSERT_FALSE(out) << c.path;
        EXPECT_THAT(out.error().text(), HasSubstr(c.message));
    }
}

}  // namespace
}  // namespace ulvsh
