// kmvcal: the calibration sweep. It steps the analog outputs through a list of set points, waits
// until the inputs have settled, collects new driver updates until each mean is good enough, fits
// gain and offset per channel, and leaves a folder with the points, the fit, plots and a report,
// and a line in the history of runs. It gives the outputs back however it ends.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/build_settings.h"
#include "base/error.h"
#include "base/file.h"
#include "base/os_error.h"
#include "base/output_file.h"
#include "base/panic.h"
#include "support/messages.h"
#include "support/exit_status.h"
#include "support/stop.h"
#include "support/cli/options.h"
#include "support/console.h"
#include "support/time_stamp.h"
#include "support/line_reader.h"
#include "tools/kmvcal/calibration.h"
#include "tools/kmvcal/options.h"
#include "tools/kmvcal/report.h"
#include "tools/kmvcal/run_files.h"
#include "tools/kmvcal/sweep.h"
#include "ulvlibsh/table.h"

namespace {

using support::say;

using quimbrel::Error;
using quimbrel::Result;

constexpr int EXIT_ERROR = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAIL = 4;

// The largest points.csv or history file read: far more than any run writes.
constexpr std::uintmax_t MAX_INPUT_BYTES = 64u << 20;

// Writes to standard output at once; a failed write is only worth a message, the run's files
// hold the results.
void print(std::string_view text) {
    if (const int error = support::write_stdout(text); error != 0) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) {
            say(fmt::format("cannot write to standard output: {}", base::os_error_text(error)));
        }
    }
}

std::string utc_now() {
    return support::utc_time_stamp(std::chrono::system_clock::now(), 3);
}

// A run of `source` starting now, with the options in force.
kmvcal::RunInfo new_run(std::string source, const kmvcal::Options& options) {
    kmvcal::RunInfo info;
    info.program_version = QUIMBREL_VERSION;
    info.started = utc_now();
    info.source = std::move(source);
    info.settings = kmvcal::settings_json(options);
    return info;
}

Result<std::string> read_input(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > MAX_INPUT_BYTES) {
        return std::unexpected(
            Error(fmt::format("cannot read {}: {} bytes, more than the {} MiB "
                              "read at most",
                              path, size, MAX_INPUT_BYTES >> 20)));
    }
    auto text = base::read_regular_file(path);
    if (!text) {
        return std::unexpected(Error(fmt::format("cannot read {}: {}", path, text.error().text())));
    }
    return std::move(*text);
}

// The output folder: made when it does not exist; one that holds anything is refused unless
// --force. True when it was made here.
Result<bool> prepare_folder(const std::string& folder, bool force) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(folder, ec);
    if (std::filesystem::exists(status)) {
        if (!std::filesystem::is_directory(std::filesystem::status(folder, ec))) {
            return std::unexpected(Error(fmt::format("{} is not a folder", folder)));
        }
        if (!force && !std::filesystem::is_empty(folder, ec)) {
            return std::unexpected(
                Error(fmt::format("{} is not empty; --force writes into it", folder)));
        }
        if (ec) {
            return std::unexpected(Error(fmt::format("cannot read {}: {}", folder, ec.message())));
        }
        return false;
    }
    if (!std::filesystem::create_directories(folder, ec) || ec) {
        return std::unexpected(
            Error(fmt::format("cannot make the folder {}: {}", folder, ec.message())));
    }
    return true;
}

Result<> write_file(const std::string& path, std::string_view text,
                    base::OutputFile::Mode mode = base::OutputFile::Mode::replace) {
    auto file = base::OutputFile::open(path, mode);
    if (!file) {
        return std::unexpected(Error(file.error().text(path)));
    }
    if (const base::WriteResult written = file->write(text); !written.whole()) {
        return std::unexpected(
            Error(fmt::format("cannot write to {}: {}", path, base::os_error_text(written.error))));
    }
    return {};
}

// Every file of a run in `folder`: points, results, plots, report.
Result<> write_run(const std::string& folder, const kmvcal::RunInfo& info,
                   std::span<const kmvcal::ChannelPoint> points,
                   std::span<const kmvcal::ChannelResult> results,
                   const kmvcal::Tolerances& tolerances) {
    const std::filesystem::path dir(folder);
    auto in = [&](const std::string& name) { return (dir / name).string(); };
    if (auto w = write_file(in("points.csv"), kmvcal::points_csv(points)); !w) {
        return w;
    }
    const std::string json = kmvcal::result_json(info, points, results, tolerances).dump(2) + "\n";
    if (auto w = write_file(in("result.json"), json); !w) {
        return w;
    }
    for (const kmvcal::ChannelResult& result : results) {
        std::vector<kmvcal::ChannelPoint> own;
        for (const kmvcal::ChannelPoint& p : points) {
            if (p.channel == result.channel) {
                own.push_back(p);
            }
        }
        const std::string svg = kmvcal::residual_svg(result, own, tolerances);
        if (auto w = write_file(in(kmvcal::residual_svg_name(result.channel)), svg); !w) {
            return w;
        }
    }
    if (auto w = write_file(in("overview.svg"), kmvcal::overview_svg(results, tolerances)); !w) {
        return w;
    }
    return write_file(in("report.html"), kmvcal::report_html(info, points, results, tolerances));
}

// Evaluates, writes the folder and the history line, prints the table: the exit status.
Result<int> conclude(const kmvcal::Options& options, kmvcal::RunInfo info,
                     std::span<const kmvcal::ChannelPoint> points, bool history) {
    auto results = kmvcal::evaluate(points, options.tolerances);
    if (!results) {
        return std::unexpected(results.error());
    }
    info.finished = utc_now();
    if (auto written = write_run(options.out, info, points, *results, options.tolerances);
        !written) {
        return std::unexpected(written.error());
    }
    print(kmvcal::summary_text(*results, options.tolerances));
    print(
        fmt::format("report: {}\n", (std::filesystem::path(options.out) / "report.html").string()));
    if (history) {
        // The folder as a path that leads to it from anywhere.
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::absolute(options.out, ec);
        const std::string line =
            kmvcal::history_line(info, ec ? options.out : folder.string(), *results);
        if (auto appended = write_file(options.history, line, base::OutputFile::Mode::append);
            !appended) {
            return std::unexpected(appended.error());
        }
    }
    return kmvcal::all_pass(*results) ? 0 : EXIT_FAIL;
}

std::string phase_text(const kmvcal::Progress& p) {
    switch (p.phase) {
        case kmvcal::Progress::Phase::settling:
            return "settling";
        case kmvcal::Progress::Phase::collecting:
            return p.settled ? "collecting" : "collecting (not settled)";
        case kmvcal::Progress::Phase::reference:
            return "reference";
        case kmvcal::Progress::Phase::done:
            return p.settled ? fmt::format("settled in {:.2f} s", p.settle_s)
                             : fmt::format("NOT SETTLED after {:.1f} s", p.settle_s);
    }
    return {};
}

std::string progress_text(const kmvcal::Progress& p) {
    std::string text = fmt::format("point {}/{}  set {:>6}  {:<24}  {:>5} samples", p.point + 1,
                                   p.points, p.set_point, phase_text(p), p.samples);
    if (p.phase != kmvcal::Progress::Phase::settling) {
        text += fmt::format("  worst SEM {:.4f}", p.worst_sem);
    }
    if (p.seconds_left && p.phase != kmvcal::Progress::Phase::reference) {
        text += fmt::format("  about {:.0f} s left", std::ceil(*p.seconds_left));
    }
    return text;
}

// The output folder of a sweep while it runs: it must take files before anything is written to
// the table, and a run that ends without results leaves nothing in it, nor the folder when the
// run made it.
class RunFolder {
  public:
    static Result<RunFolder> prepare(const std::string& folder, bool force) {
        auto made = prepare_folder(folder, force);
        if (!made) {
            return std::unexpected(made.error());
        }
        RunFolder run(folder, *made);
        if (auto probe = write_file(run.probe_, kmvcal::points_csv_header()); !probe) {
            return std::unexpected(probe.error());
        }
        run.armed_ = true;
        return run;
    }
    RunFolder(RunFolder&& other) noexcept
        : folder_(std::move(other.folder_)),
          probe_(std::move(other.probe_)),
          made_(other.made_),
          armed_(std::exchange(other.armed_, false)) {}
    RunFolder& operator=(RunFolder&&) = delete;
    ~RunFolder() {
        if (!armed_) {
            return;
        }
        std::error_code ec;
        std::filesystem::remove(probe_, ec);
        if (made_) {
            std::filesystem::remove(folder_, ec);  // only when empty
        }
    }
    /// The run has results: its files stay.
    void keep() noexcept { armed_ = false; }

  private:
    RunFolder(const std::string& folder, bool made)
        : folder_(folder),
          probe_((std::filesystem::path(folder) / "points.csv").string()),
          made_(made) {}
    std::string folder_;
    std::string probe_;
    bool made_ = false;
    bool armed_ = false;
};

Result<int> sweep(kmvcal::Options& options) {
    auto folder = RunFolder::prepare(options.out, options.force);
    if (!folder) {
        return std::unexpected(folder.error());
    }

    kmvcal::RunInfo info = new_run("sweep", options);
    info.region = options.region;
    info.root = options.root;

    std::optional<ulvlibsh::LibShTable> table =
        ulvlibsh::LibShTable::attach(ulvlibsh::LibShSettings::in(options.root, options.region),
                                     [] { return support::stop_requested(); });
    if (!table) {
        say("stopped while waiting for the table");
        return support::code(support::stopped_status(support::stop_kind()));
    }

    const support::ConsoleOutput terminal;
    const bool redraw = terminal.takes_escapes();
    // The longest answer taken as typed; a longer one is no reading.
    constexpr std::size_t MAX_ANSWER = 200;
    std::optional<support::TypedLines> lines;
    if (options.sweep.reference) {
        lines.emplace(support::LineRules{.max_bytes = MAX_ANSWER + 1, .utf8_only = false},
                      [] { return support::stop_requested(); });
    }
    bool line_open = false;  // a progress line is drawn and not yet ended
    auto end_line = [&] {
        if (line_open) {
            print("\n");
            line_open = false;
        }
    };
    kmvcal::SweepIo io;
    io.progress = [&](const kmvcal::Progress& p) {
        const bool last = p.phase == kmvcal::Progress::Phase::done ||
                          p.phase == kmvcal::Progress::Phase::reference;
        if (redraw) {
            print("\r\033[K" + progress_text(p));
            line_open = true;
            if (last) {
                end_line();
            }
        } else if (last) {
            print(progress_text(p) + "\n");
        }
    };
    io.say = [&](std::string_view line) {
        end_line();
        say(line);
    };
    io.failed = [&](const kmvcal::SweepFailure& failure) {
        end_line();
        say(failure.status >= 128 ? failure.message : "error: " + failure.message);
    };
    io.ask_volts = [&](std::string_view question) -> std::optional<double> {
        for (;;) {
            end_line();
            print(question);
            const auto typed = lines->next();
            if (!typed) {
                print("\n");
                return std::nullopt;
            }
            if (!*typed) {
                print(fmt::format("not a reading in volts: a line of more than {} bytes; type a "
                                  "number such as 4.9987, or -0.0012\n",
                                  MAX_ANSWER));
                continue;
            }
            const std::string* line = &**typed;
            if (line->empty()) {
                continue;  // the question again
            }
            if (!redraw) {
                print("\n");  // the answer was not echoed here
            }
            if (const std::optional<double> volts = kmvcal::parse_volts(*line)) {
                return volts;
            }
            print(
                fmt::format("not a reading in volts: \"{}\"; type a number such as 4.9987, "
                            "or -0.0012\n",
                            kmvcal::shown_input(*line)));
        }
    };

    auto data = kmvcal::run_sweep(*table, options.sweep, io);
    end_line();
    if (!data) {
        return data.error().status;
    }
    info.driver_rate_hz = data->driver_rate_hz;
    info.sample_rate_hz = data->sample_rate_hz;
    // The channels the sweep chose, where the options left the choice to it.
    std::vector<std::size_t> channels;
    for (const kmvcal::ChannelPoint& p : data->points) {
        if (std::find(channels.begin(), channels.end(), p.channel) == channels.end()) {
            channels.push_back(p.channel);
        }
    }
    info.settings["channels"] = channels;
    folder->keep();
    return conclude(options, std::move(info), data->points, true);
}

Result<int> fit(kmvcal::Options& options) {
    auto text = read_input(options.points_file);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto points = kmvcal::parse_points_csv(*text);
    if (!points) {
        return std::unexpected(
            Error(fmt::format("{}: {}", options.points_file, points.error().text())));
    }
    if (auto folder = prepare_folder(options.out, options.force); !folder) {
        return std::unexpected(folder.error());
    }
    kmvcal::RunInfo info = new_run("fit", options);
    info.points_file = options.points_file;
    return conclude(options, std::move(info), *points, false);
}

Result<int> history(const kmvcal::Options& options) {
    std::error_code ec;
    if (!std::filesystem::exists(options.history, ec)) {
        print(kmvcal::history_text({}));
        return 0;
    }
    auto text = read_input(options.history);
    if (!text) {
        return std::unexpected(text.error());
    }
    print(kmvcal::history_text(kmvcal::parse_history(*text)));
    return 0;
}

int run(int argc, char** argv) {
    kmvcal::Options options;
    CLI::App app{
        "kmvcal: the calibration sweep. Steps the analog outputs through set points, waits "
        "until the inputs settle, fits gain and offset per channel, and writes a report and a "
        "history of runs."};
    app.set_version_flag("--version", "kmvcal " QUIMBREL_VERSION);
    const kmvcal::Commands commands = kmvcal::add_options(app, options);
    try {
        app.parse(argc, argv);
        kmvcal::finish_options(app, commands, options);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : EXIT_USAGE;
    }

    // A fatal error of the library ends the run with one line and status 101; the outputs are
    // given back on the way out unless the table itself changed.
    support::report_on_stderr("kmvcal");
    (void)support::catch_stop_requests(support::StopOptions::for_tools());
    support::ignore_broken_pipes();

    Result<int> result;
    if (commands.sweep->parsed()) {
        result = sweep(options);
    } else if (commands.fit->parsed()) {
        result = fit(options);
    } else {
        result = history(options);
    }
    if (!result) {
        support::say_error(result.error().text());
        return EXIT_ERROR;
    }
    return *result;
}

}  // namespace

int main(int argc, char** argv) {
    base::exit_process(base::run_main([&] { return run(argc, argv); }));
}
