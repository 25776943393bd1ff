/*
 * Turns a panic into one logged error record. The installed hook, report_fatal_error, captures the
 * stack, cuts away the frames that belong to raising the panic, renders the rest as text and joins
 * it to the message and source position. The steps between capture and logging work only on their
 * arguments, so they can be run without a real panic.
 */
#include "support/panic_report.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/log.h"

namespace support {
namespace {

// True for a frame of the functions that raise and dispatch a fatal error.
bool is_report_frame(const TraceFrame& frame) {
    // The "(" in each prefix keeps base::panicky() from matching. One matching function is enough,
    // since report_panic may be inlined into the frame of its caller.
    return std::ranges::any_of(frame.functions, [](const TraceFunction& f) {
        return f.name.starts_with("base::panic(") || f.name.starts_with("base::report_panic(");
    });
}

}  // namespace

std::string render_trace(std::span<const TraceFrame> frames) {
    std::string out;
    auto to = std::back_inserter(out);
    for (std::size_t n = 0; n < frames.size(); ++n) {
        const auto& functions = frames[n].functions;
        if (functions.empty()) {
            fmt::format_to(to, "{:>4}: <unknown>\n", n);
            continue;
        }
        for (std::size_t k = 0; k < functions.size(); ++k) {
            const TraceFunction& f = functions[k];
            if (k == 0) {
                fmt::format_to(to, "{:>4}: ", n);
            } else {
                out += "      ";
            }
            out += f.name.empty() ? std::string_view("<unknown>") : std::string_view(f.name);
            out += '\n';
            if (!f.file.empty() && f.line != 0) {
                fmt::format_to(to, "             at {}:{}", f.file, f.line);
                if (f.column != 0) {
                    fmt::format_to(to, ":{}", f.column);
                }
                out += '\n';
            }
        }
    }
    return out;
}

std::vector<TraceFrame> frames_below_report(std::vector<TraceFrame> frames) {
    const auto first = std::ranges::find_if(frames, is_report_frame);
    if (first == frames.end()) {
        return frames;
    }
    // The search starts at the first match, so only the frames before it and the unbroken run go:
    // capture, hook, report_panic, panic, caller leaves caller. A matching frame further down
    // stays.
    const auto below = std::find_if_not(first, frames.end(), is_report_frame);
    frames.erase(frames.begin(), below);
    return frames;
}

std::string relative_to_root(std::string_view file, std::string_view root) {
    // This compares plain characters; the slash that ends `root` is what stops "/work/q/" from
    // matching "/work/quimbrel/".
    if (!root.empty() && file.starts_with(root)) {
        file.remove_prefix(root.size());
    }
    return std::string(file);
}

std::string panic_message(const base::PanicInfo& info, std::string_view trace) {
    return fmt::format("thread '{}' panicked at '{}': {}:{}\n{}", info.thread_name, info.message,
                       info.file.empty() ? std::string_view("<unknown>") : info.file, info.line,
                       trace);
}

void report_fatal_error(const base::PanicInfo& info) {
    const std::vector<TraceFrame> frames = frames_below_report(capture_stack_trace());
    const std::string message = panic_message(info, render_trace(frames));
    QLOG_ERROR(base::log::target("panic"), "{}", message);
}

void install_panic_report() {
    base::set_panic_hook(report_fatal_error);
}

}  // namespace support
