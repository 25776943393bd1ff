/*
 * Plays another process by creating a POSIX shared memory region, filling it and locking its first
 * byte; the descriptor stays open until destruction, since closing it drops the lock.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ulvlibsh/testing/foreign_hold.h"

namespace ulvlibsh::testing {

bool region_exists(const std::string& name) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

ForeignHold::ForeignHold(const std::string& name, std::uint64_t size, Lock lock, char fill)
    : path_("/" + name), planted_(size, fill) {
    // O_EXCL refuses a region that already exists, so a hold never takes over someone else's.
    fd_ = ::shm_open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0) << "cannot plant " << path_;
    EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(size)), 0);
    EXPECT_EQ(::pwrite(fd_, planted_.data(), planted_.size(), 0),
              static_cast<ssize_t>(planted_.size()));
    struct flock held {};
    held.l_type = lock == Lock::exclusive ? F_WRLCK : F_RDLCK;
    held.l_whence = SEEK_SET;
    held.l_len = 1;
    // An OFD lock belongs to the open description, so it also conflicts with locks this same
    // process takes through another one. It needs l_pid to be 0, hence the zeroed struct.
    EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &held), 0);
}

ForeignHold::~ForeignHold() {
    ::close(fd_);
    ::shm_unlink(path_.c_str());
}

std::string ForeignHold::content() const {
    struct stat st {};
    EXPECT_EQ(::fstat(fd_, &st), 0);
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    EXPECT_EQ(::pread(fd_, bytes.data(), bytes.size(), 0), st.st_size);
    return bytes;
}

}  // namespace ulvlibsh::testing
