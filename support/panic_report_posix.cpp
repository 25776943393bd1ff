// Stack traces: Boost.Stacktrace collects the return addresses, libbacktrace resolves each one
// from the debug information, inlined functions included.
#include <backtrace.h>

#include <cstdint>
#include <utility>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>

#include "support/panic_report.h"

#ifndef QUIMBREL_SOURCE_ROOT
#define QUIMBREL_SOURCE_ROOT ""
#endif

namespace support {
namespace {

void ignore_error(void*, const char*, int) {}

// One state for the whole process, safe to use from several threads at once. libbacktrace finds
// the executable itself.
backtrace_state* resolver() {
    static backtrace_state* const state =
        ::backtrace_create_state(nullptr, /*threaded=*/1, ignore_error, nullptr);
    return state;
}

// Called once per function at an address: the innermost inlined function first, the function
// that holds them last.
int on_function(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto& functions = *static_cast<std::vector<TraceFunction>*>(data);
    if (file == nullptr && function == nullptr) {
        return 0;
    }
    TraceFunction f;
    if (function != nullptr) {
        f.name = boost::core::demangle(function);
    }
    if (file != nullptr) {
        f.file = relative_to_root(file, QUIMBREL_SOURCE_ROOT);
        f.line = line > 0 ? static_cast<unsigned>(line) : 0;
    }
    functions.push_back(std::move(f));
    return 0;
}

// The symbol table's name of the function that holds the address. Debug information often
// gives only a short name ("operator()"); the symbol is the fully qualified one, and it is all
// there is for code without debug information.
void on_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
    auto& functions = *static_cast<std::vector<TraceFunction>*>(data);
    if (symbol == nullptr) {
        return;
    }
    if (functions.empty()) {
        functions.emplace_back();
    }
    functions.back().name = boost::core::demangle(symbol);
}

TraceFrame resolve(std::uintptr_t address) {
    TraceFrame frame;
    backtrace_state* state = resolver();
    if (state == nullptr || address == 0) {
        return frame;
    }
    // The address is where the frame returns to; the call itself lies just before it.
    const std::uintptr_t call = address - 1;
    ::backtrace_pcinfo(state, call, on_function, ignore_error, &frame.functions);
    ::backtrace_syminfo(state, call, on_symbol, ignore_error, &frame.functions);
    return frame;
}

}  // namespace

std::vector<TraceFrame> capture_stack_trace() {
    const boost::stacktrace::stacktrace trace;
    std::vector<TraceFrame> frames;
    frames.reserve(trace.size());
    for (const boost::stacktrace::frame& frame : trace) {
        frames.push_back(resolve(reinterpret_cast<std::uintptr_t>(frame.address())));
    }
    return frames;
}

}  // namespace support
