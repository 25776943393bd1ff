// Stop requests here are the signals SIGINT and SIGTERM, and SIGHUP where the program asks; a
// tool takes every signal whose default action ends the process and that can be caught, each as
// a request of its own kind (stop_kind_of_signal). SIGKILL and SIGSTOP cannot be caught; the
// signals that tell of a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) are no
// requests and keep their actions. Handlers are installed with SA_RESTART: a call that a stop
// interrupts goes on, and the stop deadline (stop_deadline.h) ends a tool stuck in one.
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

// The kind each caught signal requests, set before its handler is installed and only read by
// the handler afterwards.
StopKind signal_kind[NSIG] = {};

// Every catchable signal whose default action ends the process without a core dump for a fault.
constexpr int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                  SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE};

bool ignored_now(int signal) {
    struct sigaction now {};
    return ::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

extern "C" void on_stop_signal(int signal) {
    const int saved_errno = errno;
    detail::request_stop(signal_kind[signal]);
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

StopKind stop_kind_of_signal(int signal) noexcept {
    switch (signal) {
        case SIGINT:
            return StopKind::interrupt;
        case SIGTERM:
            return StopKind::terminate;
        case SIGHUP:
            return StopKind::hang_up;
        case SIGQUIT:
            return StopKind::quit;
        case SIGUSR1:
            return StopKind::user1;
        case SIGUSR2:
            return StopKind::user2;
        case SIGALRM:
            return StopKind::alarm;
        case SIGPIPE:
            return StopKind::broken_pipe;
        default:
            return StopKind::none;
    }
}

quimbrel::Result<> catch_stop_requests(StopOptions options) {
    std::lock_guard lock(install_mutex);
    if (std::exchange(install_attempted, true)) {
        return std::unexpected(detail::stop_error());
    }
    // Whether SIGPIPE came ignored is seen before this process ignores it itself.
    const bool pipe_ignored_at_start = ignored_now(SIGPIPE);
    ignore_broken_pipes();

    std::vector<int> signals;
    if (options.every_ending_signal) {
        for (const int signal : ENDING_SIGNALS) {
            const bool ignored = signal == SIGPIPE ? pipe_ignored_at_start : ignored_now(signal);
            // A SIGPIPE that came ignored stays ignored: the write still fails with EPIPE, and
            // the tool sees the write error without a stop.
            if (!(options.keep_ignored && ignored)) {
                signals.push_back(signal);
                signal_kind[signal] = stop_kind_of_signal(signal);
            }
        }
    } else {
        std::vector<int> taken = {SIGINT, SIGTERM};
        if (options.hang_up) {
            taken.push_back(SIGHUP);
        }
        for (const int signal : taken) {
            if (!(options.keep_ignored && ignored_now(signal))) {
                signals.push_back(signal);
            }
        }
        signal_kind[SIGINT] = StopKind::interrupt;
        signal_kind[SIGTERM] = StopKind::terminate;
        signal_kind[SIGHUP] = StopKind::terminate;
    }

    if (options.handler) {
        if (auto started = start_handler_thread(std::move(options.handler)); !started) {
            return started;
        }
    }

    // The signals come last: from here on the thread is there to take every request.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    std::vector<struct sigaction> previous(signals.size());
    for (std::size_t i = 0; i < signals.size(); ++i) {
        if (::sigaction(signals[i], &action, &previous[i]) != 0) {
            // Give back the earlier reactions; the thread stays blocked on a pipe that nobody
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
