// The log file on Windows: appended after what others write, while others may rename or delete
// it, and a missing folder reported as the system's path-not-found error. (The console side,
// virtual-terminal colour and "±" on the console, is checked end to end on Wine's console by
// scripts/windows-e2e; Wine's consoles without a terminal take no screen-buffer calls.)
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/support_win32.h"
#include "src/log_console.h"
#include "testing/temp_files.h"

namespace quimbrel::console {
namespace {

using qtest::read_file;
using qtest::TempDir;

TEST(AppendFileTest, AppendsAfterWhatOthersWroteAndLetsThemRenameAndDelete) {
    TempDir dir;
    const auto path = dir / "quimbrel.log";
    {
        std::ofstream earlier(path, std::ios::binary);
        earlier << "earlier run\n";
    }
    auto file = AppendFile::open(path.string());
    ASSERT_TRUE(file.has_value()) << file.error().code;
    EXPECT_TRUE(file->ends_at_line_start());
    ASSERT_TRUE(file->write("one\n").whole());
    {
        // Another writer at the start of the file: our next record still goes to the end.
        std::fstream other(path, std::ios::binary | std::ios::in | std::ios::out);
        other << "EARLIER";
    }
    ASSERT_TRUE(file->write("two\n").whole());
    EXPECT_EQ(read_file(path), "EARLIER run\none\ntwo\n");

    const auto moved = dir / "moved.log";
    EXPECT_TRUE(MoveFileW(path.c_str(), moved.c_str())) << GetLastError();
    EXPECT_TRUE(file->write("three\n").whole());
    EXPECT_EQ(read_file(moved), "EARLIER run\none\ntwo\nthree\n");
    EXPECT_TRUE(DeleteFileW(moved.c_str())) << GetLastError();
}

TEST(AppendFileTest, MissingFolderIsPathNotFound) {
    TempDir dir;
    const auto failed = AppendFile::open((dir / "log" / "quimbrel.log").string());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, OpenFailure::Kind::os);
    EXPECT_EQ(failed.error().code, static_cast<int>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(std::filesystem::exists(dir / "log"));
}

// A console, a pipe or the null device is no log file: it would swallow the records, or stall
// the start-up.
TEST(AppendFileTest, OnlyAFileOnDiskIsTaken) {
    const auto refused = AppendFile::open("NUL");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, OpenFailure::Kind::not_regular);
}

TEST(AppendFileTest, TellsWhetherTheFileEndsAtALinesStart) {
    TempDir dir;
    const auto path = dir / "quimbrel.log";
    for (const std::string earlier : {"whole\n", "cut short"}) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << earlier;
        }
        const auto file = AppendFile::open(path.string());
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->ends_at_line_start(), earlier.ends_with('\n')) << earlier;
    }
}

}  // namespace
}  // namespace quimbrel::console
