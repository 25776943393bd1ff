// What the Windows platform files share: <windows.h> without its macro clutter, UTF-8 to and from
// the UTF-16 of the wide Windows calls, and an owned kernel handle.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOGDI
#define NOGDI
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace base::win32 {

/// `text` (UTF-8) as UTF-16, for the wide Windows calls; an invalid sequence becomes U+FFFD.
std::wstring widen(std::string_view text);

/// UTF-16 text from a wide Windows call as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

/// Owns a kernel handle and closes it when it goes. Both null and INVALID_HANDLE_VALUE mean none.
class UniqueHandle {
  public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    /// True when a handle is held.
    explicit operator bool() const noexcept {
        return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
    }
    HANDLE get() const noexcept { return handle_; }
    /// Gives the handle up without closing it.
    HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
    /// Closes the held handle (its result ignored) and holds `handle` instead.
    void reset(HANDLE handle = nullptr) noexcept {
        if (*this) {
            (void)CloseHandle(handle_);
        }
        handle_ = handle;
    }

  private:
    HANDLE handle_ = nullptr;
};

}  // namespace base::win32
