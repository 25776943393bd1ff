// POSIX shared memory with the lifetime of a Win32 page-file mapping.
//
// Every holder keeps an open-file-description lock on byte 0 of the object: shared while it
// holds the region. A process whose exclusive lock is granted knows nobody holds the region (it
// is new, or left over by a process that died) and sizes it afresh, zero-filled; a holder that
// leaves and then finds nobody else holding it unlinks the name. The driver speaks the same
// protocol.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/panic.h"
#include "ulvlibsh/region.h"

namespace ulvlibsh::detail {
namespace {

// The lock on byte 0: F_RDLCK while holding, F_WRLCK to size a new region or to leave last.
// Closes the descriptor when the attempt is abandoned, by a fatal error or a retry.
class UniqueFd {
  public:
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

int lock_byte0(int fd, short type, bool wait) noexcept {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    lock.l_pid = 0;  // required for open-file-description locks
    int rc;
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

[[noreturn]] void fail(const std::string& what, int error) {
    base::panic(fmt::format("{}: {}", what, base::os_error_text(error)));
}

// Captures errno before anything else can touch it.
[[noreturn]] void fail_errno(const char* what, const std::string& path) {
    const int error = errno;
    fail(fmt::format(fmt::runtime(what), path), error);
}

[[noreturn]] void refuse_foreign(const std::string& path, uid_t owner) {
    base::panic(fmt::format(
        "shared region {} belongs to user {}, not to this user ({}): refusing to attach", path,
        owner, ::geteuid()));
}

// An open refused for lack of access is most likely a region of another user: say so.
void refuse_if_foreign(const std::string& path, int error) {
    struct stat st {};
    if (error == EACCES && ::stat(("/dev/shm" + path).c_str(), &st) == 0 &&
        st.st_uid != ::geteuid()) {
        refuse_foreign(path, st.st_uid);
    }
}

// True when `path` still names the object open on `fd`.
bool still_named(const std::string& path, int fd) {
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
        fail_errno("cannot inspect shared region {}", path);
    }
    const int again = ::shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (again < 0) {
        if (errno == ENOENT) {
            return false;
        }
        fail_errno("cannot open shared region {}", path);
    }
    UniqueFd guard(again);  // closing another descriptor leaves our OFD lock in place
    struct stat named {};
    if (::fstat(again, &named) != 0) {
        fail_errno("cannot inspect shared region {}", path);
    }
    return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

}  // namespace

Region Region::open(const std::string& name, std::uint64_t size) {
    const std::string path = "/" + name;
    for (;;) {
        UniqueFd fd(::shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            const int error = errno;
            refuse_if_foreign(path, error);
            fail(fmt::format("cannot create or open shared region {}", path), error);
        }
        // The region is this user's alone: never attach to one that someone else planted.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            fail_errno("cannot inspect shared region {}", path);
        }
        if (st.st_uid != ::geteuid()) {
            refuse_foreign(path, st.st_uid);
        }

        if (lock_byte0(fd.get(), F_WRLCK, false) == 0) {
            // Nobody holds it: new, or left over by a process that died. Start zero-filled.
            if (::ftruncate(fd.get(), 0) != 0 ||
                ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
                fail_errno("cannot size shared region {}", path);
            }
            if (lock_byte0(fd.get(), F_RDLCK, false) != 0) {  // atomic conversion to shared
                fail_errno("cannot lock shared region {}", path);
            }
        } else if (errno == EAGAIN || errno == EACCES) {
            // Held by others, who sized it; one of them may be sizing it still: wait.
            if (lock_byte0(fd.get(), F_RDLCK, true) != 0) {
                fail_errno("cannot lock shared region {}", path);
            }
        } else {
            fail_errno("cannot lock shared region {}", path);
        }

        // A last holder may have unlinked the name between our open and our lock.
        if (!still_named(path, fd.get())) {
            continue;
        }

        if (::fstat(fd.get(), &st) != 0) {
            fail_errno("cannot inspect shared region {}", path);
        }
        const auto actual = static_cast<std::uint64_t>(st.st_size);
        if (actual == 0 && size > 0) {
            // Its creator died before sizing it, and whoever else holds it waits like us: leave
            // and start again, so that the first to try again sizes it afresh.
            continue;
        }
        if (actual < size) {
            base::panic(fmt::format(
                "shared region {} holds {} bytes, fewer than the {} bytes of this table "
                "(another process attached with other definition files)",
                path, actual, size));
        }
        void* base =
            ::mmap(nullptr, actual, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
        if (base == MAP_FAILED) {
            fail_errno("cannot map shared region {}", path);
        }
        return Region(path, static_cast<std::uintptr_t>(fd.release()),
                      static_cast<std::byte*>(base), actual);
    }
}

void Region::release() noexcept {
    if (base_ == nullptr) {
        return;
    }
    ::munmap(base_, size_);
    base_ = nullptr;
    // Leave first, then look: with this holder's lock gone, an exclusive lock taken through a
    // fresh descriptor is granted exactly when nobody holds the region any more, so two last
    // holders leaving at once cannot each see the other and both keep the name. Anybody who
    // opened the name meanwhile waits on this lock, then finds the name gone and starts again
    // with a fresh region.
    ::close(static_cast<int>(handle_));
    const int again = ::shm_open(name_.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (again < 0) {
        return;  // gone already: another last holder removed it
    }
    if (lock_byte0(again, F_WRLCK, false) == 0) {
        // Only a holder of this lock removes the name, so it cannot change under us here; it
        // may name a newer region already, which is not ours to remove.
        struct stat held {};
        struct stat named {};
        const int current = ::shm_open(name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (current >= 0) {
            const bool same = ::fstat(again, &held) == 0 && ::fstat(current, &named) == 0 &&
                              held.st_dev == named.st_dev && held.st_ino == named.st_ino;
            ::close(current);
            if (same) {
                ::shm_unlink(name_.c_str());
            }
        }
    }
    ::close(again);
}

}  // namespace ulvlibsh::detail
