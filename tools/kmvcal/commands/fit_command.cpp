// kmvcal fit FILE: the refit of a saved points.csv with the tolerances given now, into a folder
// of its own, without a driver; nothing goes to the history.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/file_io.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/commands/conclusion.h"
#include "tools/kmvcal/files/run_folder.h"

namespace kmvcal {

quimbrel::Result<support::ExitStatus> fit_command(const FitRequest& request) {
    auto text = support::read_input(request.points_file);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto points = parse_points_csv(*text);
    if (!points) {
        return std::unexpected(
            quimbrel::Error(fmt::format("{}: {}", request.points_file, points.error().text())));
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
