#include "tools/kmvcal/files/history_file.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "testing/temp_files.h"
#include "tools/kmvcal/files/run_files.h"

namespace kmvcal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string RUN_LINE =
    R"({"started":"2026-12-25T10:00:00.000Z","finished":"2026-12-25T10:01:00.000Z",)"
    R"("source":"sweep","folder":"/runs/a","pass":true,"channels":[]})"
    "\n";

// A history the run could never be recorded in is refused when it is opened, before the
// sweep does anything else, and the error names the path; nothing is made on the way.
TEST(HistoryFileTest, RefusesAFileTheRunCannotBeRecordedIn) {
    struct Case {
        const char* what;
        std::function<std::string(const fs::path& dir)> place;  // makes it, gives the path
        std::string error;                                      // after the path
    };
    const std::vector<Case> cases = {
        {"a missing folder",
         [](const fs::path& dir) { return (dir / "gone" / "h.jsonl").string(); }, ": its folder "},
        {"a root without log/",
         [](const fs::path& dir) {
             return (dir / "root" / "log" / "kmvcal-history.jsonl").string();
         },
         ": its folder "},
        {"a folder",
         [](const fs::path& dir) {
             fs::create_directories(dir / "h.jsonl");
             return (dir / "h.jsonl").string();
         },
         ""},
#ifndef _WIN32
        {"a FIFO, which would block the write",
         [](const fs::path& dir) {
             std::string path = (dir / "fifo").string();
             EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
             return path;
         },
         " is not a regular file"},
        {"/dev/null", [](const fs::path&) { return std::string("/dev/null"); },
         " is not a regular file"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qtest::TempDir dir;
        const std::string path = c.place(dir.path());
        const auto opened = HistoryFile::open(path);
        ASSERT_FALSE(opened.has_value());
        EXPECT_THAT(opened.error().text(), HasSubstr(path + c.error));
        EXPECT_FALSE(fs::exists(dir / "gone"));
        EXPECT_FALSE(fs::exists(dir / "root"));
    }
}

// A history made for a run that ends without a line is taken back; one that was there stays
// as it was.
TEST(HistoryFileTest, ARunWithoutALineLeavesTheHistoryAsItWas) {
    const qtest::TempDir dir;
    const fs::path made = dir / "new.jsonl";
    const fs::path older = dir / "old.jsonl";
    qtest::write_file(older, RUN_LINE);
    {
        auto a = HistoryFile::open(made.string());
        auto b = HistoryFile::open(older.string());
        ASSERT_TRUE(a.has_value()) << a.error().text();
        ASSERT_TRUE(b.has_value()) << b.error().text();
        EXPECT_TRUE(fs::exists(made)) << "the file is opened, not only looked at";
        HistoryFile moved = std::move(*a);  // the moved-from file takes nothing back
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(qtest::read_file(older), RUN_LINE);
}

// Each run's line starts on a line of its own, whatever the file ended with: a line cut short
// by a full disk is not glued to the next run, which the history then reads.
TEST(HistoryFileTest, AppendsOnALineOfItsOwn) {
    struct Case {
        const char* what;
        std::optional<std::string> before;  // none: no file
        std::string after;
    };
    const std::string cut = RUN_LINE.substr(0, 40);
    const Case cases[] = {
        {"a new file", std::nullopt, RUN_LINE},
        {"an empty file", "", RUN_LINE},
        {"after a whole line", RUN_LINE, RUN_LINE + RUN_LINE},
        {"after a line cut short", cut, cut + "\n" + RUN_LINE},
        {"after a line of CRLF", "{}\r\n", "{}\r\n" + RUN_LINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qtest::TempDir dir;
        const fs::path path = dir / "h.jsonl";
        if (c.before) {
            qtest::write_file(path, *c.before);
        }
        {
            auto history = HistoryFile::open(path.string());
            ASSERT_TRUE(history.has_value()) << history.error().text();
            ASSERT_TRUE(history->append(RUN_LINE).has_value());
        }
        const std::string after = qtest::read_file(path);
        EXPECT_EQ(after, c.after);
        const History read = parse_history(after);
        ASSERT_FALSE(read.runs.empty());
        EXPECT_EQ(read.runs.back().folder, "/runs/a");
    }
}

#ifndef _WIN32
// A folder the user may not write in is refused at open, naming the path. Root may write
// anywhere: then a child running as nobody is the user.
TEST(HistoryFileTest, AFolderTheUserMayNotWriteInIsRefused) {
    const qtest::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::create_directories(dir / "read-only");
    fs::permissions(dir / "read-only", fs::perms::owner_read | fs::perms::owner_exec |
                                           fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    const std::string path = (dir / "read-only" / "h.jsonl").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        const auto opened = HistoryFile::open(path);
        const bool named =
            !opened && opened.error().text() ==
                           "cannot open the history " + path + ": Permission denied (os error 13)";
        ::_exit(named ? 0 : opened ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no user nobody, 3: opened, 4: another error";
    EXPECT_FALSE(fs::exists(path));
}

// A write that the file system does not take (a full disk; here the limit on a file's size,
// which fails a write with EFBIG as ENOSPC would) fails the append with the path and the OS's
// reason. The cut line it leaves does not swallow the next run's.
TEST(HistoryFileTest, AFailedAppendNamesThePathAndTheNextRunStillCounts) {
    const qtest::TempDir dir;
    const fs::path path = dir / "h.jsonl";
    const fs::path said = dir / "said.txt";
    constexpr std::size_t LIMIT = 4096;
    // Room for one run and the start of a second only.
    const std::string earlier = RUN_LINE + std::string(LIMIT - RUN_LINE.size() - 20, ' ');
    qtest::write_file(path, earlier);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{LIMIT, LIMIT};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto history = HistoryFile::open(path.string());
        if (!history) {
            ::_exit(2);
        }
        const auto appended = history->append(RUN_LINE);
        if (appended) {
            ::_exit(3);
        }
        qtest::write_file(said, appended.error().text());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "2: not opened, 3: not failed";
    EXPECT_THAT(qtest::read_file(said),
                StartsWith("cannot append the run to the history " + path.string() + ": "));
    EXPECT_THAT(qtest::read_file(said), HasSubstr("(os error 27)"));
    const std::string cut = qtest::read_file(path);
    ASSERT_EQ(cut.size(), LIMIT) << "the write went as far as the file system took it";
    EXPECT_NE(cut.back(), '\n');

    // Space again: the next run is a line of its own, and the history reads it.
    {
        auto history = HistoryFile::open(path.string());
        ASSERT_TRUE(history.has_value());
        ASSERT_TRUE(history->append(RUN_LINE).has_value());
    }
    const History read = parse_history(qtest::read_file(path));
    EXPECT_EQ(read.runs.size(), 2u);
    EXPECT_EQ(read.skipped, 1u) << "the cut line";
}
#endif

}  // namespace
}  // namespace kmvcal
