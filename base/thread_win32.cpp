#include "base/support_win32.h"
#include "base/thread.h"

namespace base::detail {
namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 version 1607 on; looked up at run time so that the
// programs still start where it is missing.
SetThreadDescriptionFn set_thread_description() noexcept {
    static const SetThreadDescriptionFn function = [] {
        HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        FARPROC found =
            kernel32 != nullptr ? GetProcAddress(kernel32, "SetThreadDescription") : nullptr;
        // Through void(*)(), the generic function pointer, to the function's real type.
        return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(found));
    }();
    return function;
}

}  // namespace

void set_os_thread_name(const std::string& name) noexcept {
    const SetThreadDescriptionFn describe = set_thread_description();
    if (describe == nullptr) {
        return;
    }
    try {
        const std::wstring wide = win32::widen(name);
        (void)describe(GetCurrentThread(), wide.c_str());
    } catch (...) {
        // Best effort: a debugger shows no name then.
    }
}

}  // namespace base::detail
