// Console control events here are the signals SIGINT (Ctrl+C), SIGTERM and SIGHUP.
//
// The signal handler does only async-signal-safe work: it counts the event in a lock-free atomic
// and writes one byte into a self-pipe to wake the "ctrl-c" thread, which takes the whole count at
// once and runs the handler that many times. The count carries the events, the bytes only wake
// the thread: when the pipe is full a byte may be dropped, an event never is. The system itself
// merges a signal that arrives while the same one is still pending; nothing here merges more.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>

#include "src/ctrlc.h"

namespace quimbrel {
namespace {

constexpr int CONTROL_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Events counted by the signal handler and not yet taken by the "ctrl-c" thread.
std::atomic<std::uint64_t> pending_events{0};
// Writing end of the self-pipe, non-blocking so that the signal handler never waits.
std::atomic<int> wake_fd{-1};

std::mutex install_mutex;
bool install_attempted = false;

void on_control_signal(int /*signal*/) {
    const int saved_errno = errno;
    pending_events.fetch_add(1, std::memory_order_seq_cst);
    const char byte = 0;
    // A full pipe already holds a wake-up, and the count above carries the event.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd.load(), &byte, 1);
    errno = saved_errno;
}

// Blocks until the handler has counted events, then takes them all.
std::optional<std::uint64_t> wait_for_events(int read_fd) {
    for (;;) {
        char wake_ups[256];
        const ssize_t n = ::read(read_fd, wake_ups, sizeof wake_ups);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        // The count is raised before the byte is written, so it covers every byte read so far.
        // A byte whose event an earlier exchange already took finds zero here: wait again.
        if (const std::uint64_t events = pending_events.exchange(0); events > 0) {
            return events;
        }
    }
}

void close_pipe(const int (&fds)[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace

void ignore_broken_pipes() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGPIPE, &action, nullptr);
}

Result<> install_ctrlc_handler(CtrlCHandler handler) {
    std::lock_guard lock(install_mutex);
    if (std::exchange(install_attempted, true)) {
        return std::unexpected(detail::ctrlc_error());
    }
    ignore_broken_pipes();

    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(detail::ctrlc_error());
    }
    if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
        close_pipe(fds);
        return std::unexpected(detail::ctrlc_error());
    }
    wake_fd.store(fds[1]);
    const int read_fd = fds[0];
    if (auto started = detail::start_ctrlc_thread([read_fd] { return wait_for_events(read_fd); },
                                                  std::move(handler));
        !started) {
        wake_fd.store(-1);
        close_pipe(fds);
        return started;
    }

    // The signals come last: from here on the thread is there to take every event.
    struct sigaction action {};
    action.sa_handler = on_control_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous[std::size(CONTROL_SIGNALS)]{};
    for (std::size_t i = 0; i < std::size(CONTROL_SIGNALS); ++i) {
        if (::sigaction(CONTROL_SIGNALS[i], &action, &previous[i]) != 0) {
            // Give back the default reaction; the thread stays blocked on a pipe that nobody
            // writes any more and ends with the process.
            for (std::size_t j = 0; j < i; ++j) {
                (void)::sigaction(CONTROL_SIGNALS[j], &previous[j], nullptr);
            }
            return std::unexpected(detail::ctrlc_error());
        }
    }
    return {};
}

}  // namespace quimbrel
