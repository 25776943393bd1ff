// Test support shared by the Ctrl+C tests of both platforms; each platform's test file defines
// how its events are raised. Installation is once per process
// and changes how the process reacts to control events, so every test that installs runs in a
// child process of its own (a death test) and reports through its exit status: 0, or 1 with
// the reason on standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "base/thread.h"
#include "support/stop.h"

namespace support::testing {

/// Ends the child process: status 0 for an empty `failure`, else 1 with it on standard error.
[[noreturn]] inline void finish(const std::string& failure) {
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
    }
    std::fflush(stderr);
    std::_Exit(failure.empty() ? 0 : 1);
}

/// Prepares a death test's child so that the events it raises reach this process alone.
void own_console();
/// Raises the test's console control event number `n` (counting from 0) at this process.
void raise_control_event(std::uint64_t n);
/// How many events a burst raises while the handler is blocked.
extern const std::uint64_t BURST_EVENTS;

/// What the handler saw: how often it ran and on which threads.
struct Calls {
    std::atomic<std::uint64_t> count{0};
    std::mutex mutex;
    std::set<std::string> threads;

    StopHandler handler() {
        return [this] {
            {
                std::lock_guard lock(mutex);
                threads.emplace(base::current_thread_name());
            }
            count.fetch_add(1);
        };
    }
};

}  // namespace support::testing
