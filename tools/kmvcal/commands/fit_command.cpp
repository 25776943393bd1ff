// kmvcal fit FILE: the refit of a saved points.csv with the tolerances given now, into a folder
// of its own, without a driver; nothing goes to the history.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "support/file_io.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/commands/conclusion.h"
#include "tools/kmvcal/files/run_files.h"
#include "tools/kmvcal/files/run_folder.h"

namespace kmvcal {

namespace {

/// The points of the points.csv at `path`, read within MAX_POINTS_FILE_BYTES and MAX_POINT_ROWS:
/// a file past either bound is refused before it is read, or at its first row too many.
quimbrel::Result<std::vector<ChannelPoint>> read_points(const std::string& path) {
    std::error_code ec;
    if (const std::uintmax_t size = std::filesystem::file_size(path, ec);
        !ec && size > MAX_POINTS_FILE_BYTES) {
        return std::unexpected(quimbrel::Error(fmt::format(
            "cannot read {}: {} bytes, more than the {} MiB of a points.csv of {} "
            "rows, the most kmvcal fit reads",
            base::utf8::shown(path), size, MAX_POINTS_FILE_BYTES >> 20, MAX_POINT_ROWS)));
    }
    auto text = support::read_input(path, MAX_POINTS_FILE_BYTES);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto points = parse_points_csv(*text);
    if (!points) {
        return std::unexpected(
            quimbrel::Error(fmt::format("{}: {}", base::utf8::shown(path), points.error().text())));
    }
    return points;
}

}  // namespace

quimbrel::Result<support::ExitStatus> fit_command(const FitRequest& request) {
    auto points = read_points(request.points_file);
    if (!points) {
        return std::unexpected(points.error());
    }
    auto results = evaluate(*points, request.tolerances);
    if (!results) {
        return std::unexpected(results.error());
    }
    // A file of which not one channel takes a line has nothing to report: a folder of failures
    // would only hide the reasons.
    if (!std::ranges::any_of(*results, [](const ChannelResult& r) { return fitted(r); })) {
        std::vector<std::string> causes;
        for (const ChannelResult& r : *results) {
            causes.push_back(r.failure.value_or(""));
        }
        return std::unexpected(quimbrel::Error(
            fmt::format("{}: no channel can be fitted", request.points_file), std::move(causes)));
    }
    auto folder = RunFolder::prepare(request.out.path, request.out.force);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    RunSettings settings;
    settings.points_file = request.points_file;
    settings.allow_unsettled = request.tolerances.allow_unsettled;
    settings.out = request.out.path;
    RunInfo info = new_run("fit", std::move(settings));
    info.points_file = request.points_file;
    return conclude(*folder, std::move(info), *points, *results, request.tolerances, nullptr);
}

}  // namespace kmvcal
