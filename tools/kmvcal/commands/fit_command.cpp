// kmvcal fit FILE: the refit of a saved points.csv with the tolerances given now, into a folder
// of its own, without a driver; the refit is stored in the records as one, linked to the run it
// refits when that run's result.json is beside the points.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "support/file_io.h"
#include "support/messages.h"
#include "tools/kmvcal/commands/certificate_identity.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/commands/conclusion.h"
#include "tools/kmvcal/commands/records_access.h"
#include "tools/kmvcal/files/identity_files.h"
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

/// The run whose points `points_file` holds, from the result.json beside it; empty when there
/// is none (a points file copied alone, or written by hand).
quimbrel::Result<std::optional<EarlierRun>> original_of(const std::string& points_file) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::absolute(points_file, ec).parent_path();
    if (ec || !std::filesystem::is_regular_file(folder / "result.json", ec)) {
        return std::optional<EarlierRun>();
    }
    auto run = read_earlier_run(folder.string());
    if (!run) {
        return std::unexpected(run.error());
    }
    return std::optional<EarlierRun>(std::move(*run));
}

/// The identities the command line gave, over those of the measurement.
void overlay(Identity& measured, Identity given) {
    const auto take = [](auto& to, auto& from) {
        if (from) {
            to = std::move(from);
        }
    };
    take(measured.device_serial, given.device_serial);
    take(measured.operator_name, given.operator_name);
    take(measured.customer, given.customer);
    take(measured.lab, given.lab);
    take(measured.reference, given.reference);
    take(measured.temperature_c, given.temperature_c);
    take(measured.humidity_percent, given.humidity_percent);
    if (!given.certificate.empty()) {
        measured.certificate = std::move(given.certificate);
    }
}

}  // namespace

quimbrel::Result<support::ExitStatus> fit_command(const FitRequest& request) {
    // The records first: a refit they could not keep ends before it writes anything.
    auto store = open_store(request.records);
    if (!store) {
        return std::unexpected(store.error());
    }
    auto points = read_points(request.points_file);
    if (!points) {
        return std::unexpected(points.error());
    }
    auto original = original_of(request.points_file);
    if (!original) {
        return std::unexpected(original.error());
    }
    RunSettings settings;
    settings.points_file = request.points_file;
    settings.records = shown(request.records.place);
    settings.allow_unsettled = request.tolerances.allow_unsettled;
    settings.out = request.out.path;
    RunInfo info = new_run("fit", std::move(settings));
    info.points_file = request.points_file;
    // A refit states the measurement it recalculates: its times, its device, and a reference's
    // due date checked against the day it was measured.
    if (*original) {
        info.started = (*original)->started;
        info.finished = (*original)->finished;
    }
    auto given = identity_of(request.certificate, info.started, store->get());
    if (!given) {
        support::say_error(given.error());
        return support::ExitStatus::usage;
    }
    if (*original) {
        auto measured = read_run_identity((*original)->folder);
        if (!measured) {
            return std::unexpected(measured.error());
        }
        info.identity = std::move(*measured);
        info.identity.certificate.clear();  // a recalculation is a certificate of its own
    }
    overlay(info.identity, std::move(*given));
    if (*original) {
        if (info.identity.certificate.empty() && (*original)->certificate) {
            info.identity.certificate = *(*original)->certificate + "-R";
        }
        info.identity.recalculated_from = std::move(**original);
    }
    if (info.identity.certificate.empty()) {
        info.identity.certificate = unnumbered_certificate(info.started);
    }
    const bool has_readings = std::ranges::any_of(
        *points, [](const ChannelPoint& p) { return p.reference_volts.has_value(); });
    if (has_readings && !info.identity.reference) {
        support::say_error(fmt::format(
            "{} holds reference readings: their uncertainty needs the reference instrument's "
            "accuracy; give it with --reference-file FILE",
            base::utf8::shown(request.points_file)));
        return support::ExitStatus::usage;
    }
    auto results = evaluate(*points, request.tolerances,
                            info.identity.reference ? &info.identity.reference->accuracy : nullptr);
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
    return conclude(*folder, std::move(info), *points, *results, request.tolerances, store->get());
}

}  // namespace kmvcal
