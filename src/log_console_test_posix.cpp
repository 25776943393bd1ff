// Opening the log file where the file system holds FIFOs, devices and links of other users.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/log.h"
#include "testing/temp_files.h"

namespace quimbrel::logging {
namespace {

using qtest::read_file;
using qtest::TempDir;
using qtest::write_file;

// Anything but a regular file is refused at once: a FIFO would hang the start-up, a device
// swallow the records.
TEST(LogFileOpenTest, OnlyARegularFileIsTaken) {
    TempDir dir;
    const std::string fifo = (dir / "fifo.log").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link_to_fifo = (dir / "link.log").string();
    std::filesystem::create_symlink(fifo, link_to_fifo);
    for (const std::string& path :
         {fifo, link_to_fifo, std::string("/dev/null"), dir.path().string()}) {
        const auto sink = FileSink::open(path, std::chrono::seconds(0));
        ASSERT_FALSE(sink.has_value()) << path;
        EXPECT_EQ(sink.error().text(), path + " is not a regular file");
    }
}

TEST(LogFileOpenTest, NewFileIsReadableByAllAndWritableByItsOwnerWhateverTheUmask) {
    TempDir dir;
    for (const mode_t mask : {mode_t{000}, mode_t{077}, mode_t{022}}) {
        const auto path = dir / ("quimbrel-" + std::to_string(mask) + ".log");
        const mode_t previous = ::umask(mask);
        const auto sink = FileSink::open(path.string(), std::chrono::seconds(0));
        ::umask(previous);
        ASSERT_TRUE(sink.has_value()) << sink.error().text();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "umask " << mask;
    }
}

TEST(LogFileOpenTest, SymbolicLinkIsFollowedOnlyWhenThisUserOwnsIt) {
    TempDir dir;
    const auto target = dir / "elsewhere.log";
    write_file(target, "");
    const auto link = dir / "quimbrel.log";
    std::filesystem::create_symlink(target, link);
    {
        auto sink = FileSink::open(link.string(), std::chrono::seconds(0));
        ASSERT_TRUE(sink.has_value()) << sink.error().text();
        (*sink)->log(spdlog::details::log_msg("quimbrel", spdlog::level::info, "mine"));
    }
    EXPECT_THAT(read_file(target), ::testing::EndsWith("[INFO] mine\n"));
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a link owned by another user needs root to make";
    }
    // A link planted by someone else, say in a folder they may write, would send a root-run
    // monitor's records into any file they choose.
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    const auto refused = FileSink::open(link.string(), std::chrono::seconds(0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), link.string() + " is a symbolic link owned by another user");
}

}  // namespace
}  // namespace quimbrel::logging
