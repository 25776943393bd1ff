// kmvcal sweep: the calibration run on a live table. Opens the records, takes the table's claim
// and the output folder before it touches the table, attaches, gives back what a run that did
// not finish left, runs the sweep with the console as its operator (each point measured appended
// to the folder at once) and its record of the run in progress, and concludes, storing the run.
#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "support/attach.h"
#include "support/console.h"
#include "support/definition_files.h"
#include "support/line_reader.h"
#include "support/messages.h"
#include "support/output_lane.h"
#include "support/stop.h"
#include "support/table_claim.h"
#include "tools/kmvcal/commands/certificate_identity.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/commands/conclusion.h"
#include "tools/kmvcal/commands/records_access.h"
#include "tools/kmvcal/commands/run_in_progress.h"
#include "tools/kmvcal/commands/sweep_console.h"
#include "tools/kmvcal/files/run_folder.h"
#include "tools/kmvcal/live/sweep.h"
#include "tools/kmvcal/live/system_clock.h"
#include "tools/kmvcal/live/table_bench.h"
#include "ulvlibsh/table.h"

namespace kmvcal {
namespace {

/// The channels the sweep measured, in their order: its choice, where the settings left it.
std::vector<std::size_t> channels_of(std::span<const ChannelPoint> points) {
    std::vector<std::size_t> channels;
    for (const ChannelPoint& p : points) {
        if (std::find(channels.begin(), channels.end(), p.channel) == channels.end()) {
            channels.push_back(p.channel);
        }
    }
    return channels;
}

/// The operator at the console, with each point's rows appended to the run's points file as
/// soon as they are measured.
class RecordingOperator final : public SweepOperator {
  public:
    RecordingOperator(SweepConsole& console, RunFolder& folder)
        : console_(console), folder_(folder) {}

    void progress(const Progress& progress) override { console_.progress(progress); }
    void say(std::string_view line) override { console_.say(line); }
    std::optional<TypedVolts> ask_volts(std::string_view question) override {
        return console_.ask_volts(question);
    }
    void failed(const SweepFailure& failure) override { console_.failed(failure); }
    void point_measured(std::span<const ChannelPoint> rows) override {
        console_.point_measured(rows);
        if (auto appended = folder_.append_points(rows); !appended && !told_) {
            told_ = true;
            console_.say(fmt::format("{}; points.csv is written whole at the end of the run",
                                     appended.error().text()));
        }
    }

  private:
    SweepConsole& console_;
    RunFolder& folder_;
    bool told_ = false;  // a failed append was said
};

/// The sweep on the attached `table`, with the operator at the console `terminal`; each point
/// measured goes to `folder` at once.
std::expected<SweepData, SweepFailure> sweep_on(ulvlibsh::LibShTable& table,
                                                const SweepSettings& settings,
                                                const ReferenceInstrument* reference,
                                                const support::ConsoleOutput& terminal,
                                                RunFolder& folder, RunRecord& record) {
    std::optional<support::TypedLines> lines;
    if (settings.reference) {
        lines.emplace(support::LineRules{.max_bytes = MAX_ANSWER + 1, .utf8_only = false},
                      [] { return support::stop_requested(); });
    }
    // Standard output goes through the lane until the sweep has ended and the outputs are given
    // back; the lane's end waits for the reader (STOP_GRACE at most after a stop), and the
    // results after it are written as they come.
    support::OutputLane lane;
    SweepConsole console(
        {.print = [&lane](std::string_view text) { lane.line(std::string(text)); },
         .frame = [&lane](std::string_view text) { lane.frame(std::string(text)); },
         .say = say_fitted,
         .next_line = [&lines] { return lines->next(); },
         .redraw = terminal.takes_escapes(),
         .check_volts = [reference](double volts) -> std::optional<std::string> {
             if (reference == nullptr) {
                 return std::nullopt;
             }
             auto at = accuracy_at(reference->accuracy, volts);
             return at ? std::nullopt : std::optional<std::string>(at.error().text());
         }});
    TableBench bench(table);
    SystemClock clock;
    RecordingOperator recording(console, folder);
    auto data = run_sweep(bench, clock, settings, recording, &record);
    console.end_line();
    return data;
}

/// A run that ended without results: where the points it measured are, when it has any.
void tell_kept_points(const RunFolder& folder) {
    if (folder.partial_rows() > 0) {
        const std::size_t rows = folder.partial_rows();
        support::say(fmt::format(
            "the {} row{} measured {} kept in {}; the run is not in the "
            "records (kmvcal fit refits them)",
            rows, rows == 1 ? "" : "s", rows == 1 ? "is" : "are", folder.partial_path()));
    }
}

}  // namespace

quimbrel::Result<support::ExitStatus> sweep_command(const SweepRequest& request) {
    RunSettings settings;
    settings.sweep = request.sweep;
    settings.records = shown(request.records.place);
    settings.allow_unsettled = request.tolerances.allow_unsettled;
    settings.out = request.out.path;
    RunInfo info = new_run("sweep", std::move(settings));
    info.region = request.table.region;
    info.root = request.table.root;
    // A folder without its definition files ends the run before anything is opened or written.
    if (auto readable = support::check_definition_files(request.table.root); !readable) {
        return std::unexpected(readable.error());
    }
    // The records come first: a run they could not keep ends before the table is touched.
    auto store = open_store(request.records);
    if (!store) {
        return std::unexpected(store.error());
    }
    // What the certificate names next: a reference past its due date, a lab file that does not
    // read or an as-found run of another device ends the run before anything else.
    auto identity = identity_of(request.certificate, info.started, store->get());
    if (!identity) {
        support::say_error(identity.error());
        return support::ExitStatus::usage;
    }
    info.identity = std::move(*identity);
    // One calibration at a time per table: a second is refused before it writes anything.
    const support::ClaimFiles claim_files =
        support::claim_files(request.table.root, request.table.region);
    auto claim = support::TableClaim::take(claim_files.lock);
    if (!claim) {
        return std::unexpected(refused_claim(claim.error(), "the sweep did not start"));
    }
    auto folder = RunFolder::prepare(request.out.path, request.out.force);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    if (auto claimed = folder->claim(); !claimed) {
        return std::unexpected(claimed.error());
    }
    std::optional<ulvlibsh::LibShTable> table = support::attach_table(
        ulvlibsh::LibShSettings::in(request.table.root, request.table.region));
    if (!table) {
        return support::stopped_while("waiting for the table");
    }
    // The device as the table names it, and the certificate's number from its sequence.
    add_table_identity(info.identity, *table);
    if (auto numbered = number_certificate(info.identity, **store, info.started); !numbered) {
        return std::unexpected(numbered.error());
    }
    // A run that did not finish left its saved values: they are the old values, not what the
    // table holds now.
    if (auto unfinished =
            give_back_unfinished(*table, request.table, claim_files.record, say_fitted);
        !unfinished) {
        return std::unexpected(unfinished.error());
    }
    FileRunRecord record(*table, request.table, claim_files.record, support::say);
    // The console stays prepared until the results are printed.
    const support::ConsoleOutput terminal;
    const ReferenceInstrument* reference =
        info.identity.reference ? &*info.identity.reference : nullptr;
    auto data = sweep_on(*table, request.sweep, reference, terminal, *folder, record);
    if (!data) {
        tell_kept_points(*folder);
        return data.error().status;
    }
    info.driver_rate_hz = data->driver_rate_hz;
    info.sample_rate_hz = data->sample_rate_hz;
    info.settings.sweep->channels = channels_of(data->points);
    return conclude(*folder, std::move(info), data->points, request.tolerances, store->get());
}

}  // namespace kmvcal
