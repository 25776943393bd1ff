/*
 * Takes a folder for a run, writes the run's files into it, and undoes those writes on destruction
 * unless the run was kept. A sweep goes from prepare() through claim() and append_points() to
 * write_run(); without claim(), write_run() writes the points directly. Both ways share written_,
 * the list of files that were not there before, which the destructor walks to clean up. The state
 * of the partial file (open, row count, no failed write) decides whether it can become points.csv
 * by a rename or the points are written afresh.
 */
#include "tools/kmvcal/files/run_folder.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/file_io.h"
#include "tools/kmvcal/files/report.h"

namespace kmvcal {
namespace {

using quimbrel::Error;

constexpr std::string_view POINTS = "points.csv";
constexpr std::string_view PARTIAL = "points.partial.csv";
constexpr std::string_view RESULT = "result.json";
constexpr std::string_view OVERVIEW = "overview.svg";
constexpr std::string_view REPORT = "report.html";
constexpr std::string_view CERTIFICATE = "certificate.pdf";

/// The points of `channel`, in their order in `points`.
std::vector<ChannelPoint> points_of(std::span<const ChannelPoint> points, std::size_t channel) {
    std::vector<ChannelPoint> own;
    for (const ChannelPoint& p : points) {
        if (p.channel == channel) {
            own.push_back(p);
        }
    }
    return own;
}

/// Opens the run's file `path`; the error names it, whatever the reason.
quimbrel::Result<base::OutputFile> open_file(const std::string& path) {
    auto file = base::OutputFile::open(path, base::OutputFile::Mode::replace);
    if (!file && file.error().kind == base::OpenFailure::Kind::os) {
        return std::unexpected(
            Error(fmt::format("cannot open {}: {}", path, file.error().text(path))));
    }
    if (!file) {
        return std::unexpected(Error(file.error().text(path)));
    }
    return std::move(*file);
}

/// True when anything (a file, a folder, a link) is at `path`.
bool something_at(const std::filesystem::path& path) {
    // The link itself is examined, not its target, so a dangling link counts as present. A status
    // that cannot be read counts as nothing there.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

quimbrel::Result<RunFolder> RunFolder::prepare(const std::string& folder, bool force) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(folder, ec);
    if (std::filesystem::exists(status)) {
        // Follows links, unlike the check above: a link to a folder is accepted, while a dangling
        // link is refused here instead of reaching create_directories().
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
        return RunFolder(folder, false);
    }
    // False without an error means no folder was created, which is refused too: made_ may be true
    // only for a folder this call created, since the destructor removes it.
    if (!std::filesystem::create_directories(folder, ec) || ec) {
        return std::unexpected(
            Error(fmt::format("cannot make the folder {}: {}", folder, ec.message())));
    }
    return RunFolder(folder, true);
}

// The source must end with made_ false and written_ empty, or its destructor would delete the
// files and folder that now belong to the new object. std::exchange guarantees that; a plain move
// leaves a vector's content unspecified.
RunFolder::RunFolder(RunFolder&& other) noexcept
    : folder_(std::move(other.folder_)),
      made_(std::exchange(other.made_, false)),
      kept_(other.kept_),
      written_(std::exchange(other.written_, {})),
      partial_(std::exchange(other.partial_, std::nullopt)),
      partial_rows_(std::exchange(other.partial_rows_, 0)),
      partial_whole_(other.partial_whole_) {}

RunFolder::~RunFolder() {
    partial_.reset();  // closed before it is removed or left
    if (kept_) {
        return;
    }
    const std::filesystem::path partial = partial_path();
    // Set but not read: a destructor has nobody to report to, and one file that cannot be removed
    // must not stop the others.
    std::error_code ec;
    for (const std::filesystem::path& file : written_) {
        if (file == partial && partial_rows_ > 0) {
            continue;  // the points measured stay
        }
        std::filesystem::remove(file, ec);
    }
    if (made_) {
        std::filesystem::remove(folder_, ec);  // only when empty
    }
}

quimbrel::Result<> RunFolder::claim() {
    const std::string path = partial_path();
    // Has to come before open_file(), which opens in replace mode and would cost the earlier run
    // its points.
    if (something_at(path)) {
        return std::unexpected(
            Error(fmt::format("{} holds the points of a run that did not end: move it away first, "
                              "or refit it with kmvcal fit",
                              path)));
    }
    auto output = open_file(path);
    if (!output) {
        return std::unexpected(output.error());
    }
    // Recorded once the file is open but before the header goes in, so a file with a failed header
    // is still taken back.
    written_.emplace_back(path);
    partial_.emplace(std::move(*output));
    partial_rows_ = 0;
    partial_whole_ = true;
    if (auto w = support::write_all(*partial_, path, points_csv_header()); !w) {
        partial_whole_ = false;
        return w;
    }
    return {};
}

quimbrel::Result<> RunFolder::append_points(std::span<const ChannelPoint> rows) {
    if (!partial_) {
        return std::unexpected(Error("the run's folder was not claimed"));
    }
    if (!partial_whole_) {
        return {};  // said once; points.csv is written whole at the end
    }
    if (auto w = support::write_all(*partial_, partial_path(), points_csv_rows(rows)); !w) {
        // From here on appends succeed without writing, and write_points() no longer considers the
        // rename.
        partial_whole_ = false;
        return w;
    }
    // Counted only after a successful write. With two channels, two good points and a failed third
    // leave 4 here, not 6.
    partial_rows_ += rows.size();
    return {};
}

quimbrel::Result<> RunFolder::write_points(std::span<const ChannelPoint> points) {
    const std::filesystem::path partial = partial_path();
    if (!partial_) {
        return write(POINTS, points_csv(points));
    }
    // Closed before the rename or removal below, which some platforms refuse for an open file. A
    // later append_points() then reports the folder as not claimed.
    partial_.reset();
    // Only the number of rows is compared, so the caller must pass the same rows it appended. With
    // 6 points, 6 appended rows allow the rename, while 2 lead to a full write.
    if (partial_whole_ && partial_rows_ == points.size()) {
        const std::filesystem::path file = std::filesystem::path(folder_) / POINTS;
        // Asked before the rename, after which the file would exist in either case. An older
        // points.csv that gets replaced must stay out of written_, or the destructor would delete
        // it.
        const bool there_before = something_at(file);
        std::error_code ec;
        std::filesystem::rename(partial, file, ec);
        if (!ec) {
            std::erase(written_, partial);
            partial_rows_ = 0;
            if (!there_before) {
                written_.push_back(file);
            }
            return {};
        }
    }
    // The partial file missed rows (or could not be renamed): points.csv from the run's own copy.
    if (auto w = write(POINTS, points_csv(points)); !w) {
        // The partial file is untouched at this point and still counted, so any rows in it survive
        // the destructor.
        return w;
    }
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    std::erase(written_, partial);
    partial_rows_ = 0;
    return {};
}

quimbrel::Result<> RunFolder::write_run(const RunInfo& info, std::span<const ChannelPoint> points,
                                        std::span<const ChannelResult> results,
                                        const Tolerances& tolerances) {
    // The first failure ends the sequence and leaves the later files unwritten. Whether those
    // already written stay depends on keep(), not on this result.
    if (auto w = write_points(points); !w) {
        return w;
    }
    if (auto w = write(RESULT, result_json(info, points, results, tolerances)); !w) {
        return w;
    }
    for (const ChannelResult& result : results) {
        const std::string svg = residual_svg(result, points_of(points, result.channel), tolerances);
        if (auto w = write(residual_plot_name(result.channel), svg); !w) {
            return w;
        }
    }
    if (auto w = write(OVERVIEW, overview_svg(results, tolerances)); !w) {
        return w;
    }
    return write(REPORT, report_html(info, points, results, tolerances));
}

std::string RunFolder::report_path() const {
    return (std::filesystem::path(folder_) / REPORT).string();
}

std::string RunFolder::certificate_path() const {
    return (std::filesystem::path(folder_) / CERTIFICATE).string();
}

std::string RunFolder::partial_path() const {
    return (std::filesystem::path(folder_) / PARTIAL).string();
}

std::string RunFolder::residual_plot_name(std::size_t channel) {
    // The width is a minimum: 7 gives AI07, and 123 stays AI123.
    return fmt::format("residuals-AI{:02}.svg", channel);
}

quimbrel::Result<> RunFolder::write(std::string_view name, std::string_view text) {
    const std::filesystem::path file = std::filesystem::path(folder_) / name;
    const std::string path = file.string();
    // Must be read before open_file(), which creates the file.
    const bool there_before = something_at(file);
    auto output = open_file(path);
    if (!output) {
        return std::unexpected(output.error());
    }
    // Reached only when the open succeeded, so an entry that blocks it is never listed for
    // removal. Listing comes before the text is written, so a half-written file is taken back too.
    // The search avoids a second entry when a file of this run vanished and is written again.
    if (!there_before && std::find(written_.begin(), written_.end(), file) == written_.end()) {
        written_.push_back(file);
    }
    return support::write_all(*output, path, text);
}

}  // namespace kmvcal
