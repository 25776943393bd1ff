#include "base/panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/thread.h"

namespace base {
namespace {

// Before the logger exists the platform reports a fatal error on standard error itself.
void default_hook(const PanicInfo& info) {
    std::string text =
        fmt::format("thread '{}' panicked at '{}': {}:{}\n", info.thread_name, info.message,
                    info.file.empty() ? "<unknown>" : info.file, info.line);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

PanicHook& hook_slot() {
    static PanicHook hook = default_hook;
    return hook;
}

}  // namespace

void set_panic_hook(PanicHook hook) {
    hook_slot() = hook ? std::move(hook) : default_hook;
}

void report_panic(std::string_view message, std::string_view file, unsigned line) {
    // A hook that fails must not turn a fatal error into a crash: fall back to the plain report.
    PanicInfo info{current_thread_name(), message, file, line};
    try {
        hook_slot()(info);
    } catch (...) {
        default_hook(info);
    }
}

void panic(std::string_view message, std::source_location location) {
    report_panic(message, location.file_name(), location.line());
    if (std::uncaught_exceptions() > 0) {
        // A fatal error while the thread already unwinds (in a destructor) cannot unwind again.
        exit_process(PANIC_EXIT_STATUS);
    }
    throw PanicUnwind{};
}

int run_main(const std::function<int()>& body) {
    set_current_thread_name("main");
    (void)current_thread_number();  // the main thread is number 1
    try {
        return body();
    } catch (const PanicUnwind&) {
        return PANIC_EXIT_STATUS;
    } catch (const std::exception& e) {
        report_panic(e.what(), {}, 0);
        return PANIC_EXIT_STATUS;
    } catch (...) {
        report_panic("unknown exception", {}, 0);
        return PANIC_EXIT_STATUS;
    }
}

void run_thread_body(const std::function<void()>& body) noexcept {
    try {
        body();
    } catch (const PanicUnwind&) {
        // Reported by panic(); only this thread ends.
    } catch (const std::exception& e) {
        report_panic(e.what(), {}, 0);
    } catch (...) {
        report_panic("unknown exception", {}, 0);
    }
}

void exit_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace base
