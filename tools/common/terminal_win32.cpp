#include <io.h>

#include <algorithm>
#include <cstdio>

#include "base/output_file.h"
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
    return base::write_all(reinterpret_cast<std::intptr_t>(handle), bytes).error;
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
