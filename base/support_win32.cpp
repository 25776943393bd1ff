/*
 * Converts text between UTF-8 and UTF-16 with the same two calls in each direction: the first only
 * asks for the length, the second fills a string of that size. The length is checked before either
 * call, because they count in int while a string's size may be larger.
 */
#include "base/support_win32.h"

#include <limits>
#include <stdexcept>

namespace base::win32 {
namespace {

int checked_length(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::length_error("text too long for a Windows call");
    }
    return static_cast<int>(size);
}

}  // namespace

std::wstring widen(std::string_view text) {
    // The Windows calls treat a source length of 0 as an error, so empty text is answered without
    // them.
    if (text.empty()) {
        return {};
    }
    const int length = checked_length(text.size());
    // Without MB_ERR_INVALID_CHARS an invalid sequence becomes U+FFFD instead of failing the call.
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    if (needed > 0) {
        (void)MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), needed);
    }
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = checked_length(text.size());
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(needed), '\0');
    // 0 means the sizing call failed; the result is then empty text.
    if (needed > 0) {
        (void)WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), needed, nullptr,
                                  nullptr);
    }
    return utf8;
}

}  // namespace base::win32
