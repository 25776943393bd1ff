// The claim's lock is an open file description lock (F_OFD_SETLK) on the whole lock file: it
// conflicts with every other open of the file, in this process too, and ends when the
// description is closed, which the kernel does when the process ends however it ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "base/os_error.h"
#include "support/table_claim.h"

namespace support {
namespace {

using quimbrel::Error;

// Owns a file descriptor.
class Fd {
  public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    /// Closes now; the error of the close, or 0.
    int close() noexcept {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

  private:
    int fd_;
};

struct flock whole_file(short type) noexcept {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however long
    return lock;
}

Error os_error(std::string_view what, const std::string& path, int code) {
    return Error(fmt::format("cannot {} {}: {}", what, path, base::os_error_text(code)));
}

// The pid in the lock file: the number its first bytes hold, or none.
std::optional<std::int64_t> pid_in(int fd) noexcept {
    std::array<char, 32> bytes{};
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    if (got <= 0) {
        return std::nullopt;
    }
    std::int64_t pid = 0;
    const char* end = bytes.data() + got;
    const auto [stop, error] = std::from_chars(bytes.data(), end, pid);
    if (error != std::errc() || stop == bytes.data() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// Writes this process's pid over the lock file's first bytes, in one write of a fixed width, so
// that a reader sees the old pid or the new one whole.
void write_pid(int fd) noexcept {
    const std::string text = fmt::format("{:<20}\n", this_process_id());
    // The pid only tells others who holds the claim; the lock holds without it.
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
}

// Flushes the folder holding `path`, so that a rename or removal in it is on the disk.
int flush_folder_of(const std::string& path) noexcept {
    std::string folder;
    try {
        folder = std::filesystem::path(path).parent_path().string();
    } catch (...) {
        return ENOMEM;
    }
    const Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return errno;
    }
    return ::fsync(dir.get()) == 0 ? 0 : errno;
}

}  // namespace

class TableClaim::Lock {
  public:
    explicit Lock(Fd held) noexcept : fd(std::move(held)) {}
    Fd fd;
};

TableClaim::TableClaim(std::string path, std::unique_ptr<Lock> lock) noexcept
    : path_(std::move(path)), lock_(std::move(lock)) {}
TableClaim::TableClaim(TableClaim&&) noexcept = default;
TableClaim& TableClaim::operator=(TableClaim&&) noexcept = default;
// Closing the description releases the lock.
TableClaim::~TableClaim() = default;

std::expected<TableClaim, ClaimFailure> TableClaim::take(const std::string& lock_path) {
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
    if (!fd) {
        return std::unexpected(
            ClaimFailure{std::nullopt, os_error("open the lock file", lock_path, errno).text()});
    }
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
        const int code = errno;
        if (code == EAGAIN || code == EACCES) {
            const std::optional<std::int64_t> pid = pid_in(fd.get());
            return std::unexpected(ClaimFailure::held_by(pid, lock_path));
        }
        return std::unexpected(
            ClaimFailure{std::nullopt, os_error("lock", lock_path, code).text()});
    }
    write_pid(fd.get());
    return TableClaim(lock_path, std::make_unique<Lock>(std::move(fd)));
}

quimbrel::Result<std::optional<ClaimHolder>> TableClaim::holder(const std::string& lock_path) {
    const Fd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) {
            return std::optional<ClaimHolder>();
        }
        return std::unexpected(os_error("open the lock file", lock_path, errno));
    }
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0) {
        return std::unexpected(os_error("look at the lock of", lock_path, errno));
    }
    if (lock.l_type == F_UNLCK) {
        return std::optional<ClaimHolder>();
    }
    return std::optional<ClaimHolder>(ClaimHolder{pid_in(fd.get())});
}

std::int64_t this_process_id() noexcept {
    return static_cast<std::int64_t>(::getpid());
}

quimbrel::Result<> replace_durably(const std::string& path, const std::string& temporary,
                                   std::string_view text) {
    Fd fd(::open(temporary.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
    if (!fd) {
        return std::unexpected(os_error("write", temporary, errno));
    }
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd.get(), text.data(), text.size());
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            const int code = wrote < 0 ? errno : ENOSPC;
            (void)::unlink(temporary.c_str());
            return std::unexpected(os_error("write", temporary, code));
        }
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    int code = ::fsync(fd.get()) == 0 ? 0 : errno;
    if (const int closed = fd.close(); code == 0) {
        code = closed;
    }
    if (code != 0) {
        (void)::unlink(temporary.c_str());
        return std::unexpected(os_error("write", temporary, code));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        code = errno;
        (void)::unlink(temporary.c_str());
        return std::unexpected(os_error("write", path, code));
    }
    if (const int flushed = flush_folder_of(path); flushed != 0) {
        return std::unexpected(os_error("write", path, flushed));
    }
    return {};
}

quimbrel::Result<> remove_durably(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return std::unexpected(os_error("remove", path, errno));
    }
    if (const int flushed = flush_folder_of(path); flushed != 0) {
        return std::unexpected(os_error("remove", path, flushed));
    }
    return {};
}

}  // namespace support
