// Output files on Windows: appended after what others write, or replaced, while others may
// rename or delete them; a missing folder reported as the system's path-not-found error; a
// device refused.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "base/output_file.h"
#include "base/support_win32.h"
#include "testing/temp_files.h"

namespace base {
namespace {

using qtest::read_file;
using qtest::TempDir;
using qtest::write_file;
using Mode = OutputFile::Mode;

constexpr Mode MODES[] = {Mode::append, Mode::replace};

const char* name(Mode mode) {
    return mode == Mode::append ? "append" : "replace";
}

TEST(OutputFileTest, AppendsAfterWhatOthersWroteAndLetsThemRenameAndDelete) {
    TempDir dir;
    const auto path = dir / "quimbrel.log";
    write_file(path, "earlier run\n");
    auto file = OutputFile::open(path.string(), Mode::append);
    ASSERT_TRUE(file.has_value()) << file.error().code;
    EXPECT_TRUE(file->ends_at_line_start());
    ASSERT_TRUE(file->write("one\n").whole());
    {
        // Another writer at the start of the file: our next record still goes to the end.
        std::fstream other(path, std::ios::binary | std::ios::in | std::ios::out);
        // Opened with in and out, the file is not truncated, so these 7 bytes overwrite "earlier"
        // in place and the length stays the same. The stream closes with the block, which flushes
        // it before our next write.
        other << "EARLIER";
    }
    ASSERT_TRUE(file->write("two\n").whole());
    EXPECT_EQ(read_file(path), "EARLIER run\none\ntwo\n");

    const auto moved = dir / "moved.log";
    // Renaming under an open handle works because open() shares delete access. The handle stays
    // with the file and not with its name, so the next write lands in moved.log.
    EXPECT_TRUE(MoveFileW(path.c_str(), moved.c_str())) << GetLastError();
    EXPECT_TRUE(file->write("three\n").whole());
    EXPECT_EQ(read_file(moved), "EARLIER run\none\ntwo\nthree\n");
    EXPECT_TRUE(DeleteFileW(moved.c_str())) << GetLastError();
}

TEST(OutputFileTest, ReplacesTheEarlierContentAndLetsOthersRenameAndDelete) {
    TempDir dir;
    const auto path = dir / "table.csv";
    write_file(path, "earlier, longer content\n");
    auto file = OutputFile::open(path.string(), Mode::replace);
    ASSERT_TRUE(file.has_value()) << file.error().code;
    // True because the file is now empty: the size check answers before any byte is read.
    EXPECT_TRUE(file->ends_at_line_start());
    ASSERT_TRUE(file->write("one\n").whole());
    ASSERT_TRUE(file->write("two\n").whole());
    // The new 8 bytes are shorter than the earlier 24, so a missing truncation would leave old
    // text behind them.
    EXPECT_EQ(read_file(path), "one\ntwo\n");
    // Looks at offset 7 of 8 bytes. That read moves the file pointer, which a replacing write
    // depends on; it ends at 8, so "three" below still follows "two".
    EXPECT_TRUE(file->ends_at_line_start());

    const auto moved = dir / "moved.csv";
    EXPECT_TRUE(MoveFileW(path.c_str(), moved.c_str())) << GetLastError();
    EXPECT_TRUE(file->write("three\n").whole());
    EXPECT_EQ(read_file(moved), "one\ntwo\nthree\n");
    EXPECT_TRUE(DeleteFileW(moved.c_str())) << GetLastError();
}

TEST(OutputFileTest, CreatesTheFileButNeverItsFolder) {
    TempDir dir;
    for (const Mode mode : MODES) {
        const auto created = dir / (std::string(name(mode)) + ".log");
        auto file = OutputFile::open(created.string(), mode);
        ASSERT_TRUE(file.has_value()) << name(mode) << " " << file.error().code;
        ASSERT_TRUE(file->write("new\n").whole());
        EXPECT_EQ(read_file(created), "new\n");

        // OPEN_ALWAYS creates the last part of a path at most, so the folder stays absent and the
        // error code of CreateFileW reaches the caller unchanged.
        const auto path = (dir / "log" / "quimbrel.log").string();
        const auto failed = OutputFile::open(path, mode);
        ASSERT_FALSE(failed.has_value()) << name(mode);
        EXPECT_EQ(failed.error().kind, OpenFailure::Kind::os);
        EXPECT_EQ(failed.error().code, static_cast<int>(ERROR_PATH_NOT_FOUND));
        EXPECT_EQ(failed.error().text(path), os_error_text(ERROR_PATH_NOT_FOUND));
        EXPECT_FALSE(std::filesystem::exists(dir / "log"));
    }
}

// A console, a pipe or the null device is no output file: it would swallow the content, or
// stall the start-up.
TEST(OutputFileTest, OnlyAFileOnDiskIsTaken) {
    for (const Mode mode : MODES) {
        // Opening NUL succeeds; the refusal comes from the GetFileType check afterwards, which
        // runs before replace mode would truncate.
        const auto refused = OutputFile::open("NUL", mode);
        ASSERT_FALSE(refused.has_value()) << name(mode);
        EXPECT_EQ(refused.error().kind, OpenFailure::Kind::not_regular);
        EXPECT_EQ(refused.error().text("NUL"), "NUL is not a regular file");
    }
}

TEST(OutputFileTest, TellsWhetherTheFileEndsAtALinesStart) {
    TempDir dir;
    const auto path = dir / "quimbrel.log";
    for (const std::string earlier : {"whole\n", "cut short"}) {
        write_file(path, earlier);
        const auto file = OutputFile::open(path.string(), Mode::append);
        ASSERT_TRUE(file.has_value());
        // For "cut short" the byte at offset 8 is 't', so the answer is false. An unreadable byte
        // also gives true, so only this case shows that an append handle can read the file.
        EXPECT_EQ(file->ends_at_line_start(), earlier.ends_with('\n')) << earlier;
    }
}

}  // namespace
}  // namespace base
