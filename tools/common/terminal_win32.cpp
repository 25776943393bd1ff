#include <io.h>

#include <algorithm>
#include <cstdio>

#include "base/support_win32.h"
#include "tools/common/terminal.h"

namespace tools {
namespace {

HANDLE stdout_handle() noexcept {
    return GetStdHandle(STD_OUTPUT_HANDLE);
}

bool is_console(HANDLE handle) noexcept {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace

bool stdout_is_terminal() noexcept {
    return is_console(stdout_handle());
}

int write_stdout(std::string_view bytes) noexcept {
    const HANDLE handle = stdout_handle();
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return ERROR_INVALID_HANDLE;
    }
    while (!bytes.empty()) {
        // A console takes at most a few kilobytes per call; a pipe or a file any amount.
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 16384));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), piece, &written, nullptr)) {
            return static_cast<int>(GetLastError());
        }
        if (written == 0) {
            return ERROR_WRITE_FAULT;
        }
        bytes.remove_prefix(written);
    }
    return 0;
}

void ignore_broken_pipes() noexcept {
    // Nothing to do: a write to a closed pipe fails with an error here and never ends the process.
}

TerminalOutput::TerminalOutput() noexcept {
    const HANDLE handle = stdout_handle();
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
        return;
    }
    saved_code_page_ = GetConsoleOutputCP();
    saved_mode_ = mode;
    restore_ = true;
    (void)SetConsoleOutputCP(CP_UTF8);
    escapes_ = SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

TerminalOutput::~TerminalOutput() {
    if (restore_) {
        (void)SetConsoleMode(stdout_handle(), static_cast<DWORD>(saved_mode_));
        (void)SetConsoleOutputCP(saved_code_page_);
    }
}

}  // namespace tools
