#include "tools/ulvsh/commands/output.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/output_file.h"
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

// The error is the operator's text of the failure (see base::OpenFailure::text), whatever the
// platform's own reason is: a folder in the way, a folder that is missing.
TEST(UlvshOutputTest, AFileThatCannotBeOpenedIsAnError) {
    const qtest::TempDir dir;
    for (const std::string& path : {dir.path().string(), (dir / "missing" / "out.csv").string()}) {
        const auto out = Output::open(path);
        ASSERT_FALSE(out) << path;
        const auto direct = base::OutputFile::open(path, base::OutputFile::Mode::replace);
        ASSERT_FALSE(direct) << path;
        EXPECT_EQ(out.error().text(), direct.error().text(path));
    }
}

}  // namespace
}  // namespace ulvsh
