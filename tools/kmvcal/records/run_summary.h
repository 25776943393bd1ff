// A run as the records keep it, made from the files a run writes: its result.json, or its line
// in a history file of kmvcal before the records; and that line again, for the history file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/kmvcal/records/records.h"

namespace kmvcal {

/// The run a result.json describes (as result_json writes it, also of a kmvcal before
/// certificates or run ids), kept in `folder`: its id, times, source, verdicts, identities and
/// each channel's loopback line with its U; the document itself in `document`. No points (the
/// caller adds them). A refit names its original's run id in `refit_of` when its
/// "recalculated_from" carries one. The error says what does not read.
quimbrel::Result<StoredRun> run_of_result(std::string_view result_json, std::string folder);

/// The run a line of a history file describes, as history_run_line writes it or any kmvcal
/// before it wrote one (without run id, device, verdicts or U). The error says why the line is
/// not a run.
quimbrel::Result<StoredRun> run_of_history_line(std::string_view line);

/// The line of a history file for `run` (compact JSON and a newline): "run_id", "started",
/// "finished", "source", "folder", "pass", "device" {model, firmware, serial}, "certificate",
/// "sequence", "operator", "reference" {serial, certificate, due_on}, "decision_rule",
/// "verdict", "as_found", "recalculated_from", "refit_of", "channels" [channel, gain, gain_se,
/// offset, offset_se, gain_error_ppm, nonlinearity, noise, scatter?, hysteresis?, pass, verdict,
/// gain_error_U_ppm?, offset_U?, nonlinearity_U?]; run_of_history_line reads it back whole
/// (but points and document).
std::string history_run_line(const StoredRun& run);

}  // namespace kmvcal
