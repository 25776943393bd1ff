// What kmvcal history and kmvcal records export print of stored runs: the table of runs and
// each channel's drift, the runs as JSON, and the export as JSON or CSV.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kmvcal/records/records.h"

namespace kmvcal {

/// `kmvcal history`: one line per run and channel (start, source, device serial, certificate,
/// channel, gain error ppm with its U, offset counts with its U, nonlinearity, noise, verdict,
/// folder), then per channel and device the drift of the sweeps (refits left out) between the
/// first and the last run, and from the last but one to the last (gain error ppm, offset
/// counts). Aligned columns; `empty_note` when there are no runs. Every text from the records is
/// shown escaped (base::utf8::shown).
std::string history_text(std::span<const StoredRun> runs, std::string_view empty_note);

/// `kmvcal history --json`: {"runs": [...]} with every member of each run (not its points or
/// document), indented, ending in a newline.
std::string history_json(std::span<const StoredRun> runs);

/// `kmvcal records export --json`: {"schema_version", "runs": [each run with its channels, its
/// points and its document parsed], "devices", "references"}, indented, ending in a newline.
std::string export_json(std::span<const StoredRun> runs, std::span<const DeviceRecord> devices,
                        std::span<const RegisteredReference> references);

/// `kmvcal records export --csv`: a header, then one row per run and channel (a run without
/// channels one row with the channel's columns empty), RFC 4180 quoting.
std::string export_csv(std::span<const StoredRun> runs);

/// `kmvcal reference list`: serial, make, model, certificate, calibrated on, due on, and its
/// state on `today` (a local date): "overdue since …", "due in N days" within 31 days, else
/// "in date". A note when the register is empty.
std::string references_text(std::span<const RegisteredReference> references,
                            std::string_view today);

/// `kmvcal device list`: serial, model, interval, last calibration, next due (last + interval,
/// local date) and "overdue" past it on `today`, or "never calibrated".
std::string devices_text(std::span<const DeviceRecord> devices, std::string_view today);

}  // namespace kmvcal
