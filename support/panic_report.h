// The fatal error report: one ERROR record of target "panic" holding
// "thread '{}' panicked at '{}': {}:{}", a line feed and the failing thread's stack trace.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/panic.h"

namespace support {

/// One function of a stack frame, with its source position when known.
struct TraceFunction {
    std::string name;   // empty when unknown
    std::string file;   // empty when unknown
    unsigned line = 0;  // 0 when unknown
    unsigned column = 0;
};

/// One stack frame: the functions inlined at its address, innermost first, then the function
/// that holds them. Empty when nothing is known of the address.
struct TraceFrame {
    std::vector<TraceFunction> functions;
};

/// The trace as the report shows it: per frame its number right-aligned in 4 columns, ": " and
/// the name ("<unknown>" without one); each inlined function after the first on a line of its
/// own starting with 6 blanks; after a name with a known position, 13 blanks and
/// "at file:line[:column]". Every line ends with a line feed.
std::string render_trace(std::span<const TraceFrame> frames);

/// The frames below the report machinery: everything up to and including the innermost run of
/// frames of base::panic and base::report_panic is dropped, so that the first frame left is the
/// caller of base::panic. Frames are returned unchanged when that run is not found.
std::vector<TraceFrame> frames_below_report(std::vector<TraceFrame> frames);

/// `file` relative to `root` (which ends in a slash) when it lies below it; otherwise `file`.
std::string relative_to_root(std::string_view file, std::string_view root);

/// The calling thread's stack trace, innermost frame first, resolved to function names and
/// source positions, with files relative to the project root.
std::vector<TraceFrame> capture_stack_trace();

/// The report's message: "thread '{}' panicked at '{}': {}:{}", a line feed and `trace`.
std::string panic_message(const base::PanicInfo& info, std::string_view trace);

/// Logs the fatal error report of `info` with the calling thread's trace.
void report_fatal_error(const base::PanicInfo& info);

/// Makes report_fatal_error the process's fatal-error hook.
void install_panic_report();

}  // namespace support
