// kmvcal records init|import|export: makes or migrates the records' schema, moves in the
// history files and run folders of before, and writes the whole records out as JSON or CSV.
#include <fmt/format.h>

#include "base/os_error.h"
#include "base/output_file.h"
#include "support/messages.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/commands/conclusion.h"
#include "tools/kmvcal/commands/records_access.h"
#include "tools/kmvcal/records/history_report.h"
#include "tools/kmvcal/records/import.h"

namespace kmvcal {
namespace {

// Opens with OpenMode::init instead of through open_store, so it has to say the warnings itself.
quimbrel::Result<support::ExitStatus> init(const RecordsRequest& request) {
    say_warnings(request.records);
    auto store = open_records(request.records.place, OpenMode::init);
    if (!store) {
        return std::unexpected(store.error());
    }
    print(fmt::format("the records at {} are at schema version {}\n", (*store)->where(),
                      SCHEMA_VERSION));
    return support::ExitStatus::success;
}

// Takes the paths in the order given, through one open store, and stops at the first that fails;
// the paths after it are not tried.
quimbrel::Result<support::ExitStatus> import(const RecordsRequest& request) {
    auto store = open_store(request.records);
    if (!store) {
        return std::unexpected(store.error());
    }
    ImportCount total;
    for (const std::string& path : request.paths) {
        auto count = import_records(**store, path, support::say);
        if (!count) {
            // The total holds only the paths that finished. If the first adds 3 runs and the
            // second fails, this prints 3, and the error that follows is the second path's.
            print(fmt::format("{} runs added before the error\n", total.added));
            return std::unexpected(count.error());
        }
        total.added += count->added;
        total.already += count->already;
        total.skipped += count->skipped;
    }
    print(fmt::format("{} run{} added, {} already in the records, {} skipped\n", total.added,
                      total.added == 1 ? "" : "s", total.already, total.skipped));
    return support::ExitStatus::success;
}

/// Writes `text` to `path` (0644), or to standard output without one.
quimbrel::Result<> write_out(const std::optional<std::string>& path, std::string_view text) {
    if (!path) {
        print(text);
        return {};
    }
    auto file = base::OutputFile::open(*path, base::OutputFile::Mode::replace);
    if (!file) {
        return std::unexpected(quimbrel::Error(
            fmt::format("cannot write the export {}: {}", *path, file.error().text(*path))));
    }
    // A write that was not whole counts as a failure, so a cut-off export is not reported as a
    // success.
    if (const base::WriteResult written = file->write(text); !written.whole()) {
        return std::unexpected(quimbrel::Error(fmt::format("cannot write the export {}: {}", *path,
                                                           base::os_error_text(written.error))));
    }
    return {};
}

// Gathers everything and builds the whole text before write_out opens the output, so a query that
// fails leaves an existing export file as it was.
quimbrel::Result<support::ExitStatus> export_records(const RecordsRequest& request) {
    auto store = open_store_to_read(request.records);
    if (!store) {
        return std::unexpected(store.error());
    }
    std::vector<StoredRun> runs;
    std::vector<DeviceRecord> devices;
    std::vector<RegisteredReference> references;
    // Without a records file the three lists stay empty, and an export of nothing is still written
    // with success.
    if (*store) {
        // Points and documents are asked for by name here because an export carries the whole
        // records; the history command leaves both at their defaults.
        auto found = (*store)->runs(RunQuery{.with_points = true, .with_document = true});
        if (!found) {
            return std::unexpected(found.error());
        }
        runs = std::move(*found);
        auto known = (*store)->devices();
        if (!known) {
            return std::unexpected(known.error());
        }
        devices = std::move(*known);
        // A history file keeps no register: its export has none.
        if (request.records.place.engine != RecordsPlace::Engine::history_file) {
            auto registered = (*store)->references();
            if (!registered) {
                return std::unexpected(registered.error());
            }
            references = std::move(*registered);
        }
    }
    // The CSV is made from the runs alone. The devices and references are read for it all the
    // same, so an error in either query also ends a CSV export.
    const std::string text = request.action == RecordsRequest::Action::export_csv
                                 ? export_csv(runs)
                                 : export_json(runs, devices, references);
    if (auto written = write_out(request.out, text); !written) {
        return std::unexpected(written.error());
    }
    return support::ExitStatus::success;
}

}  // namespace

// The two exports leave the switch for one shared function, which looks at the action again to
// choose the format. There is no default case: an action added to the enum without a case of its
// own would also end up in export_records.
quimbrel::Result<support::ExitStatus> records_command(const RecordsRequest& request) {
    switch (request.action) {
        case RecordsRequest::Action::init:
            return init(request);
        case RecordsRequest::Action::import:
            return import(request);
        case RecordsRequest::Action::export_json:
        case RecordsRequest::Action::export_csv:
            break;
    }
    return export_records(request);
}

}  // namespace kmvcal
