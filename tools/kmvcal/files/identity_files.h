// The files a run's identities come from: the reference instrument's file, the lab's file, an
// earlier run's result.json; the certificate number and the local date a due date is checked on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/kmvcal/files/identity.h"
#include "tools/kmvcal/files/run_files.h"

namespace kmvcal {

/// The largest reference, lab or result file read (a result.json of MAX_POINT_ROWS rows is
/// well below it).
inline constexpr std::uintmax_t MAX_IDENTITY_FILE_BYTES = 64u << 20;

/// Parses a reference file: a JSON object with "make", "model", "serial", "certificate",
/// "calibrated_on" and "due_on" (YYYY-MM-DD, a real date, due not before calibrated), and
/// "accuracy": {"form": "datasheet" or "certificate", "k" (certificate, above 0),
/// "ranges": [{"range_volts", "percent_of_reading"?, "percent_of_range"?, "volts"?,
/// "resolution_volts"?}, ...]} (check_accuracy's checks: at least one range, range_volts and
/// resolution_volts above 0, every other term finite and not negative, a term not given 0; a
/// "k" other than null is refused in a data sheet). `file` is kept as the instrument's file.
/// The error names the member and what is wrong with it; texts it shows are escaped.
quimbrel::Result<ReferenceInstrument> parse_reference_file(std::string_view text, std::string file);

/// Reads and parses the reference file at `path` (its absolute path kept); the error names it.
quimbrel::Result<ReferenceInstrument> read_reference_file(const std::string& path);

/// Parses a lab file: {"name", "address"?, "accreditation"?}; `name` not empty.
quimbrel::Result<Lab> parse_lab_file(std::string_view text);
/// Reads and parses the lab file at `path`; the error names it.
quimbrel::Result<Lab> read_lab_file(const std::string& path);

/// The local date (YYYY-MM-DD, the operating system's time zone) of a UTC time stamp as
/// RunInfo keeps them ("2026-12-23T21:55:04.123Z"); the error names a stamp that is not one.
quimbrel::Result<std::string> local_date_of(std::string_view utc_stamp);

/// The local date of `at`.
std::string local_date_of(std::chrono::system_clock::time_point at);

/// The day of a date "YYYY-MM-DD" (ten characters); empty when the text is no day of the
/// calendar.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);

/// Refuses a reference whose due date (inclusive) lies before `local_date` (the measurement's
/// local date): "the reference instrument MAKE MODEL serial S was due for calibration on
/// DUE_ON; this measurement is of LOCAL_DATE (FILE)".
quimbrel::Result<> check_due(const ReferenceInstrument& reference, std::string_view local_date);

/// An earlier run from its folder's result.json (as result_json writes it, also of a kmvcal
/// before certificates: no identity, no verdicts, then taken from "pass"). A channel's errors
/// and their U are its loopback judgement's decisions; a channel without judgements gives its
/// gain_error_ppm, offset and nonlinearity without U. The error names the file and what it
/// lacks.
quimbrel::Result<EarlierRun> read_earlier_run(const std::string& folder);

/// The identities of the run in `folder`, from its result.json's "identity" (the device, the
/// operator, the customer, the lab, the reference instrument with its accuracy, the
/// environment, the certificate): what a refit of its points certifies again. A result.json
/// of a kmvcal before certificates gives an empty Identity. The error names the file.
quimbrel::Result<Identity> read_run_identity(const std::string& folder);

/// The number of a certificate made from the device's model and serial and its sequence:
/// "MODEL-SERIAL-NNNN" (model "KMV" when the table has none), each text reduced to letters,
/// digits, '.', '_' and '-' (any other character becomes '_').
std::string certificate_number(const std::optional<std::string>& model, std::string_view serial,
                               std::uint32_t sequence);

/// The number of a certificate of a device without a serial: "UNNUMBERED-YYYYMMDD-HHMMSS" of
/// the run's UTC start.
std::string unnumbered_certificate(std::string_view started_utc);

/// The next sequence number of device `serial` in `history`: one above the largest any run of
/// that serial carries, 1 for a device not in it.
std::uint32_t next_sequence(const History& history, std::string_view serial);

}  // namespace kmvcal
