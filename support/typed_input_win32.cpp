// A console hands typed text to the C runtime in a code page of its own, and setting that to
// UTF-8 turns every character outside ASCII into a zero byte on many Windows versions: read the
// console's characters instead and convert them to UTF-8. A file or a pipe is read through the C
// runtime as it is.
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <string>

#include "base/support_win32.h"
#include "support/typed_input.h"
#include "support/typed_input_win32.h"

namespace support {
namespace {

// What the console gave and the caller has not taken yet; only the reading thread touches it.
struct ConsoleInput {
    std::string pending;  // UTF-8
    std::size_t next = 0;
    wchar_t carry = 0;   // a high surrogate waiting for its partner
    bool ended = false;  // Ctrl+Z, the end of the console's input, or a failed read
};

HANDLE console_input() noexcept {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    return in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) ? in : nullptr;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_high(wchar_t c) noexcept {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low(wchar_t c) noexcept {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Reads what the console has (a line, or a piece of a long one) into `input`. False at the end
// of the input or after a failed read, whose error goes to `error`.
bool fill(HANDLE console, ConsoleInput& input, int& error) {
    wchar_t buffer[512];
    DWORD read = 0;
    if (input.ended) {
        return false;
    }
    if (!ReadConsoleW(console, buffer, static_cast<DWORD>(std::size(buffer)), &read, nullptr)) {
        error = static_cast<int>(GetLastError());
        input.ended = true;
        return false;
    }
    if (read == 0) {
        input.ended = true;
        return false;
    }
    input.pending = detail::typed_utf8(std::wstring_view(buffer, read), input.carry, input.ended);
    input.next = 0;
    return true;
}

}  // namespace

namespace detail {

std::string typed_utf8(std::wstring_view typed, wchar_t& carry, bool& ended) {
    if (const auto ctrl_z = typed.find(L'\x1a'); ctrl_z != std::wstring_view::npos) {
        ended = true;  // what stands before it is the last of the input
        typed = typed.substr(0, ctrl_z);
    }
    std::string out;
    for (const wchar_t c : typed) {
        if (carry != 0) {
            const wchar_t high = carry;
            carry = 0;
            if (is_low(c)) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
                                     (static_cast<char32_t>(c) - 0xDC00));
                continue;
            }
            out += '\xFF';  // the high surrogate had no partner
        }
        if (is_high(c)) {
            carry = c;
        } else if (is_low(c)) {
            out += '\xFF';
        } else {
            append_utf8(out, static_cast<char32_t>(c));
        }
    }
    if (ended && carry != 0) {
        carry = 0;
        out += '\xFF';
    }
    return out;
}

}  // namespace detail

int next_input_byte(std::FILE* in, int& error) {
    error = 0;
    static HANDLE const console = console_input();
    if (console == nullptr || _fileno(in) != _fileno(stdin)) {
        return detail::next_stream_byte(in, error);
    }
    static ConsoleInput input;
    while (input.next >= input.pending.size()) {
        if (!fill(console, input, error)) {
            return EOF;
        }
    }
    return static_cast<unsigned char>(input.pending[input.next++]);
}

}  // namespace support
