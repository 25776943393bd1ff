#include <algorithm>

#include "base/output_file.h"
#include "base/support_win32.h"

namespace base {
namespace {

// The most one WriteFile call is handed.
constexpr std::size_t MAX_CHUNK = 1u << 30;

}  // namespace

std::expected<OutputFile, OpenFailure> OutputFile::open(const std::string& path, Mode mode) {
    std::wstring wide;
    try {
        wide = win32::widen(path);
    } catch (...) {
        return std::unexpected(
            OpenFailure{OpenFailure::Kind::os, static_cast<int>(ERROR_NOT_ENOUGH_MEMORY)});
    }
    // In append mode, write access without FILE_WRITE_DATA: the system puts every write at the
    // end of the file. Read access as well, where the file grants it, to look at its last byte.
    // Others may read, write, rename and delete the file meanwhile. An existing file is opened
    // as it is (OPEN_ALWAYS): a truncating disposition would empty it before its type is known.
    const DWORD write_access =
        mode == Mode::append ? FILE_GENERIC_WRITE & ~FILE_WRITE_DATA : FILE_GENERIC_WRITE;
    const auto create = [&](DWORD access) {
        return CreateFileW(wide.c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE handle = create(write_access | FILE_READ_DATA);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        handle = create(write_access);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(
            OpenFailure{OpenFailure::Kind::os, static_cast<int>(GetLastError())});
    }
    OutputFile file(reinterpret_cast<std::intptr_t>(handle));
    // A pipe or a device (CON, NUL) takes no file's content.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return std::unexpected(OpenFailure{OpenFailure::Kind::not_regular, 0});
    }
    if (mode == Mode::replace) {
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
            return std::unexpected(
                OpenFailure{OpenFailure::Kind::os, static_cast<int>(GetLastError())});
        }
    }
    return file;
}

void OutputFile::close() noexcept {
    if (handle_ != NO_HANDLE) {
        (void)CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = NO_HANDLE;
    }
}

WriteResult OutputFile::write(std::string_view bytes) noexcept {
    if (handle_ == NO_HANDLE) {
        return WriteResult{0, static_cast<int>(ERROR_INVALID_HANDLE)};
    }
    return write_all(handle_, bytes);
}

WriteResult write_all(std::intptr_t handle_value, std::string_view bytes) noexcept {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_value);
    WriteResult result;
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min(bytes.size(), MAX_CHUNK));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
            result.error = static_cast<int>(GetLastError());
            return result;
        }
        if (written == 0) {
            result.error = static_cast<int>(ERROR_WRITE_FAULT);
            return result;
        }
        result.written += written;
        bytes.remove_prefix(written);
    }
    return result;
}

bool OutputFile::ends_at_line_start() const noexcept {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER size{};
    if (handle_ == NO_HANDLE || !GetFileSizeEx(handle, &size) || size.QuadPart == 0) {
        return true;
    }
    OVERLAPPED at{};
    const auto last = static_cast<ULONGLONG>(size.QuadPart - 1);
    at.Offset = static_cast<DWORD>(last & 0xFFFF'FFFFu);
    at.OffsetHigh = static_cast<DWORD>(last >> 32);
    // The read leaves the file pointer after the last byte: at the end, where the next write of
    // either mode goes.
    char byte = '\n';
    DWORD read = 0;
    return !ReadFile(handle, &byte, 1, &read, &at) || read != 1 || byte == '\n';
}

}  // namespace base
