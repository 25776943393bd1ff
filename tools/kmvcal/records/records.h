// The records of a lab's calibrations: every run (a sweep or a refit) with its channels' results
// and its points, the devices calibrated with their calibration interval and certificate
// sequence, and the register of reference instruments. One interface, three engines: a SQLite
// file (one bench, the default ROOT/log/kmvcal.sqlite), a PostgreSQL database (a lab of many
// benches) and the history file of kmvcal before the records (one JSON line per run: the
// Windows build's only engine, and --history's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/kmvcal/files/identity.h"
#include "tools/kmvcal/model/calibration.h"

namespace kmvcal {

/// The schema version this kmvcal reads and writes. Version 1 held the runs, their channels and
/// points and the devices; version 2 added the certificate data of a run (its document, the
/// reference's certificate, the as-found run, the refit's original) and the reference register.
inline constexpr int SCHEMA_VERSION = 2;

/// Where the records are kept.
struct RecordsPlace {
    enum class Engine { sqlite, postgresql, history_file };
    Engine engine = Engine::sqlite;
    /// A file's path (sqlite, history_file), or a libpq connection string (postgresql).
    std::string target{};
};

/// The place a text names: "postgresql://…" or "postgres://…" a PostgreSQL database (the whole
/// text is the connection string, as libpq reads it); "sqlite:PATH" or any other text the SQLite
/// file PATH. Fails for an empty text.
quimbrel::Result<RecordsPlace> records_place(std::string_view text);

/// A connection string as it may be shown in a message, a log, a file or a report: the password
/// of the user info ("postgresql://user:SECRET@host") and of a "password=" parameter replaced
/// by "***". Any other text is returned as it is.
std::string redacted(std::string_view connection);

/// True when the connection string holds a password (user info or a "password=" parameter).
bool holds_password(std::string_view connection);

/// The place as it may be shown: the file's path, or the connection string redacted.
std::string shown(const RecordsPlace& place);

/// The records a bench keeps when none are named: the SQLite file ROOT/log/kmvcal.sqlite; in
/// the Windows build, which has no records database, the history file
/// ROOT/log/kmvcal-history.jsonl.
RecordsPlace default_records_place(const std::string& root);

/// Whether this build has the records databases (SQLite, PostgreSQL): not the Windows build.
bool has_records_databases() noexcept;

/// One channel of a stored run: its loopback line's numbers, each empty when the run did not
/// have it (a channel that could not be fitted has none, an older run has no U).
struct StoredChannel {
    std::size_t channel = 0;
    bool pass = false;
    std::string verdict{};  // verdict_key: "pass", "conditional_pass", "conditional_fail", "fail"
    std::optional<double> gain{};
    std::optional<double> gain_se{};
    std::optional<double> offset{};  // counts
    std::optional<double> offset_se{};
    std::optional<double> gain_error_ppm{};
    std::optional<double> nonlinearity{};      // counts
    std::optional<double> noise{};             // counts
    std::optional<double> scatter{};           // the Birge ratio, when the fit scaled by it
    std::optional<double> gain_error_u_ppm{};  // U of the gain error
    std::optional<double> offset_u{};          // U of the offset, counts
    std::optional<double> nonlinearity_u{};    // U of the nonlinearity, counts
    std::optional<double> hysteresis_counts{};
    std::optional<double> hysteresis_u{};
    std::optional<double> hysteresis_set_point{};
};

/// One run as the records keep it: what the history line of a run says, with the run's id, its
/// points and its result.json when they are known.
struct StoredRun {
    /// The run's id (result.json's "run_id"); empty for a run of a kmvcal before it, which its
    /// folder and start time find instead.
    std::string run_id{};
    std::string started{};   // UTC, "2026-12-23T21:55:04.123Z"
    std::string finished{};  // UTC, same form
    std::string source{};    // "sweep", or "fit": a refit of saved points
    std::string folder{};    // the run's folder, an absolute path
    bool pass = false;
    std::string verdict{};  // the worst channel's verdict_key; "fail" without channels
    std::optional<std::string> decision_rule{};  // "guarded" or "simple"; empty: an older run
    std::optional<std::string> device_model{};
    std::optional<std::uint16_t> firmware{};
    std::optional<std::string> device_serial{};
    std::optional<std::string> certificate{};
    std::optional<std::uint32_t> sequence{};  // the certificate's in the device's sequence
    std::optional<std::string> operator_name{};
    std::optional<std::string> reference_serial{};
    std::optional<std::string> reference_certificate{};
    std::optional<std::string> reference_due_on{};      // a local date, YYYY-MM-DD
    std::optional<std::string> as_found_certificate{};  // an as-left run's as-found certificate
    std::optional<std::string> recalculated_from{};     // a refit's original folder
    std::optional<std::string> refit_of{};              // a refit's original run id, when known
    std::optional<std::string> program_version{};       // the kmvcal that made it
    std::optional<std::string> bench{};                 // the host it ran on
    std::vector<StoredChannel> channels{};              // in the run's order
    /// Its points in points.csv's order; empty when not known (a run imported from a history
    /// line whose folder is gone) or not asked for.
    std::vector<ChannelPoint> points{};
    /// result.json as the run wrote it; empty when not known or not asked for.
    std::optional<std::string> document{};
};

/// Which runs a query asks for: each filter when given.
struct RunQuery {
    std::optional<std::string> device_serial{};
    /// Runs that have the channel, with their channels narrowed to it.
    std::optional<std::size_t> channel{};
    /// Runs started at or after this UTC time stamp (the form of StoredRun::started, or a prefix
    /// of it: "2026-12-01T00:00:00Z").
    std::optional<std::string> since{};
    bool with_points = false;
    bool with_document = false;
};

/// A device the records know: from its runs, or given an interval.
struct DeviceRecord {
    std::string serial{};
    std::optional<std::string> model{};
    int interval_months = 12;  // its calibration interval
    /// The finish of its last sweep (refits are not calibrations), UTC; empty: none yet.
    std::optional<std::string> last_calibrated{};
    std::uint32_t last_sequence = 0;  // the last certificate sequence given out; 0: none
};

/// The interval a device has until one is set.
inline constexpr int DEFAULT_INTERVAL_MONTHS = 12;

/// A reference instrument of the register, as its reference file gave it.
struct RegisteredReference {
    ReferenceInstrument instrument{};  // instrument.file: the file it was added from
    std::string added{};               // UTC time stamp of its addition
};

/// The records, open. Every write is one transaction: a run is stored whole or not at all, and
/// several processes (on one machine for SQLite, on several for PostgreSQL) may write at once.
/// Error texts name the place as shown() has it and never hold a password.
class RecordsStore {
  public:
    virtual ~RecordsStore() = default;
    RecordsStore() = default;
    RecordsStore(const RecordsStore&) = delete;
    RecordsStore& operator=(const RecordsStore&) = delete;

    /// "SQLite", "PostgreSQL" or "history file".
    virtual std::string_view engine() const noexcept = 0;
    /// Where the records are, as shown() has it.
    virtual std::string where() const = 0;

    /// Stores `run` (its channels, its points, its document) and its device (model, the
    /// sequence raised to the run's when it is higher). False when the run is already there
    /// (the same run id, or for a run without one the same folder and start), adding nothing.
    virtual quimbrel::Result<bool> add_run(const StoredRun& run) = 0;

    /// Stores each of `runs` as add_run does, in one transaction where the engine has them (so
    /// that an import of many runs pays one commit): how many were added, the others being there
    /// already. On an error none of them is stored where the engine has transactions.
    virtual quimbrel::Result<std::size_t> add_runs(std::span<const StoredRun> runs);

    /// The runs the query asks for, oldest start first (ties by the order they were stored).
    virtual quimbrel::Result<std::vector<StoredRun>> runs(const RunQuery& query) = 0;

    /// Gives out the device's next certificate sequence, 1 for a device never numbered: no two
    /// runs of the store get the same one, whichever bench asks. A number given to a run that
    /// did not finish stays unused.
    virtual quimbrel::Result<std::uint32_t> reserve_sequence(std::string_view serial) = 0;

    /// The devices, by serial.
    virtual quimbrel::Result<std::vector<DeviceRecord>> devices() = 0;
    /// Sets a device's calibration interval (1 to 120 months), adding the device when the
    /// records do not know it yet.
    virtual quimbrel::Result<> set_interval(std::string_view serial, int months) = 0;

    /// Adds a reference instrument to the register from its reference file's `text` (as
    /// parse_reference_file reads it; `reference` is what it read). A reference of the same
    /// serial and certificate replaces the one there (a corrected file). False when the
    /// register already held it unchanged.
    virtual quimbrel::Result<bool> add_reference(const ReferenceInstrument& reference,
                                                 std::string_view text) = 0;
    /// The register: per serial the reference of its latest calibration, earliest due first.
    virtual quimbrel::Result<std::vector<RegisteredReference>> references() = 0;
    /// The reference of `serial` at its latest calibration; empty when the register has none.
    virtual quimbrel::Result<std::optional<RegisteredReference>> reference(
        std::string_view serial) = 0;
};

/// How a store is opened.
enum class OpenMode {
    /// For the runs and queries: the schema must be this kmvcal's (SCHEMA_VERSION). An older
    /// schema is refused with "kmvcal records init" in the message, a newer one as of a newer
    /// kmvcal. A SQLite file that does not exist yet is made with the schema (0644, its folder
    /// must exist); a PostgreSQL database without the schema is refused with the same message.
    use,
    /// kmvcal records init: creates the schema, or migrates an older one, in one transaction.
    init,
};

/// Opens the records at `place`. A SQLite path that is a FIFO, a device, a folder or a
/// symbolic link to a file of another user is refused; the error names the place (shown()).
quimbrel::Result<std::unique_ptr<RecordsStore>> open_records(const RecordsPlace& place,
                                                             OpenMode mode);

/// open_records with the schema made or migrated only up to `version` (init), or checked
/// against it (use): for the tests of the migrations.
quimbrel::Result<std::unique_ptr<RecordsStore>> open_records(const RecordsPlace& place,
                                                             OpenMode mode, int version);

}  // namespace kmvcal
