// What the commands share at the ends of a run: its facts at the start, and at the end the
// results evaluated, written, printed and stored in the records; standard output written at
// once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "support/exit_status.h"
#include "tools/kmvcal/files/run_files.h"
#include "tools/kmvcal/files/run_folder.h"
#include "tools/kmvcal/model/calibration.h"
#include "tools/kmvcal/records/records.h"

namespace kmvcal {

/// How a run ends for the worst verdict of its channels: success for PASS, calibration_failed
/// for FAIL, calibration_conditional for a conditional verdict without a FAIL.
support::ExitStatus verdict_status(Verdict verdict) noexcept;

/// Writes to standard output at once; a failed write is said once on standard error (the run's
/// files hold the results).
void print(std::string_view text);

/// A run of `source` ("sweep" or "fit") starting now, with `settings`, by this kmvcal.
RunInfo new_run(std::string source, RunSettings settings);

/// The end of a run with `points`: evaluates them against `tolerances` and concludes with
/// the results (below). A channel that cannot be fitted fails alone, with its reason.
quimbrel::Result<support::ExitStatus> conclude(RunFolder& folder, RunInfo info,
                                               std::span<const ChannelPoint> points,
                                               const Tolerances& tolerances, RecordsStore* store);

/// The end of a run with `points` and their `results`: keeps `folder`, writes every file of
/// the run into it, prints the table of results and where the report is, and stores the run in
/// `store` when given, as its folder holds it. Its status by the worst verdict
/// (verdict_status). When the store takes no run (the server went away, say), the run's files
/// stay whole: that is said, with the command that adds the folder later (kmvcal records
/// import DIR), and the run ends with ExitStatus::error.
quimbrel::Result<support::ExitStatus> conclude(RunFolder& folder, RunInfo info,
                                               std::span<const ChannelPoint> points,
                                               std::span<const ChannelResult> results,
                                               const Tolerances& tolerances, RecordsStore* store);

}  // namespace kmvcal
