// Output files where the file system holds FIFOs, devices and links of other users, in both
// modes: what is refused, the permissions of a new file, and what becomes of earlier content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "base/output_file.h"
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

// A descriptor of the test's own, closed when it goes.
class Descriptor {
  public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }

  private:
    int fd_;
};

TEST(OpenFailureTest, TextNamesThePathOrGivesTheSystemsError) {
    using Kind = OpenFailure::Kind;
    const std::string path = "/var/log/quimbrel.log";
    EXPECT_EQ((OpenFailure{Kind::not_regular, 0}).text(path),
              "/var/log/quimbrel.log is not a regular file");
    EXPECT_EQ((OpenFailure{Kind::foreign_link, 0}).text(path),
              "/var/log/quimbrel.log is a symbolic link owned by another user");
    EXPECT_EQ((OpenFailure{Kind::os, ENOENT}).text(path), os_error_text(ENOENT));
}

// Anything but a regular file is refused at once, in either mode: a FIFO would hang the start-up
// (the open returns here, with or without a reader), a device swallow the content.
TEST(OutputFileTest, OnlyARegularFileIsTaken) {
    TempDir dir;
    const std::string fifo = (dir / "fifo.log").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link_to_fifo = (dir / "link.log").string();
    std::filesystem::create_symlink(fifo, link_to_fifo);
    const std::string read_fifo = (dir / "read.log").string();
    ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
    const std::string link_to_read_fifo = (dir / "link-to-read.log").string();
    std::filesystem::create_symlink(read_fifo, link_to_read_fifo);
    // A reader on the second FIFO: an open for writing through the link would succeed.
    const Descriptor reader(::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0) << errno;
    for (const Mode mode : MODES) {
        for (const std::string& path : {fifo, link_to_fifo, read_fifo, link_to_read_fifo,
                                        std::string("/dev/null"), dir.path().string()}) {
            const auto file = OutputFile::open(path, mode);
            ASSERT_FALSE(file.has_value()) << name(mode) << " " << path;
            EXPECT_EQ(file.error().kind, OpenFailure::Kind::not_regular) << path;
            EXPECT_EQ(file.error().text(path), path + " is not a regular file");
        }
    }
}

TEST(OutputFileTest, NewFileIsReadableByAllAndWritableByItsOwnerWhateverTheUmask) {
    TempDir dir;
    for (const Mode mode : MODES) {
        for (const mode_t mask : {mode_t{000}, mode_t{077}, mode_t{022}}) {
            const auto path = dir / (std::string(name(mode)) + "-" + std::to_string(mask));
            const mode_t previous = ::umask(mask);
            const auto file = OutputFile::open(path.string(), mode);
            ::umask(previous);
            ASSERT_TRUE(file.has_value()) << file.error().text(path.string());
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u) << name(mode) << ", umask " << mask;
        }
    }
}

// The earlier content stays before the new, or is gone; an existing file keeps its owner's
// permissions either way.
TEST(OutputFileTest, AppendKeepsAndReplaceDropsTheEarlierContent) {
    struct Case {
        Mode mode;
        const char* content;
    };
    for (const auto& [mode, content] :
         {Case{Mode::append, "earlier, longer content\nnew\n"}, Case{Mode::replace, "new\n"}}) {
        TempDir dir;
        const auto path = dir / "out.csv";
        write_file(path, "earlier, longer content\n");
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        auto file = OutputFile::open(path.string(), mode);
        ASSERT_TRUE(file.has_value()) << file.error().text(path.string());
        EXPECT_TRUE(file->ends_at_line_start());
        ASSERT_TRUE(file->write("new\n").whole());
        EXPECT_EQ(read_file(path), content) << name(mode);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name(mode);
    }
}

// Another writer in the file meanwhile: an appended write still goes to its end, a replacing
// one after the previous write.
TEST(OutputFileTest, WritesGoToTheEndOrAfterThePreviousWrite) {
    struct Case {
        Mode mode;
        const char* content;
    };
    for (const auto& [mode, content] :
         {Case{Mode::append, "one\nOTHER\ntwo\n"}, Case{Mode::replace, "one\ntwo\nR\n"}}) {
        TempDir dir;
        const auto path = dir / "out.log";
        auto file = OutputFile::open(path.string(), mode);
        ASSERT_TRUE(file.has_value()) << file.error().text(path.string());
        ASSERT_TRUE(file->write("one\n").whole());
        {
            const Descriptor other(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            ASSERT_GE(other.get(), 0);
            ASSERT_EQ(::write(other.get(), "OTHER\n", 6), 6);
        }
        const auto written = file->write("two\n");
        EXPECT_TRUE(written.whole());
        EXPECT_EQ(written.written, 4u);
        EXPECT_EQ(read_file(path), content) << name(mode);
    }
}

TEST(OutputFileTest, TellsWhetherTheFileEndsAtALinesStart) {
    TempDir dir;
    const auto path = dir / "quimbrel.log";
    for (const std::string earlier : {"", "whole\n", "cut short"}) {
        write_file(path, earlier);
        const auto file = OutputFile::open(path.string(), Mode::append);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->ends_at_line_start(), earlier.empty() || earlier.ends_with('\n'))
            << earlier;
    }
}

TEST(OutputFileTest, CreatesTheFileButNeverItsFolder) {
    TempDir dir;
    const auto missing = dir / "log";
    for (const Mode mode : MODES) {
        const auto path = (missing / "quimbrel.log").string();
        const auto failed = OutputFile::open(path, mode);
        ASSERT_FALSE(failed.has_value()) << name(mode);
        EXPECT_EQ(failed.error().kind, OpenFailure::Kind::os);
        EXPECT_EQ(failed.error().code, ENOENT);
        EXPECT_EQ(failed.error().text(path), os_error_text(ENOENT));
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

TEST(OutputFileTest, SymbolicLinkIsFollowedOnlyWhenThisUserOwnsIt) {
    TempDir dir;
    const auto target = dir / "elsewhere.log";
    const auto link = dir / "quimbrel.log";
    std::filesystem::create_symlink(target, link);
    struct Case {
        Mode mode;
        const char* content;
    };
    for (const auto& [mode, content] :
         {Case{Mode::append, "earlier\nmine\n"}, Case{Mode::replace, "mine\n"}}) {
        write_file(target, "earlier\n");
        {
            auto file = OutputFile::open(link.string(), mode);
            ASSERT_TRUE(file.has_value()) << file.error().text(link.string());
            ASSERT_TRUE(file->write("mine\n").whole());
        }
        EXPECT_EQ(read_file(target), content) << name(mode);
        EXPECT_TRUE(std::filesystem::is_symlink(link));
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a link owned by another user needs root to make";
    }
    // A link planted by someone else, say in a folder they may write, would send a root-run
    // program's output into any file they choose; nor is that file emptied.
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    for (const Mode mode : MODES) {
        write_file(target, "theirs\n");
        const auto refused = OutputFile::open(link.string(), mode);
        ASSERT_FALSE(refused.has_value()) << name(mode);
        EXPECT_EQ(refused.error().kind, OpenFailure::Kind::foreign_link);
        EXPECT_EQ(refused.error().text(link.string()),
                  link.string() + " is a symbolic link owned by another user");
        EXPECT_EQ(read_file(target), "theirs\n") << name(mode);
    }
}

TEST(OutputFileTest, MovedFileWritesWhereTheOriginalWould) {
    TempDir dir;
    const auto first = dir / "first.csv";
    const auto second = dir / "second.csv";
    auto opened = OutputFile::open(first.string(), Mode::replace);
    ASSERT_TRUE(opened.has_value());
    OutputFile file(std::move(*opened));
    EXPECT_EQ(opened->write("lost").error, EBADF);
    ASSERT_TRUE(file.write("a\n").whole());
    auto other = OutputFile::open(second.string(), Mode::replace);
    ASSERT_TRUE(other.has_value());
    file = std::move(*other);  // closes the first
    ASSERT_TRUE(file.write("b\n").whole());
    EXPECT_EQ(read_file(first), "a\n");
    EXPECT_EQ(read_file(second), "b\n");
}

}  // namespace
}  // namespace base
