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
constexpr std::string_view RESULT = "result.json";
constexpr std::string_view OVERVIEW = "overview.svg";
constexpr std::string_view REPORT = "report.html";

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

}  // namespace

quimbrel::Result<RunFolder> RunFolder::prepare(const std::string& folder, bool force) {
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
        return RunFolder(folder, false);
    }
    if (!std::filesystem::create_directories(folder, ec) || ec) {
        return std::unexpected(
            Error(fmt::format("cannot make the folder {}: {}", folder, ec.message())));
    }
    return RunFolder(folder, true);
}

RunFolder::RunFolder(RunFolder&& other) noexcept
    : folder_(std::move(other.folder_)),
      made_(std::exchange(other.made_, false)),
      kept_(other.kept_),
      written_(std::exchange(other.written_, {})) {}

RunFolder::~RunFolder() {
    if (kept_) {
        return;
    }
    std::error_code ec;
    for (const std::filesystem::path& file : written_) {
        std::filesystem::remove(file, ec);
    }
    if (made_) {
        std::filesystem::remove(folder_, ec);  // only when empty
    }
}

quimbrel::Result<> RunFolder::claim() {
    return write(POINTS, points_csv_header());
}

quimbrel::Result<> RunFolder::write_run(const RunInfo& info, std::span<const ChannelPoint> points,
                                        std::span<const ChannelResult> results,
                                        const Tolerances& tolerances) {
    if (auto w = write(POINTS, points_csv(points)); !w) {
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

std::string RunFolder::residual_plot_name(std::size_t channel) {
    return fmt::format("residuals-AI{:02}.svg", channel);
}

quimbrel::Result<> RunFolder::write(std::string_view name, std::string_view text) {
    const std::filesystem::path file = std::filesystem::path(folder_) / name;
    const std::string path = file.string();
    auto output = support::open_output(path, base::OutputFile::Mode::replace);
    if (!output) {
        return std::unexpected(output.error());
    }
    if (std::find(written_.begin(), written_.end(), file) == written_.end()) {
        written_.push_back(file);
    }
    return support::write_all(*output, path, text);
}

}  // namespace kmvcal
