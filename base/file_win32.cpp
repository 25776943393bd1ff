/*
 * Opens an existing path, refuses a handle that is no disk file, and gathers the content in pieces
 * of up to 64 KiB. Sharing read, write and delete access lets other processes go on using the file
 * meanwhile.
 */
#include "base/file.h"
#include "base/support_win32.h"

namespace base {

std::expected<std::string, FileError> read_regular_file(const std::string& path) {
    const win32::UniqueHandle file(
        CreateFileW(win32::widen(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        // A directory ends here, as an OS error: CreateFileW opens one only with
        // FILE_FLAG_BACKUP_SEMANTICS.
        return std::unexpected(FileError{FileError::Kind::os, static_cast<int>(GetLastError())});
    }
    // A pipe or a character device (CON, NUL) is no definition file.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::unexpected(FileError{FileError::Kind::not_regular, 0});
    }
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
            return std::unexpected(
                FileError{FileError::Kind::os, static_cast<int>(GetLastError())});
        }
        // Success with zero bytes marks the end of the file.
        if (n == 0) {
            break;
        }
        content.append(buffer, n);
    }
    return content;
}

}  // namespace base
