// Children are started with fork and execve. The test process runs other threads (the readers of
// earlier children), so everything the child needs is prepared before the fork, and between fork
// and exec the child makes only async-signal-safe calls.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/process.h"

namespace qtest {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    ADD_FAILURE() << what;
    throw std::runtime_error(what);
}

[[noreturn]] void fail_errno(const std::string& what) {
    fail(fmt::format("{}: {}", what, std::strerror(errno)));
}

// An owned descriptor of the test process.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Keeps a descriptor clear of 0, 1 and 2, so that placing the streams never overwrites one that
// is still to be placed, and marks it close-on-exec.
Fd above_standard(int fd) {
    if (fd < 0) {
        fail_errno("cannot open a stream for the child");
    }
    if (fd > 2) {
        return Fd(fd);
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    if (moved < 0) {
        fail_errno("cannot move a descriptor");
    }
    return Fd(moved);
}

struct PipeEnds {
    Fd read;
    Fd write;
};

PipeEnds make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail_errno("cannot create a pipe");
    }
    PipeEnds ends{above_standard(fds[0]), above_standard(fds[1])};
    return ends;
}

// One stream of the child: the descriptor it gets, and the test's end of a pipe.
struct StreamEnds {
    Fd child;
    Fd test;
    Fd stalled;  // the test's end of a stalled pipe
    bool is_terminal = false;
};

StreamEnds open_stream(const Stream& stream, bool input, int terminal_slave) {
    StreamEnds ends;
    switch (stream.kind) {
        case Stream::Kind::pipe: {
            PipeEnds p = make_pipe();
            ends.child = std::move(input ? p.read : p.write);
            ends.test = std::move(input ? p.write : p.read);
            break;
        }
        case Stream::Kind::broken_pipe: {
            PipeEnds p = make_pipe();
            ends.child = std::move(input ? p.read : p.write);
            break;  // the test's end closes here
        }
        case Stream::Kind::stalled_pipe: {
            if (input) {
                fail("a stalled pipe is for output");
            }
            PipeEnds p = make_pipe();
            // One page: a few frames fill it.
            if (::fcntl(p.write.get(), F_SETPIPE_SZ, 4096) < 0) {
                fail_errno("cannot shrink a pipe");
            }
            ends.child = std::move(p.write);
            ends.stalled = std::move(p.read);
            break;
        }
        case Stream::Kind::file:
            ends.child = above_standard(
                ::open(stream.path.c_str(),
                       (input ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC) | O_CLOEXEC, 0644));
            break;
        case Stream::Kind::null:
            ends.child =
                above_standard(::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
            break;
        case Stream::Kind::terminal:
            if (terminal_slave < 0) {
                fail("a terminal stream needs ProcessOptions::terminal");
            }
            ends.is_terminal = true;
            break;
    }
    return ends;
}

std::vector<std::string> make_environment(const ProcessOptions& options) {
    std::vector<std::string> env;
    if (!options.clean_env) {
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
    }
    for (const auto& [name, value] : options.env) {
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (value) {
            env.push_back(prefix + *value);
        }
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Hands errno to the test through `report_fd` and ends the child.
[[noreturn]] void report_and_exit(int report_fd) {
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

// The child's side, between fork and exec: async-signal-safe calls only. Reports a failure as
// errno through `report_fd` and exits with 127.
[[noreturn]] void become_child(const std::array<int, 3>& streams, int terminal_slave,
                               const ProcessOptions& options, char* const* argv, char* const* envp,
                               int report_fd) {
    const auto die = [report_fd] { report_and_exit(report_fd); };
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        (void)::sigaction(sig, &dfl, nullptr);  // refused for SIGKILL, SIGSTOP and unused numbers
    }
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        die();
    }
    if (terminal_slave >= 0) {
        if (::setsid() < 0 || ::ioctl(terminal_slave, TIOCSCTTY, 0) != 0) {
            die();
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (::dup2(streams[static_cast<std::size_t>(target)], target) < 0) {
            die();
        }
    }
    // Nothing else is inherited; the report pipe closes itself at exec.
    const auto report = static_cast<unsigned>(report_fd);
    if ((report > 3 && ::close_range(3, report - 1, 0) != 0) ||
        ::close_range(report + 1, ~0u, 0) != 0) {
        die();
    }
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) {
        die();
    }
    if (options.max_open_files) {
        const rlimit limit{*options.max_open_files, *options.max_open_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            die();
        }
    }
    if (options.max_file_size) {
        const rlimit limit{*options.max_file_size, *options.max_file_size};
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::sigaction(SIGXFSZ, &ignore, nullptr) != 0) {
            die();
        }
    }
    ::execve(argv[0], argv, envp);
    report_and_exit(report_fd);
}

}  // namespace

ProcessOptions ProcessOptions::in_terminal() {
    ProcessOptions options;
    options.terminal = true;
    options.stdin_ = options.stdout_ = options.stderr_ = Stream::terminal();
    return options;
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    if (status.signal != 0) {
        return out << "killed by signal " << status.signal << " (" << ::strsignal(status.signal)
                   << ")";
    }
    return out << "exited with status " << status.code;
}

std::ostream& operator<<(std::ostream& out, const std::optional<ExitStatus>& status) {
    if (!status) {
        return out << "still running";
    }
    return out << *status;
}

Process::Process(const std::string& program, const ProcessOptions& options) {
    // The test must survive a child that closes its end of a pipe.
    static const bool ignored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;

    std::vector<std::string> args{program};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv = pointers(args);
    std::vector<std::string> env = make_environment(options);
    std::vector<char*> envp = pointers(env);

    Fd master;
    Fd slave;
    if (options.terminal) {
        int m = -1;
        int s = -1;
        winsize size{};
        size.ws_row = options.rows;
        size.ws_col = options.columns;
        if (::openpty(&m, &s, nullptr, nullptr, &size) != 0) {
            fail_errno("cannot open a pseudo-terminal");
        }
        master = above_standard(m);
        slave = above_standard(s);
        (void)::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
        (void)::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
    }
    StreamEnds in = open_stream(options.stdin_, true, slave.get());
    StreamEnds out = open_stream(options.stdout_, false, slave.get());
    StreamEnds err = open_stream(options.stderr_, false, slave.get());
    auto child_fd = [&](const StreamEnds& ends) {
        return ends.is_terminal ? slave.get() : ends.child.get();
    };
    const std::array<int, 3> streams{child_fd(in), child_fd(out), child_fd(err)};
    PipeEnds report = make_pipe();

    pid_ = ::fork();
    if (pid_ < 0) {
        fail_errno("cannot fork");
    }
    if (pid_ == 0) {
        become_child(streams, options.terminal ? slave.get() : -1, options, argv.data(),
                     envp.data(), report.write.get());
    }

    report.write.reset();
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report.read.get(), &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        reap(true);
        fail(fmt::format("cannot start {}: {}", program, std::strerror(child_error)));
    }

    stdin_fd_ = in.test.release();
    stalled_fd_ = out.stalled.release();
    if (options.terminal) {
        terminal_fd_ = master.release();
        start_capture(Output::terminal, terminal_fd_);
    }
    if (out.test.get() >= 0) {
        start_capture(Output::stdout_, out.test.release());
    }
    if (err.test.get() >= 0) {
        start_capture(Output::stderr_, err.test.release());
    }
}

Process::~Process() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    finish_captures();
    close_stdin();
    if (terminal_fd_ >= 0) {
        ::close(terminal_fd_);
    }
    if (stalled_fd_ >= 0) {
        ::close(stalled_fd_);
    }
}

namespace {

// The value of `key` in a /proc file of lines "key: value" or "key value".
std::optional<std::uint64_t> proc_value(const std::string& path, std::string_view key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key)) {
            const auto digits = line.find_first_of("0123456789", key.size());
            if (digits != std::string::npos) {
                return std::stoull(line.substr(digits));
            }
        }
    }
    return std::nullopt;
}

}  // namespace

bool Process::blocked_writing_stdout() const {
    // "NR ARG1 ...": the system call the main thread is blocked in, and its first argument.
    std::ifstream in(fmt::format("/proc/{}/syscall", pid_));
    long number = -1;
    std::string fd;
    in >> number >> fd;
    return number == SYS_write && fd == "0x1";
}

std::uint64_t Process::bytes_read() const {
    return proc_value(fmt::format("/proc/{}/io", pid_), "rchar:").value_or(0);
}

std::uint64_t Process::peak_memory() const {
    return proc_value(fmt::format("/proc/{}/status", pid_), "VmHWM:").value_or(0) * 1024;
}

namespace {

// The ids of the child's threads, the main thread's (the process's own, the lowest) first.
std::vector<int> thread_ids(int pid) {
    std::vector<int> ids;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
        ids.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string thread_name(int pid, int id) {
    std::ifstream in(fmt::format("/proc/{}/task/{}/comm", pid, id));
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

std::vector<std::string> Process::thread_names() const {
    std::vector<std::string> names;
    for (const int id : thread_ids(pid_)) {
        names.push_back(thread_name(pid_, id));
    }
    return names;
}

void Process::start_capture(Output which, int fd) {
    Capture& c = capture(which);
    c.fd = fd;
    c.reader = std::thread([this, &c, fd] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard lock(mutex_);
            if (n <= 0) {  // the end, or EIO once the terminal's last user has gone
                c.ended = true;
                changed_.notify_all();
                return;
            }
            c.text.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    });
}

void Process::finish_captures() {
    for (Capture& c : captures_) {
        if (c.reader.joinable()) {
            c.reader.join();
        }
        // The terminal's master side stays open for type(); its descriptor is closed last.
        if (c.fd >= 0 && c.fd != terminal_fd_) {
            ::close(c.fd);
        }
        c.fd = -1;
    }
}

bool Process::reap(bool block) {
    if (status_) {
        return true;
    }
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) {
        return false;
    }
    if (WIFSIGNALED(raw)) {
        status_ = ExitStatus::killed_by(WTERMSIG(raw));
    } else {
        status_ = ExitStatus::exited_with(WEXITSTATUS(raw));
    }
    return true;
}

void Process::send_signal(int signal) {
    if (!status_) {
        ::kill(pid_, signal);
    }
}

bool Process::suspend(std::chrono::milliseconds timeout) {
    send_signal(SIGSTOP);
    const std::string path = fmt::format("/proc/{}/stat", pid_);
    return eventually(
        [&] {
            std::ifstream in(path);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            const std::string stat = std::move(bytes).str();
            // "pid (name) S ...": the state follows the name's closing parenthesis.
            const auto close = stat.rfind(')');
            return close != std::string::npos && close + 2 < stat.size() &&
                   (stat[close + 2] == 'T' || stat[close + 2] == 't');
        },
        timeout);
}

void Process::resume() {
    send_signal(SIGCONT);
}

namespace {
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail_errno("cannot write to the child");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

void Process::write_stdin(std::string_view bytes) {
    if (stdin_fd_ < 0) {
        fail("the child's standard input is not a pipe of the test");
    }
    write_all(stdin_fd_, bytes);
}

void Process::close_stdin() {
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

void Process::type(std::string_view bytes) {
    if (terminal_fd_ < 0) {
        fail("the child has no terminal");
    }
    write_all(terminal_fd_, bytes);
}

std::string Process::text(Output which) const {
    std::lock_guard lock(mutex_);
    return capture(which).text;
}

bool Process::wait_for_text(Output which, std::string_view needle,
                            std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const Capture& c = capture(which);
    changed_.wait_for(lock, timeout, [&] {
        return c.text.find(needle) != std::string::npos || c.ended || c.fd < 0;
    });
    return c.text.find(needle) != std::string::npos;
}

std::optional<std::string> Process::next_line(Output which, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    Capture& c = capture(which);
    const auto line_end = [&] { return c.text.find('\n', c.lines_read); };
    changed_.wait_for(lock, timeout,
                      [&] { return line_end() != std::string::npos || c.ended || c.fd < 0; });
    const std::size_t end = line_end();
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::string line = c.text.substr(c.lines_read, end - c.lines_read);
    c.lines_read = end + 1;
    return line;
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
    if (!eventually([&] { return reap(false); }, timeout)) {
        return std::nullopt;
    }
    finish_captures();
    return status_;
}

bool Process::running() {
    return !reap(false);
}

namespace {

// The whole of a small file, or "" when it cannot be read.
std::string read_all(const std::string& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (fd.get() < 0) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// How often the thread whose /proc folder is `task` has given up the processor of its own
// accord: once for every time it blocked.
std::optional<unsigned long long> voluntary_switches(const std::string& task) {
    const std::string status = read_all(task + "/status");
    constexpr std::string_view FIELD = "\nvoluntary_ctxt_switches:";
    const auto at = status.find(FIELD);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    try {
        return std::stoull(status.substr(at + FIELD.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// True when the thread is blocked in a sleep. The system shows a thread's call only while the
// thread is off the processor and blocked in it ("running" otherwise).
bool blocked_in_sleep(const std::string& task) {
    const std::string call = read_all(task + "/syscall");
    long number = -1;
    try {
        number = std::stol(call);
    } catch (const std::exception&) {
        return false;
    }
#ifdef SYS_nanosleep
    if (number == SYS_nanosleep) {
        return true;
    }
#endif
    return number == SYS_clock_nanosleep;
}

}  // namespace

bool Process::wait_for_main_thread_sleeps(unsigned sleeps, std::chrono::milliseconds timeout) {
    const std::string task = fmt::format("/proc/{}/task/{}", pid_, pid_);
    const auto deadline = Clock::now() + timeout;
    // The switch count during the sleep seen last. A sleep counts one switch when it begins and
    // none while it lasts, so a higher count in a sleep seen later means that the thread has
    // woken and blocked again since.
    std::optional<unsigned long long> last;
    unsigned seen = 0;
    while (seen < sleeps) {
        if (!running() || Clock::now() >= deadline) {
            return false;
        }
        // A count read on both sides of the look at the call, and the same both times, is the
        // count of the sleep seen.
        const auto before = voluntary_switches(task);
        const bool asleep = blocked_in_sleep(task);
        const auto after = voluntary_switches(task);
        if (asleep && before && after && *before == *after && (!last || *before > *last)) {
            last = before;
            ++seen;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string without_cr(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out += text[i];
    }
    return out;
}

ExitStatus wait_or_kill(Process& p, std::chrono::milliseconds timeout) {
    if (auto status = p.wait(timeout)) {
        return *status;
    }
    ADD_FAILURE() << "the program did not end";
    p.send_signal(SIGKILL);
    return p.wait(timeout).value_or(ExitStatus::killed_by(SIGKILL));
}

}  // namespace qtest
