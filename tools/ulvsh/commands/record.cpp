// ulvsh record: samples the matching values to CSV on a fixed schedule, for a duration or until a
// stop, and says how many rows came late.
//
// Into standard output the rows go through an output lane: the schedule never waits on the
// reader, and the rows a lagging reader has not taken yet wait in the lane's bounded queue. No
// row is ever skipped: when the queue is full, the recording ends with status 1 and "output
// stalled: N rows not written"; a stop while rows still wait gives them STOP_GRACE to go, then
// ends with the stop's status and the same words. On a terminal the values' control characters
// are shown by their code, as list, get and watch show them; the header's names always are.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "support/console.h"
#include "support/exit_status.h"
#include "support/fine_sleep.h"
#include "support/messages.h"
#include "support/output_lane.h"
#include "support/schedule.h"
#include "support/stop.h"
#include "tools/ulvsh/commands/attach.h"
#include "tools/ulvsh/commands/commands.h"
#include "tools/ulvsh/commands/output.h"
#include "tools/ulvsh/format.h"
#include "tools/ulvsh/inspect.h"

namespace ulvsh {
namespace {

// Where the rows go: the file of --out, written at once, or standard output through a lane.
class RowSink {
  public:
    RowSink() = default;
    RowSink(const RowSink&) = delete;
    RowSink& operator=(const RowSink&) = delete;

    // Opens the file at `path`, or the lane onto standard output when it is empty.
    Result<> open(const std::string& path) {
        if (path.empty()) {
            lane_.emplace();
            return {};
        }
        auto file = Output::open(path);
        if (!file) {
            return std::unexpected(file.error());
        }
        file_.emplace(std::move(*file));
        return {};
    }

    // Writes or queues `text`: false when the lane's queue is full; an error when a write failed.
    Result<bool> put(std::string text) {
        if (file_) {
            if (auto written = file_->write(text); !written) {
                return std::unexpected(written.error());
            }
            return true;
        }
        if (auto failed = lane_failure(); !failed) {
            return std::unexpected(failed.error());
        }
        return lane_->row(std::move(text));
    }

    // Waits for the rows still queued (see OutputLane::finish); how many stay unwritten.
    Result<std::uint64_t> finish() {
        if (!lane_) {
            return 0;
        }
        (void)lane_->finish();
        if (auto failed = lane_failure(); !failed) {
            return std::unexpected(failed.error());
        }
        return unwritten();
    }

    // Gives up on the rows still queued: the run ends without waiting for the reader.
    void abandon() {
        if (lane_) {
            lane_->abandon();
        }
    }

    // Rows of data not written: the header, when it waits too, is no row of data.
    std::uint64_t unwritten() const {
        if (!lane_) {
            return 0;
        }
        const support::LaneCounts counts = lane_->counts();
        return counts.rows_unwritten() -
               (counts.rows_written == 0 && counts.rows_taken > 0 ? 1 : 0);
    }

  private:
    Result<> lane_failure() const {
        if (const int error = lane_->counts().error; error != 0) {
            return std::unexpected(support::stdout_write_error(error));
        }
        return {};
    }

    std::optional<Output> file_;
    std::optional<support::OutputLane> lane_;
};

}  // namespace

Result<support::ExitStatus> run_record(const Settings& settings) {
    auto selection = attach_and_select(settings);
    if (!selection) {
        return selection.error();
    }
    ulvlibsh::LibShTable& table = selection->table;
    const Items& items = selection->items;
    RowSink sink;
    if (auto opened = sink.open(settings.out); !opened) {
        return std::unexpected(opened.error());
    }
    const bool on_terminal = settings.out.empty() && support::stdout_is_terminal();
    if (auto put = sink.put(csv_header(items)); !put) {
        return std::unexpected(put.error());
    }
    std::optional<std::uint64_t> count;
    if (settings.duration) {
        count = static_cast<std::uint64_t>(std::llround(settings.rate * *settings.duration));
    }
    const support::FineSleep fine_sleep;
    const support::Schedule schedule(std::chrono::steady_clock::now(), settings.rate, count);
    std::uint64_t rows = 0;
    std::uint64_t late = 0;
    for (std::uint64_t k = 0; !schedule.done(k); ++k) {
        // A stop is how a recording without a duration ends.
        if (support::sleep_until_stop(schedule.due(k))) {
            break;
        }
        const auto at = std::chrono::steady_clock::now();
        late += schedule.late(k, at) ? 1u : 0u;
        auto put =
            sink.put(csv_row(std::chrono::system_clock::now(), items, settings.raw, on_terminal));
        if (!put) {
            return std::unexpected(put.error());
        }
        if (!*put) {
            // The row that found no room is not written either.
            support::say_error(fmt::format("output stalled: {} not written",
                                           counted(sink.unwritten() + 1, "row")));
            sink.abandon();
            return support::ExitStatus::error;
        }
        ++rows;
        table.check_if_due(at);
    }
    const auto unwritten = sink.finish();
    if (!unwritten) {
        return std::unexpected(unwritten.error());
    }
    if (*unwritten > 0) {
        // Only a stop ends the wait for a reader with rows still queued.
        support::say_error(
            fmt::format("output stalled: {} not written", counted(*unwritten, "row")));
        return support::stopped_status(support::stop_kind());
    }
    support::say(fmt::format(
        "recorded {} of {} at {} Hz; {} late ({:.2f} %)", counted(rows, "row"),
        counted(items.size(), "variable"), settings.rate, late,
        rows > 0 ? 100.0 * static_cast<double>(late) / static_cast<double>(rows) : 0.0));
    return support::ExitStatus::success;
}

}  // namespace ulvsh
