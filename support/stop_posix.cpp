// Stop requests here are the signals SIGINT and SIGTERM, and SIGHUP where the program asks.
//
// The signal handler does only async-signal-safe work: it sets the stop flag and its kind, counts
// the request in a lock-free atomic and, when a handler runs, writes one byte into a self-pipe to
// wake the "ctrl-c" thread, which takes the whole count at once and runs the handler that many
// times. The count carries the requests, the bytes only wake the thread: when the pipe is full a
// byte may be dropped, a request never is. The system itself merges a signal that arrives while
// the same one is still pending; nothing here merges more.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>
#include <vector>

#include "support/stop.h"

namespace support {
namespace {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Requests counted by the signal handler and not yet taken by the "ctrl-c" thread.
std::atomic<std::uint64_t> pending_requests{0};
// Writing end of the self-pipe, non-blocking so that the signal handler never waits; -1 while
// no handler runs.
std::atomic<int> wake_fd{-1};

std::mutex install_mutex;
bool install_attempted = false;

extern "C" void on_stop_signal(int signal) {
    const int saved_errno = errno;
    detail::request_stop(signal == SIGINT ? StopKind::interrupt : StopKind::terminate);
    if (const int fd = wake_fd.load(); fd >= 0) {
        pending_requests.fetch_add(1, std::memory_order_seq_cst);
        const char byte = 0;
        // A full pipe already holds a wake-up, and the count above carries the request.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

// Blocks until the handler has counted requests, then takes them all.
std::optional<std::uint64_t> wait_for_requests(int read_fd) {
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
        // A byte whose request an earlier exchange already took finds zero here: wait again.
        if (const std::uint64_t requests = pending_requests.exchange(0); requests > 0) {
            return requests;
        }
    }
}

void close_pipe(const int (&fds)[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
}

// Starts the "ctrl-c" thread on a new self-pipe.
quimbrel::Result<> start_handler_thread(StopHandler handler) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(detail::stop_error());
    }
    if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
        close_pipe(fds);
        return std::unexpected(detail::stop_error());
    }
    wake_fd.store(fds[1]);
    const int read_fd = fds[0];
    if (auto started = detail::start_stop_thread([read_fd] { return wait_for_requests(read_fd); },
                                                 std::move(handler));
        !started) {
        wake_fd.store(-1);
        close_pipe(fds);
        return started;
    }
    return {};
}

}  // namespace

void ignore_broken_pipes() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGPIPE, &action, nullptr);
}

quimbrel::Result<> catch_stop_requests(StopOptions options) {
    std::lock_guard lock(install_mutex);
    if (std::exchange(install_attempted, true)) {
        return std::unexpected(detail::stop_error());
    }
    ignore_broken_pipes();
    if (options.handler) {
        if (auto started = start_handler_thread(std::move(options.handler)); !started) {
            return started;
        }
    }

    // The signals come last: from here on the thread is there to take every request.
    std::vector<int> signals = {SIGINT, SIGTERM};
    if (options.hang_up) {
        signals.push_back(SIGHUP);
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    std::vector<struct sigaction> previous(signals.size());
    for (std::size_t i = 0; i < signals.size(); ++i) {
        if (options.keep_ignored) {
            struct sigaction now {};
            if (::sigaction(signals[i], nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
                previous[i] = now;
                continue;
            }
        }
        if (::sigaction(signals[i], &action, &previous[i]) != 0) {
            // Give back the default reaction; the thread stays blocked on a pipe that nobody
            // writes any more and ends with the process.
            for (std::size_t j = 0; j < i; ++j) {
                (void)::sigaction(signals[j], &previous[j], nullptr);
            }
            return std::unexpected(detail::stop_error());
        }
    }
    return {};
}

}  // namespace support
