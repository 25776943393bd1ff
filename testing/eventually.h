// Test support: waiting for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace qtest {

/// Polls `done` every few milliseconds until it holds; false when it still does not hold at the
/// deadline. The deadline is generous and only there so that a fault fails the test instead of
/// hanging it: a test waits on events and counts, never on how long something takes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace qtest
