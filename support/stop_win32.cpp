// Stop requests here are the console control events: Ctrl+C, Ctrl+Break, closing the console,
// logging off and shutting down. The system delivers each one by calling the registered routine
// on a thread it starts for that event. A process started with Ctrl+C ignored (a new process
// group, as for a background job) never receives Ctrl+C: the system keeps that, and so does this.
//
// The routine sets the stop flag and its kind, counts the event into a semaphore when a handler
// runs, and tells the console that the event was handled, which suppresses the console's default
// reaction (ending the process). The "ctrl-c" thread waits on the semaphore and takes every event
// counted so far as one batch; the count carries the events, so none is merged or lost while the
// handler is busy.
#include <atomic>
#include <csignal>
#include <mutex>
#include <utility>

#include "base/support_win32.h"
#include "support/stop.h"

namespace support {
namespace {

// Set once, before the routine is registered; never closed, since the "ctrl-c" thread waits on
// it for the life of the process. Null while no handler runs.
std::atomic<HANDLE> event_count{nullptr};
static_assert(std::atomic<HANDLE>::is_always_lock_free);

std::mutex install_mutex;
bool install_attempted = false;

BOOL WINAPI on_control_event(DWORD type) {
    detail::request_stop(type == CTRL_C_EVENT ? StopKind::interrupt : StopKind::terminate);
    if (HANDLE semaphore = event_count.load(); semaphore != nullptr) {
        (void)ReleaseSemaphore(semaphore, 1, nullptr);
    }
    return TRUE;  // handled
}

// Blocks until an event has been counted, then takes it and every other one counted meanwhile.
std::optional<std::uint64_t> wait_for_events(HANDLE semaphore) {
    if (WaitForSingleObject(semaphore, INFINITE) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    std::uint64_t events = 1;
    while (WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) {
        ++events;
    }
    return events;
}

}  // namespace

void ignore_broken_pipes() noexcept {
    // Nothing to do: a write to a closed pipe fails with an error here and never ends the process.
}

StopKind stop_kind_of_signal(int signal) noexcept {
    // Signals here are the C library's; the requests are console events (on_control_event).
    switch (signal) {
        case SIGINT:
            return StopKind::interrupt;
        case SIGTERM:
            return StopKind::terminate;
        default:
            return StopKind::none;
    }
}

quimbrel::Result<> catch_stop_requests(StopOptions options) {
    std::lock_guard lock(install_mutex);
    if (std::exchange(install_attempted, true)) {
        return std::unexpected(detail::stop_error());
    }
    if (options.handler) {
        base::win32::UniqueHandle semaphore(CreateSemaphoreW(nullptr, 0, MAXLONG, nullptr));
        if (!semaphore) {
            return std::unexpected(detail::stop_error());
        }
        HANDLE counted = semaphore.get();
        if (auto started = detail::start_stop_thread([counted] { return wait_for_events(counted); },
                                                     std::move(options.handler));
            !started) {
            return started;
        }
        // From here on the thread waits on the semaphore: it stays open for good.
        event_count.store(semaphore.release());
    }

    // The registration comes last: from here on the thread is there to take every event.
    if (!SetConsoleCtrlHandler(on_control_event, TRUE)) {
        // The console's default reaction stays; the thread stays blocked on a semaphore that
        // nobody releases and ends with the process.
        return std::unexpected(detail::stop_error());
    }
    return {};
}

}  // namespace support
