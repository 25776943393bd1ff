// The claim's lock is LockFileEx on one byte of the lock file far past its text (4 GiB in), so
// that the pid it holds can still be read: a lock of Windows belongs to the handle, conflicts
// with every other handle of the file, in this process too, and ends when the handle is closed,
// which the system does when the process ends however it ends.
#include <array>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/support_win32.h"
#include "support/table_claim.h"

namespace support {
namespace {

using base::win32::UniqueHandle;
using quimbrel::Error;

Error os_error(std::string_view what, const std::string& path, DWORD code) {
    return Error(
        fmt::format("cannot {} {}: {}", what, path, base::os_error_text(static_cast<int>(code))));
}

// Where the lock is: one byte at 4 GiB, beyond anything the file holds.
OVERLAPPED lock_place() noexcept {
    OVERLAPPED place{};
    place.Offset = 0;
    place.OffsetHigh = 1;
    return place;
}

bool lock(HANDLE file) noexcept {
    OVERLAPPED place = lock_place();
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place) !=
           0;
}

void unlock(HANDLE file) noexcept {
    OVERLAPPED place = lock_place();
    (void)UnlockFileEx(file, 0, 1, 0, &place);
}

UniqueHandle open_lock_file(const std::wstring& path, DWORD access, DWORD disposition) {
    return UniqueHandle(CreateFileW(path.c_str(), access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::optional<std::int64_t> pid_in(HANDLE file) noexcept {
    std::array<char, 32> bytes{};
    OVERLAPPED at{};
    DWORD got = 0;
    if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, &at) || got == 0) {
        return std::nullopt;
    }
    std::int64_t pid = 0;
    const auto [stop, error] = std::from_chars(bytes.data(), bytes.data() + got, pid);
    if (error != std::errc() || stop == bytes.data() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// This process's pid over the file's first bytes, in one write of a fixed width.
void write_pid(HANDLE file) {
    const std::string text = fmt::format("{:<20}\n", this_process_id());
    OVERLAPPED at{};
    DWORD wrote = 0;
    (void)WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, &at);
}

}  // namespace

class TableClaim::Lock {
  public:
    explicit Lock(UniqueHandle held) noexcept : file(std::move(held)) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
        if (file) {
            unlock(file.get());
        }
    }
    UniqueHandle file;
};

TableClaim::TableClaim(std::string path, std::unique_ptr<Lock> lock) noexcept
    : path_(std::move(path)), lock_(std::move(lock)) {}
TableClaim::TableClaim(TableClaim&&) noexcept = default;
TableClaim& TableClaim::operator=(TableClaim&&) noexcept = default;
TableClaim::~TableClaim() = default;

std::expected<TableClaim, ClaimFailure> TableClaim::take(const std::string& lock_path) {
    UniqueHandle file =
        open_lock_file(base::win32::widen(lock_path), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (!file) {
        return std::unexpected(ClaimFailure{
            std::nullopt, os_error("open the lock file", lock_path, GetLastError()).text()});
    }
    if (!lock(file.get())) {
        const DWORD code = GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
            const std::optional<std::int64_t> pid = pid_in(file.get());
            return std::unexpected(ClaimFailure::held_by(pid, lock_path));
        }
        return std::unexpected(
            ClaimFailure{std::nullopt, os_error("lock", lock_path, code).text()});
    }
    write_pid(file.get());
    return TableClaim(lock_path, std::make_unique<Lock>(std::move(file)));
}

quimbrel::Result<std::optional<ClaimHolder>> TableClaim::holder(const std::string& lock_path) {
    // Windows has no look at a lock without taking it: the lock is taken and let go at once.
    // Read access is enough to lock, and all that a user who only looks may have.
    const UniqueHandle file =
        open_lock_file(base::win32::widen(lock_path), GENERIC_READ, OPEN_EXISTING);
    if (!file) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return std::optional<ClaimHolder>();
        }
        return std::unexpected(os_error("open the lock file", lock_path, code));
    }
    if (lock(file.get())) {
        unlock(file.get());
        return std::optional<ClaimHolder>();
    }
    const DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
        return std::unexpected(os_error("look at the lock of", lock_path, code));
    }
    return std::optional<ClaimHolder>(ClaimHolder{pid_in(file.get())});
}

std::int64_t this_process_id() noexcept {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

quimbrel::Result<> replace_durably(const std::string& path, const std::string& temporary,
                                   std::string_view text) {
    const std::wstring wide_temporary = base::win32::widen(temporary);
    {
        const UniqueHandle file(CreateFileW(wide_temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            return std::unexpected(os_error("write", temporary, GetLastError()));
        }
        while (!text.empty()) {
            DWORD wrote = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
            if (!WriteFile(file.get(), text.data(), chunk, &wrote, nullptr) || wrote == 0) {
                const DWORD code = GetLastError();
                (void)DeleteFileW(wide_temporary.c_str());
                return std::unexpected(os_error("write", temporary, code));
            }
            text.remove_prefix(wrote);
        }
        if (!FlushFileBuffers(file.get())) {
            const DWORD code = GetLastError();
            (void)DeleteFileW(wide_temporary.c_str());
            return std::unexpected(os_error("write", temporary, code));
        }
    }
    // MOVEFILE_WRITE_THROUGH: returns once the rename is on the disk.
    if (!MoveFileExW(wide_temporary.c_str(), base::win32::widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        (void)DeleteFileW(wide_temporary.c_str());
        return std::unexpected(os_error("write", path, code));
    }
    return {};
}

quimbrel::Result<> remove_durably(const std::string& path) {
    if (!DeleteFileW(base::win32::widen(path).c_str())) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return {};
        }
        return std::unexpected(os_error("remove", path, code));
    }
    return {};
}

}  // namespace support
