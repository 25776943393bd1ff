// What the commands share at the ends of a run: its facts at the start, and at the end the
// results evaluated, written, printed and recorded in the history; standard output written at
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

namespace kmvcal {

/// Writes to standard output at once; a failed write is said once on standard error (the run's
/// files hold the results).
void print(std::string_view text);

/// A run of `source` ("sweep" or "fit") starting now, with `settings`, by this kmvcal.
RunInfo new_run(std::string source, RunSettings settings);

/// The end of a run with `points`: evaluates them against `tolerances`, keeps `folder` once
/// there are results, writes every file of the run into it, prints the table of results and
/// where the report is, and appends the run to `history` when given. Success when every channel
/// passes, calibration_failed otherwise.
quimbrel::Result<support::ExitStatus> conclude(RunFolder& folder, RunInfo info,
                                               std::span<const ChannelPoint> points,
                                               const Tolerances& tolerances,
                                               const std::optional<std::string>& history);

}  // namespace kmvcal
