// POSIX shared memory with the lifetime of a Win32 page-file mapping.
//
// Every holder keeps an open-file-description lock on byte 0 of the object: shared while it
// holds the region. A process whose exclusive lock is granted knows nobody holds the region (it
// is new, or left over by a process that died) and sizes it afresh, zero-filled; a holder that
// leaves and then finds nobody else holding it unlinks the name. The driver speaks the same
// protocol.
//
// Nothing here waits without a limit: locks are only ever tried, and a process that finds the
// region locked by another (which may be sizing it) or not yet sized tries again every few
// milliseconds, says so after a second and gives up after five.
//
// A POSIX object, unlike a Win32 mapping, can shrink under its holders (ftruncate by anyone
// allowed to write it); an access beyond the new end raises SIGBUS. Every mapping is therefore
// recorded in a small table that the SIGBUS handler searches: a fault inside one of our mappings
// replaces that mapping by private zero-filled memory, so that the access completes, and raises
// region_fault, which the typed accessors turn into a fatal error with a report. The same table
// lets a process that must end at once release its regions from any thread.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/os_error.h"
#include "base/panic.h"
#include "ulvlibsh/region.h"

namespace ulvlibsh::detail {
namespace {

using namespace std::chrono_literals;

// How a wait for another process goes: a look every POLL, a WARN after a fifth of its limit, a
// fatal error at the limit.
constexpr auto POLL = 10ms;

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

// The lock on byte 0, tried without waiting: F_RDLCK while holding, F_WRLCK to size a new region
// or to leave last. 0, or -1 with errno EAGAIN or EACCES when another process holds a lock that
// conflicts.
int lock_byte0(int fd, short type) noexcept {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    lock.l_pid = 0;  // required for open-file-description locks
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

bool held_by_another(int error) noexcept {
    return error == EAGAIN || error == EACCES;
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

[[noreturn]] void refuse_smaller(const std::string& path, std::uint64_t actual, std::uint64_t size,
                                 std::string_view why) {
    base::panic(
        fmt::format("shared region {} holds {} bytes, fewer than the {} bytes of this table ({})",
                    path, actual, size, why));
}

// What the name `path` leads to, next to the object open on `fd`.
LibShRegionName name_of(const std::string& path, int fd) {
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
        fail_errno("cannot inspect shared region {}", path);
    }
    const int again = ::shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (again < 0) {
        if (errno == ENOENT) {
            return LibShRegionName::gone;
        }
        fail_errno("cannot open shared region {}", path);
    }
    UniqueFd guard(again);  // closing another descriptor leaves our OFD lock in place
    struct stat named {};
    if (::fstat(again, &named) != 0) {
        fail_errno("cannot inspect shared region {}", path);
    }
    return named.st_dev == held.st_dev && named.st_ino == held.st_ino ? LibShRegionName::ours
                                                                      : LibShRegionName::other;
}

// A wait for another process, bounded as above.
class Wait {
  public:
    enum class For { lock, size };

    Wait(const std::string& path, const StopRequested& stop_requested,
         std::chrono::milliseconds limit)
        : path_(path),
          stop_requested_(stop_requested),
          give_up_(limit),
          warn_after_(limit / 5),
          start_(std::chrono::steady_clock::now()) {}

    // One pause of the wait for `what`, with `size` the table's size. False when a stop was
    // requested; a fatal error once the wait has lasted its limit.
    bool pause(For what, std::uint64_t size) {
        if (stopped()) {
            return false;
        }
        const auto waited = std::chrono::steady_clock::now() - start_;
        if (waited >= give_up_) {
            if (what == For::lock) {
                base::panic(fmt::format(
                    "shared region {} is still locked by another process after {} s: refusing "
                    "to wait any longer",
                    path_, seconds_text()));
            }
            refuse_smaller(path_, 0, size, "its creator has not sized it");
        }
        if (!warned_ && waited >= warn_after_) {
            warned_ = true;
            base::log::Logger& log = base::log::target("ulvlibsh");
            if (what == For::lock) {
                QLOG_WARN(log,
                          "waiting for shared region {}: another process holds it locked; "
                          "giving up after {} s",
                          path_, seconds_text());
            } else {
                QLOG_WARN(log,
                          "waiting for shared region {}: it holds 0 bytes, and the process that "
                          "created it has not sized it yet; giving up after {} s",
                          path_, seconds_text());
            }
        }
        std::this_thread::sleep_for(POLL);
        return !stopped();
    }

  private:
    bool stopped() const { return stop_requested_ && stop_requested_(); }
    // "5" for the usual limit, "0.5" for half a second.
    std::string seconds_text() const {
        return fmt::format("{:g}", std::chrono::duration<double>(give_up_).count());
    }

    const std::string& path_;
    const StopRequested& stop_requested_;
    std::chrono::milliseconds give_up_;
    std::chrono::milliseconds warn_after_;
    std::chrono::steady_clock::time_point start_;
    bool warned_ = false;
};

// The record of one mapping, for the SIGBUS handler and the release at a forced end. A slot is
// claimed (free -> busy) by whoever fills or empties it; only a live slot is searched or
// released by the others.
enum SlotState : int { FREE = 0, LIVE = 1, BUSY = 2 };

struct Slot {
    std::atomic<int> state{FREE};
    std::byte* base = nullptr;
    std::size_t size = 0;
    int fd = -1;
    char path[NAME_MAX + 2] = {};
};

std::array<Slot, 64> slots;

static_assert(std::atomic<int>::is_always_lock_free);

struct sigaction previous_bus_action {};

// Replaces the mapping of `slot` by private zero-filled memory at the same address: accesses go
// on without a fault, and the object is no longer referenced by the mapping.
void detach_mapping(const Slot& slot) noexcept {
    (void)::mmap(slot.base, slot.size, PROT_READ | PROT_WRITE,
                 MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
    const auto* address = static_cast<const std::byte*>(info->si_addr);
    for (const Slot& slot : slots) {
        if (slot.state.load() == FREE) {
            continue;
        }
        if (address >= slot.base && address < slot.base + slot.size) {
            detach_mapping(slot);
            region_fault.store(true);
            return;  // the access is tried again, now on the replacement
        }
    }
    // Not one of ours: what would have happened without us.
    if ((previous_bus_action.sa_flags & SA_SIGINFO) != 0 &&
        previous_bus_action.sa_sigaction != nullptr) {
        previous_bus_action.sa_sigaction(signal, info, context);
        return;
    }
    if (previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN) {
        previous_bus_action.sa_handler(signal);
        return;
    }
    ::signal(SIGBUS, SIG_DFL);  // the access faults again and ends the process
}

void catch_bus_errors() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO;
        (void)::sigaction(SIGBUS, &action, &previous_bus_action);
    });
}

// Records a new mapping; -1 when the table is full (the mapping then goes unwatched).
int record_mapping(const std::string& path, std::byte* base, std::size_t size, int fd) {
    catch_bus_errors();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        int expected = FREE;
        if (!slots[i].state.compare_exchange_strong(expected, BUSY)) {
            continue;
        }
        Slot& slot = slots[i];
        slot.base = base;
        slot.size = size;
        slot.fd = fd;
        const std::size_t n = std::min(path.size(), sizeof slot.path - 1);
        std::memcpy(slot.path, path.data(), n);
        slot.path[n] = '\0';
        slot.state.store(LIVE);
        return static_cast<int>(i);
    }
    return -1;
}

// With this holder's lock gone, an exclusive lock taken through a fresh descriptor is granted
// exactly when nobody holds the region any more, so two last holders leaving at once cannot
// each see the other and both keep the name. Anybody who opened the name meanwhile waits on the
// lock, then finds the name gone and starts again with a fresh region. Only plain system calls:
// safe at a forced end.
void leave(const char* path) noexcept {
    const int again = ::shm_open(path, O_RDWR | O_CLOEXEC, 0);
    if (again < 0) {
        return;  // gone already: another last holder removed it
    }
    if (lock_byte0(again, F_WRLCK) == 0) {
        // Only a holder of this lock removes the name, so it cannot change under us here; it
        // may name a newer region already, which is not ours to remove.
        struct stat held {};
        struct stat named {};
        const int current = ::shm_open(path, O_RDONLY | O_CLOEXEC, 0);
        if (current >= 0) {
            const bool same = ::fstat(again, &held) == 0 && ::fstat(current, &named) == 0 &&
                              held.st_dev == named.st_dev && held.st_ino == named.st_ino;
            ::close(current);
            if (same) {
                ::shm_unlink(path);
            }
        }
    }
    ::close(again);
}

}  // namespace

Region Region::open(const std::string& name, std::uint64_t size) {
    return *open(name, size, StopRequested());
}

std::optional<Region> Region::open(const std::string& name, std::uint64_t size,
                                   const StopRequested& stop_requested,
                                   std::chrono::milliseconds wait_limit) {
    const std::string path = "/" + name;
    Wait wait(path, stop_requested, wait_limit);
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

        bool created = false;
        if (lock_byte0(fd.get(), F_WRLCK) == 0) {
            // Nobody holds it: new, or left over by a process that died. Start zero-filled.
            created = true;
            if (::ftruncate(fd.get(), 0) != 0 ||
                ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
                fail_errno("cannot size shared region {}", path);
            }
            if (lock_byte0(fd.get(), F_RDLCK) != 0) {  // atomic conversion to shared
                fail_errno("cannot lock shared region {}", path);
            }
        } else if (held_by_another(errno)) {
            // Held by others, who sized it; one of them may be sizing it still, holding the lock
            // exclusively meanwhile.
            bool locked = false;
            while (!(locked = lock_byte0(fd.get(), F_RDLCK) == 0) && held_by_another(errno)) {
                if (!wait.pause(Wait::For::lock, size)) {
                    return std::nullopt;
                }
            }
            if (!locked) {
                fail_errno("cannot lock shared region {}", path);
            }
        } else {
            fail_errno("cannot lock shared region {}", path);
        }

        // A last holder may have unlinked the name between our open and our lock.
        if (name_of(path, fd.get()) != LibShRegionName::ours) {
            continue;
        }

        if (::fstat(fd.get(), &st) != 0) {
            fail_errno("cannot inspect shared region {}", path);
        }
        const auto actual = static_cast<std::uint64_t>(st.st_size);
        if (actual == 0 && size > 0) {
            // Its creator died before sizing it, or holds it unsized: leave and try again, so
            // that the first to find it unheld sizes it afresh.
            if (!wait.pause(Wait::For::size, size)) {
                return std::nullopt;
            }
            continue;
        }
        if (actual < size) {
            refuse_smaller(path, actual, size,
                           "another process attached with other definition files");
        }
        void* base =
            ::mmap(nullptr, actual, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
        if (base == MAP_FAILED) {
            fail_errno("cannot map shared region {}", path);
        }
        auto* bytes = static_cast<std::byte*>(base);
        const int slot = record_mapping(path, bytes, static_cast<std::size_t>(actual), fd.get());
        return Region(path, static_cast<std::uintptr_t>(fd.release()), bytes, actual, slot,
                      created);
    }
}

LibShRegionName Region::name_state() const {
    return name_of(name_, static_cast<int>(handle_));
}

std::uint64_t Region::current_size() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) {
        fail_errno("cannot inspect shared region {}", name_);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

void Region::release() noexcept {
    if (base_ == nullptr) {
        return;
    }
    if (slot_ >= 0) {
        int expected = LIVE;
        if (!slots[static_cast<std::size_t>(slot_)].state.compare_exchange_strong(expected, BUSY)) {
            return;  // released already by a forced end, which ends the process
        }
    }
    ::munmap(base_, size_);
    base_ = nullptr;
    // Leave first, then look (see leave()).
    ::close(static_cast<int>(handle_));
    leave(name_.c_str());
    if (slot_ >= 0) {
        slots[static_cast<std::size_t>(slot_)].state.store(FREE);
    }
}

void release_regions_for_exit() noexcept {
    for (Slot& slot : slots) {
        int expected = LIVE;
        if (!slot.state.compare_exchange_strong(expected, BUSY)) {
            continue;  // free, or being released by its owner right now
        }
        // The mapping holds the object, and with it our lock, until it goes.
        detach_mapping(slot);
        ::close(slot.fd);
        leave(slot.path);
    }
}

}  // namespace ulvlibsh::detail
