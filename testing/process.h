// Test support: runs a real program as a child process (POSIX only: process_posix.cpp; the
// Windows test build has no test that starts one).
//
// Each standard stream of the child goes to a pipe that the test writes or captures, to a file,
// to /dev/null, to a pipe that is already broken, or to a pseudo-terminal that becomes the
// child's controlling terminal (so that typing "\x03" there is a real Ctrl+C). Captured output is
// drained continuously by background threads, so a chatty child never blocks on a full pipe. The
// child starts with default signal dispositions, an empty signal mask and no inherited
// descriptors besides its three streams.
//
// Typical use:
//
//     ProcessOptions options;
//     options.env = {{"QUIMBREL_LOG", "trace"}, {"NO_COLOR", std::nullopt}};
//     Process child(program, options);
//     ASSERT_TRUE(child.wait_for_text(Output::stderr_, "starting", 10s));
//     child.send_signal(SIGINT);
//     EXPECT_EQ(child.wait(10s), ExitStatus::exited_with(0));
//
// Failures to start are reported as test failures and thrown as std::runtime_error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qtest {

/// Where one standard stream of the child is connected.
struct Stream {
    enum class Kind {
        pipe,          // a pipe to the test: input that write_stdin() sends, or captured output
        file,          // `path`: read for standard input; created or truncated for output
        null,          // /dev/null
        terminal,      // the pseudo-terminal (needs ProcessOptions::terminal)
        broken_pipe,   // a pipe whose test end is closed at start: writes fail, reads see the end
        stalled_pipe,  // output into a pipe of one page that the test holds open and never reads:
                       // once the page is full, the child's writes wait
    };
    Kind kind = Kind::pipe;
    std::string path;

    static Stream pipe() { return {Kind::pipe, {}}; }
    static Stream file(std::string path) { return {Kind::file, std::move(path)}; }
    static Stream null() { return {Kind::null, {}}; }
    static Stream terminal() { return {Kind::terminal, {}}; }
    static Stream broken_pipe() { return {Kind::broken_pipe, {}}; }
    static Stream stalled_pipe() { return {Kind::stalled_pipe, {}}; }
};

/// How a child is started.
struct ProcessOptions {
    /// Arguments after the program's own path (argv[0] is the program path).
    std::vector<std::string> args;
    /// Changes to the environment, applied in order: a value sets the variable, nothing removes
    /// it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    /// Start from an empty environment instead of the test's own.
    bool clean_env = false;
    Stream stdin_ = Stream::pipe();
    Stream stdout_ = Stream::pipe();
    Stream stderr_ = Stream::pipe();
    /// Opens a pseudo-terminal of `rows` x `columns` and makes it the child's controlling
    /// terminal (the child leads a session of its own); streams of kind terminal use it.
    bool terminal = false;
    unsigned short rows = 24;
    unsigned short columns = 80;
    /// The child's limit on open descriptors (counting its three streams), when given.
    std::optional<unsigned> max_open_files;
    /// The child's limit on the size of the files it writes (RLIMIT_FSIZE), when given. A write
    /// beyond it fails with EFBIG (the child starts with SIGXFSZ ignored), as on a full disk.
    std::optional<unsigned long> max_file_size;
    /// The child's working directory; the test's own when empty.
    std::string working_dir;

    /// All three streams on a pseudo-terminal, as when the program runs in a console.
    static ProcessOptions in_terminal();
};

/// Which captured output to look at.
enum class Output { stdout_, stderr_, terminal };

/// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
    int code = 0;    // meaningful when signal == 0
    int signal = 0;  // the signal that ended the child, or 0 when it exited

    static ExitStatus exited_with(int code) { return {code, 0}; }
    static ExitStatus killed_by(int signal) { return {0, signal}; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
    friend std::ostream& operator<<(std::ostream& out, const ExitStatus& status);
};
std::ostream& operator<<(std::ostream& out, const std::optional<ExitStatus>& status);

/// A running (or ended) child. The destructor kills a child that still runs and reaps it.
class Process {
  public:
    Process(const std::string& program, const ProcessOptions& options);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    int pid() const noexcept { return pid_; }

    /// Sends `signal` to the child (ignored once it has been reaped).
    void send_signal(int signal);
    /// Stops the child with SIGSTOP and waits until the system shows it stopped, so that signals
    /// sent afterwards stay pending until resume(). False when it did not stop in time.
    bool suspend(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Continues a suspended child (SIGCONT).
    void resume();

    /// Writes to the child's standard input pipe.
    void write_stdin(std::string_view bytes);
    /// Closes the child's standard input pipe: the child reads the end of input.
    void close_stdin();
    /// Types `bytes` on the pseudo-terminal, as the keyboard would ("\x03" is Ctrl+C).
    void type(std::string_view bytes);

    /// Everything captured so far. Terminal output is as the terminal received it, with the
    /// terminal's "\r\n" line ends (see without_cr).
    std::string text(Output which) const;
    /// Waits until the captured output holds `needle`; false at the deadline or when the stream
    /// has ended without it.
    bool wait_for_text(Output which, std::string_view needle, std::chrono::milliseconds timeout);
    /// The next line of the captured output, without its line feed, read as from a stream: each
    /// line is given once, in order. Waits for it; nothing at the deadline or when the stream has
    /// ended without another whole line.
    std::optional<std::string> next_line(Output which, std::chrono::milliseconds timeout);

    /// True while the child's main thread is blocked in a write to its standard output (a
    /// stalled pipe that is full, say).
    bool blocked_writing_stdout() const;
    /// Bytes the child has read so far, as the system counts them (rchar of /proc/PID/io).
    std::uint64_t bytes_read() const;
    /// The most memory the child has held at once, in bytes (VmHWM of /proc/PID/status).
    std::uint64_t peak_memory() const;
    /// The system's name of each of the child's threads (/proc/PID/task/TID/comm), main first.
    std::vector<std::string> thread_names() const;

    /// Waits for the child to end and reaps it; then all its captured output has been read.
    /// Nothing when it still runs at the deadline.
    std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
    /// True until the child has ended (it may not yet be reaped).
    bool running();

    /// Waits until the child's main thread has been seen blocked in a sleep (nanosleep or
    /// clock_nanosleep) `sleeps` times, each time in a later sleep than the time before: with 1,
    /// it sleeps now; with 2, it has also woken from that sleep and gone to sleep again. False
    /// at the deadline or when the child ends. A thread leaves a sleep early only for a signal, so
    /// send none meanwhile. Reads /proc (Linux).
    bool wait_for_main_thread_sleeps(unsigned sleeps, std::chrono::milliseconds timeout);

  private:
    struct Capture {
        int fd = -1;
        std::string text;
        std::size_t lines_read = 0;  // bytes of `text` that next_line() has given
        bool ended = false;
        std::thread reader;
    };

    void start_capture(Output which, int fd);
    Capture& capture(Output which) { return captures_[static_cast<std::size_t>(which)]; }
    const Capture& capture(Output which) const {
        return captures_[static_cast<std::size_t>(which)];
    }
    void finish_captures();
    bool reap(bool block);

    int pid_ = -1;
    std::optional<ExitStatus> status_;
    int stdin_fd_ = -1;
    int stalled_fd_ = -1;   // the test's end of a stalled standard output, never read
    int terminal_fd_ = -1;  // the pseudo-terminal's master side, shared by capture and type()
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Capture captures_[3];
};

/// `text` with every "\r\n" turned into "\n", for comparing terminal output with file output.
std::string without_cr(std::string_view text);

/// Waits up to `timeout` for `p` to end and gives its status; a child that does not end is a test
/// failure and is killed.
ExitStatus wait_or_kill(Process& p, std::chrono::milliseconds timeout);

}  // namespace qtest
