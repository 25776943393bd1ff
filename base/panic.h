// Fatal errors: a condition that is not returned as an error ends the thread that meets it.
//
// panic() runs the installed report hook on the failing thread, then throws PanicUnwind. The
// exception unwinds to the thread's top (run_main() or spawn_thread()), releasing what the thread
// owns in reverse order of creation on the way. There the main thread ends the process with status
// 101; any other thread just ends.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace base {

/// Exit status of a process whose main thread met a fatal error.
inline constexpr int PANIC_EXIT_STATUS = 101;

/// What a report hook gets to know about a fatal error.
struct PanicInfo {
    std::string_view thread_name;  // "main", "ctrl-c", or "<unnamed>"
    std::string_view message;
    std::string_view file;  // relative to the project root; empty when unknown
    unsigned line;          // 0 when unknown
};

/// Writes the fatal error report. Runs on the failing thread, before unwinding starts.
using PanicHook = std::function<void(const PanicInfo&)>;

/// Installs the report hook (the logger installs its own; the default writes one line to
/// standard error). Call before any other thread runs.
void set_panic_hook(PanicHook hook);

/// Thrown by panic() after the report; caught only at a thread's top. It deliberately does not
/// derive from std::exception, so that `catch (const std::exception&)` never swallows it.
class PanicUnwind final {};

/// Reports a fatal error and ends the calling thread by unwinding it.
[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());

/// Reports a fatal error found outside panic() (an escaped exception, for instance) without
/// unwinding: the caller ends the thread itself.
void report_panic(std::string_view message, std::string_view file, unsigned line);

/// Runs the main thread's body: names the thread "main" and gives it thread number 1. Returns
/// the body's exit status, or PANIC_EXIT_STATUS after a fatal error or an escaped exception.
int run_main(const std::function<int()>& body);

/// Runs a thread's body and ends the thread quietly after a fatal error (already reported) or
/// reports an escaped exception as a fatal error. Never throws.
void run_thread_body(const std::function<void()>& body) noexcept;

/// Flushes standard output and ends the process with `status` at once, without running static
/// destructors: the detached threads ("ctrl-c", operator input) are still blocked at that moment
/// and must not meet half-destroyed globals.
[[noreturn]] void exit_process(int status);

}  // namespace base
