// Printing on POSIX systems: the renderer started with posix_spawnp in a process group of its
// own, so that it and every helper it starts can be stopped together.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/file_io.h"
#include "tools/kmvcal/files/certificate_pdf.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace kmvcal {
namespace {

namespace fs = std::filesystem;
using quimbrel::Error;

/// The variable that names the renderer, or "none".
constexpr const char* RENDERER_VARIABLE = "KMVCAL_PDF_RENDERER";

/// The renderers looked for on PATH, in order.
constexpr std::array<const char*, 4> RENDERERS{"weasyprint", "chromium", "chromium-browser",
                                               "google-chrome"};

/// The most of the renderer's output an error quotes, its last bytes.
constexpr std::size_t QUOTED_OUTPUT = 600;

bool executable(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

/// The first of RENDERERS on PATH; empty when there is none.
std::optional<std::string> renderer_on_path() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    const std::string_view dirs(path);
    for (const char* name : RENDERERS) {
        std::size_t start = 0;
        while (start <= dirs.size()) {
            const std::size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string_view dir = dirs.substr(start, end - start);
            const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
            if (executable(candidate)) {
                return candidate.string();
            }
            start = end + 1;
        }
    }
    return std::nullopt;
}

/// A folder of the renderer's own under the temporary folder, removed with everything in it
/// when this goes.
class PrivateFolder {
  public:
    static quimbrel::Result<PrivateFolder> make() {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        const fs::path parent = ec ? fs::path("/tmp") : base;
        std::string pattern = (parent / "kmvcal-print-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return std::unexpected(
                Error(fmt::format("cannot make a folder for the renderer in {}", parent.string()),
                      {Error::from_os(errno).text()}));
        }
        return PrivateFolder(pattern);
    }
    PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    const std::string& path() const noexcept { return path_; }

  private:
    explicit PrivateFolder(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

/// The last QUOTED_OUTPUT bytes of the file `path`, trimmed; empty when it cannot be read.
std::string tail_of(const fs::path& path) {
    auto read = support::read_input(path.string(), std::uintmax_t{16} << 20);
    std::string text = read ? std::move(*read) : std::string();
    if (text.size() > QUOTED_OUTPUT) {
        text.erase(0, text.size() - QUOTED_OUTPUT);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

/// True when the file `path` starts with "%PDF".
bool is_pdf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, 4> head{};
    in.read(head.data(), head.size());
    return in.gcount() == 4 && std::string_view(head.data(), head.size()) == "%PDF";
}

/// Starts `command` in a process group of its own, input from /dev/null, output (both streams)
/// into `output`; its process id.
quimbrel::Result<pid_t> start(const std::vector<std::string>& command, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& arg : command) {
        argv.push_back(
            const_cast<char*>(arg.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc =
        ::posix_spawnp(&pid, command.front().c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        return std::unexpected(
            Error(fmt::format("cannot start {}", command.front()), {Error::from_os(rc).text()}));
    }
    return pid;
}

/// Waits at most `bound` for `pid` to end, leaving it to be reaped (so that its process group
/// cannot pass to another before stop_group); false when the bound passed first.
bool wait_for(pid_t pid, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            return true;  // nothing left to wait for: the file check decides
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/// Stops what is left of the process group `pid` leads (the renderer, or helpers it left), then
/// reaps the leader; its wait status.
int stop_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

quimbrel::Result<PdfOutcome> print_certificate(const std::string& html_path,
                                               const std::string& pdf_path,
                                               std::chrono::seconds bound) {
    std::string renderer;
    if (const char* chosen = std::getenv(RENDERER_VARIABLE); chosen != nullptr && *chosen != 0) {
        if (std::string_view(chosen) == "none") {
            return PdfOutcome{.kind = PdfOutcome::Kind::disabled, .renderer = {}};
        }
        if (!executable(chosen)) {
            return std::unexpected(Error(fmt::format("{} names {}, which is not an executable file",
                                                     RENDERER_VARIABLE, chosen)));
        }
        renderer = chosen;
    } else if (auto found = renderer_on_path()) {
        renderer = std::move(*found);
    } else {
        return PdfOutcome{.kind = PdfOutcome::Kind::no_renderer, .renderer = {}};
    }

    std::error_code ec;
    const std::string html = fs::absolute(html_path, ec).lexically_normal().string();
    const std::string pdf = fs::absolute(pdf_path, ec).lexically_normal().string();
    fs::remove(pdf, ec);  // so that only this renderer's output passes the check
    auto folder = PrivateFolder::make();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const fs::path output = fs::path(folder->path()) / "output.txt";
    const fs::path profile = fs::path(folder->path()) / "profile";
    const auto command = renderer_command(renderer, html, pdf, profile.string(), ::geteuid() == 0);
    auto pid = start(command, output.string());
    if (!pid) {
        return std::unexpected(pid.error());
    }
    const bool ended = wait_for(*pid, bound);
    const int status = stop_group(*pid);
    const std::string said = tail_of(output);
    auto failed = [&](std::string text) {
        fs::remove(pdf, ec);  // nothing half printed, nor what is not a PDF, stays
        std::vector<std::string> causes;
        if (!said.empty()) {
            causes.push_back(said);
        }
        return std::unexpected(Error(std::move(text), std::move(causes)));
    };
    if (!ended) {
        return failed(fmt::format("{} did not print {} within {} s and was stopped", renderer, pdf,
                                  bound.count()));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        return failed(fmt::format("{} could not print {}: exit status {}", renderer, pdf,
                                  WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        return failed(fmt::format("{} could not print {}: ended by signal {}", renderer, pdf,
                                  WTERMSIG(status)));
    }
    if (!is_pdf(pdf)) {
        return failed(fmt::format("{} left no PDF at {}", renderer, pdf));
    }
    return PdfOutcome{.kind = PdfOutcome::Kind::printed, .renderer = renderer};
}

}  // namespace kmvcal
