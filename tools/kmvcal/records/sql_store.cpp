/*
 * Keeps calibration runs, devices and reference instruments in a SQL database, with one body of
 * code for both SQLite and PostgreSQL. open_sql_store first brings the schema up to the wanted
 * version or only checks it, and builds a SqlStore once the version matches. Writes go through
 * in_write, which wraps a helper such as write_run in one transaction and turns its outcome into a
 * commit or a rollback. Reads build a SELECT, then turn its columns back into structs by position,
 * so the column lists, the value lists and the row readers must keep the same order. The store's
 * methods share one connection and the schema version, which decides whether version 2's columns
 * and the reference register may be used.
 */
#include "tools/kmvcal/records/sql_store.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/time_stamp.h"
#include "tools/kmvcal/files/identity_files.h"

namespace kmvcal {
namespace {

// ---- Values to and from the port ----

SqlValue text_or_null(const std::optional<std::string>& value) {
    // An absent value becomes NULL while an empty string stays an empty text, so text_of can tell
    // the two apart when the row is read back.
    return value ? SqlValue(*value) : SqlValue();
}
SqlValue real_or_null(const std::optional<double>& value) {
    return value ? SqlValue(*value) : SqlValue();
}
template <typename Integer>
SqlValue integer_or_null(const std::optional<Integer>& value) {
    // Widening to 64 bits keeps an unsigned 32-bit value such as 4000000000 positive; run_from
    // narrows it back to its own type.
    return value ? SqlValue(static_cast<std::int64_t>(*value)) : SqlValue();
}
SqlValue integer(std::int64_t value) {
    return {value};
}
SqlValue flag(bool value) {
    // Truth values are stored as 1 or 0 in integer columns, and the readers take any nonzero
    // integer as true.
    return SqlValue(std::int64_t{value ? 1 : 0});
}

// Gives nothing for NULL and also for a number: the variant's type is tested and no conversion is
// tried.
std::optional<std::string> text_of(const SqlValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    return std::nullopt;
}
std::string text_or_empty(const SqlValue& value) {
    // For columns that are NOT NULL, or where NULL and empty mean the same, such as a run's
    // run_id.
    return text_of(value).value_or("");
}
std::optional<std::int64_t> integer_of(const SqlValue& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        return *number;
    }
    return std::nullopt;
}
std::int64_t integer_or_zero(const SqlValue& value) {
    return integer_of(value).value_or(0);
}
// Takes an integer as well as a double, so a whole number that comes back as an integer still
// reads as a value instead of as absent.
std::optional<double> real_of(const SqlValue& value) {
    if (const auto* number = std::get_if<double>(&value)) {
        return *number;
    }
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*number);
    }
    return std::nullopt;
}
double real_or_zero(const SqlValue& value) {
    return real_of(value).value_or(0.0);
}

// ---- The schema ----

/// The words of the two dialects that differ in the schema.
struct Dialect {
    // The INSERT of a run leaves this column out and learns the key from RETURNING id.
    std::string_view id;    // the runs' own key, given by the database
    // Used for keys, dates and stamps, because the filter on started and the ORDER BY clauses need
    // both engines to order text alike.
    std::string_view text;  // text compared and ordered byte by byte
    /// A double, stored exactly. SQLite's REAL affinity would store a double without a fraction
    /// as an integer, which reads back without the sign of -0: its doubles go in columns
    /// without affinity (BLOB), which keep a double as it is bound.
    std::string_view real;
    std::string_view integer;  // a 64-bit integer
};

// An engine name other than "PostgreSQL" gets SQLite's words. PostgreSQL needs COLLATE "C" spelled
// out because its default order may follow a locale, while SQLite compares text by bytes unless
// told otherwise.
Dialect dialect_of(std::string_view engine) {
    if (engine == "PostgreSQL") {
        return {"BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY", "TEXT COLLATE \"C\"",
                "DOUBLE PRECISION", "BIGINT"};
    }
    return {"INTEGER PRIMARY KEY", "TEXT", "BLOB", "INTEGER"};
}

/// Version 0 to 1: the runs, their channels and points, and the devices.
std::string schema_v1(const Dialect& d) {
    // The order of the tables matters: devices comes before runs, and runs before channel_results
    // and points, because each REFERENCES clause names a table made earlier. A database already at
    // version 1 does not run this text again, as migrate starts from the version it finds, so a
    // change to these tables has to come as a further migration.
    return fmt::format(
        R"(CREATE TABLE schema_version (version {int} NOT NULL);
INSERT INTO schema_version (version) VALUES (1);
CREATE TABLE devices (
  serial {text} PRIMARY KEY,
  model TEXT,
  interval_months {int} NOT NULL DEFAULT 12,
  last_sequence {int} NOT NULL DEFAULT 0);
CREATE TABLE runs (
  id {id},
  run_id {text} UNIQUE,
  started {text} NOT NULL,
  finished {text} NOT NULL,
  source TEXT NOT NULL,
  folder {text} NOT NULL,
  pass {int} NOT NULL,
  verdict TEXT NOT NULL,
  decision_rule TEXT,
  device_serial {text} REFERENCES devices (serial),
  device_model TEXT,
  firmware {int},
  certificate TEXT,
  sequence {int},
  operator_name TEXT,
  reference_serial TEXT,
  program_version TEXT,
  bench TEXT,
  UNIQUE (folder, started));
CREATE TABLE channel_results (
  run {int} NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  position {int} NOT NULL,
  channel {int} NOT NULL,
  pass {int} NOT NULL,
  verdict TEXT NOT NULL,
  gain {real}, gain_se {real}, offset_counts {real}, offset_se {real}, gain_error_ppm {real},
  nonlinearity {real}, noise {real}, scatter {real}, gain_error_u_ppm {real}, offset_u {real},
  nonlinearity_u {real}, hysteresis_counts {real}, hysteresis_u {real},
  hysteresis_set_point {real});
CREATE TABLE points (
  run {int} NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  position {int} NOT NULL,
  point {int} NOT NULL,
  set_point {int} NOT NULL,
  channel {int} NOT NULL,
  count {int} NOT NULL,
  mean {real} NOT NULL, sd {real} NOT NULL, sem {real} NOT NULL, min {real} NOT NULL,
  max {real} NOT NULL, settle_s {real} NOT NULL,
  settled {int} NOT NULL,
  reference_volts {real},
  n_eff {real} NOT NULL,
  u {real},
  tau_s {real},
  drifting {int} NOT NULL,
  reference_resolution {real});
CREATE INDEX runs_by_device ON runs (device_serial, started);
CREATE INDEX runs_by_start ON runs (started);
CREATE INDEX channel_results_by_run ON channel_results (run);
CREATE INDEX channel_results_by_channel ON channel_results (channel);
CREATE INDEX points_by_run ON points (run))",
        fmt::arg("id", d.id), fmt::arg("text", d.text), fmt::arg("real", d.real),
        fmt::arg("int", d.integer));
}

/// Version 1 to 2: the certificate data of a run and the reference register.
std::string schema_v2(const Dialect& d) {
    // The new columns of runs allow NULL because the runs stored under version 1 have no values
    // for them. Each gets its own ALTER TABLE, since SQLite adds one column per statement. The
    // version row is updated in the same transaction as the tables, so the number and the tables
    // change together.
    return fmt::format(
        R"(ALTER TABLE runs ADD COLUMN reference_certificate TEXT;
ALTER TABLE runs ADD COLUMN reference_due_on TEXT;
ALTER TABLE runs ADD COLUMN as_found_certificate TEXT;
ALTER TABLE runs ADD COLUMN recalculated_from TEXT;
ALTER TABLE runs ADD COLUMN refit_of TEXT;
ALTER TABLE runs ADD COLUMN document TEXT;
CREATE TABLE reference_instruments (
  serial {text} NOT NULL,
  certificate {text} NOT NULL,
  make TEXT NOT NULL,
  model TEXT NOT NULL,
  calibrated_on {text} NOT NULL,
  due_on {text} NOT NULL,
  file TEXT NOT NULL,
  definition TEXT NOT NULL,
  added {text} NOT NULL,
  PRIMARY KEY (serial, certificate));
UPDATE schema_version SET version = 2)",
        fmt::arg("text", d.text));
}

/// The migrations in order: entry i takes a schema of version i to version i + 1.
using Migration = std::string (*)(const Dialect&);
// migrate indexes this with the version it starts from, so a new migration goes at the end and the
// existing entries keep their places.
constexpr Migration MIGRATIONS[] = {schema_v1, schema_v2};
// Raising SCHEMA_VERSION without adding its migration, or the reverse, stops the build here.
static_assert(std::size(MIGRATIONS) == SCHEMA_VERSION);

// ---- The store ----

/// The columns of runs a run is written and read with, version 1's then version 2's.
constexpr std::string_view RUN_COLUMNS_V1 =
    "run_id, started, finished, source, folder, pass, verdict, decision_rule, device_serial, "
    "device_model, firmware, certificate, sequence, operator_name, reference_serial, "
    "program_version, bench";
// The number of names in RUN_COLUMNS_V1. run_from uses it to find where version 2's columns begin,
// so it has to change together with the list.
constexpr std::size_t RUN_COUNT_V1 = 17;
constexpr std::string_view RUN_COLUMNS_V2 =
    ", reference_certificate, reference_due_on, as_found_certificate, recalculated_from, "
    "refit_of, document";
// Counts document too, though a read without it returns one column fewer.
constexpr std::size_t RUN_COUNT_V2 = 6;

constexpr std::string_view CHANNEL_COLUMNS =
    "channel, pass, verdict, gain, gain_se, offset_counts, offset_se, gain_error_ppm, "
    "nonlinearity, noise, scatter, gain_error_u_ppm, offset_u, nonlinearity_u, "
    "hysteresis_counts, hysteresis_u, hysteresis_set_point";
// insert_rows works out the width of a row from this count, so it must equal both the names listed
// above and the values channel_values gives after run and position.
constexpr std::size_t CHANNEL_COUNT = 17;

constexpr std::string_view POINT_COLUMNS =
    "point, set_point, channel, count, mean, sd, sem, min, max, settle_s, settled, "
    "reference_volts, n_eff, u, tau_s, drifting, reference_resolution";
// Tied to POINT_COLUMNS and point_values in the same way as CHANNEL_COUNT is to its own list.
constexpr std::size_t POINT_COUNT = 17;

// Written by write_reference in this order. read_references selects just five of these columns, in
// an order of its own.
constexpr std::string_view REFERENCE_COLUMNS =
    "serial, certificate, make, model, calibrated_on, due_on, file, definition, added";

/// Rows per INSERT of channels or points: few round trips, well below either engine's limit of
/// parameters in one statement.
constexpr std::size_t ROWS_PER_INSERT = 500;

/// "$first, $first+1, …": `count` parameters from `first`.
std::string placeholders(std::size_t first, std::size_t count) {
    // For example, first 20 and count 3 give "$20, $21, $22"; a count of 0 gives an empty text.
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += fmt::format("{}${}", i == 0 ? "" : ", ", first + i);
    }
    return text;
}

// Gives 19 values: run, position, then the 17 of CHANNEL_COLUMNS in their order. The position is
// the channel's index in the run's list, by which read_runs later restores that order.
std::vector<SqlValue> channel_values(std::int64_t run, std::size_t position,
                                     const StoredChannel& c) {
    return {integer(run),
            integer(static_cast<std::int64_t>(position)),
            integer(static_cast<std::int64_t>(c.channel)),
            flag(c.pass),
            SqlValue(c.verdict),
            real_or_null(c.gain),
            real_or_null(c.gain_se),
            real_or_null(c.offset),
            real_or_null(c.offset_se),
            real_or_null(c.gain_error_ppm),
            real_or_null(c.nonlinearity),
            real_or_null(c.noise),
            real_or_null(c.scatter),
            real_or_null(c.gain_error_u_ppm),
            real_or_null(c.offset_u),
            real_or_null(c.nonlinearity_u),
            real_or_null(c.hysteresis_counts),
            real_or_null(c.hysteresis_u),
            real_or_null(c.hysteresis_set_point)};
}

// Gives run, position, then the 17 values of POINT_COLUMNS in their order. The figures whose
// columns are NOT NULL are bound directly, and the optional ones become NULL when absent.
std::vector<SqlValue> point_values(std::int64_t run, std::size_t position, const ChannelPoint& p) {
    return {integer(run),
            integer(static_cast<std::int64_t>(position)),
            integer(static_cast<std::int64_t>(p.point)),
            integer(p.set_point),
            integer(static_cast<std::int64_t>(p.channel)),
            integer(static_cast<std::int64_t>(p.count)),
            SqlValue(p.mean),
            SqlValue(p.sd),
            SqlValue(p.sem),
            SqlValue(p.min),
            SqlValue(p.max),
            SqlValue(p.settle_s),
            flag(p.settled),
            real_or_null(p.reference_volts),
            SqlValue(p.n_eff),
            real_or_null(p.u),
            real_or_null(p.tau_s),
            flag(p.drifting),
            real_or_null(p.reference_resolution_volts)};
}

/// A channel from its columns, CHANNEL_COLUMNS from `at`.
StoredChannel channel_from(const std::vector<SqlValue>& row, std::size_t at) {
    // The caller passes 1 for `at`, because column 0 of its SELECT is the run's id. The row must
    // hold at least `at` + 17 columns; this is not checked here.
    StoredChannel c;
    c.channel = static_cast<std::size_t>(integer_or_zero(row[at]));
    c.pass = integer_or_zero(row[at + 1]) != 0;
    c.verdict = text_or_empty(row[at + 2]);
    // Listed in the order of CHANNEL_COLUMNS from gain on. These 14 fields follow channel, pass
    // and verdict, so the last one is read from `at` + 16.
    std::optional<double>* reals[] = {&c.gain,
                                      &c.gain_se,
                                      &c.offset,
                                      &c.offset_se,
                                      &c.gain_error_ppm,
                                      &c.nonlinearity,
                                      &c.noise,
                                      &c.scatter,
                                      &c.gain_error_u_ppm,
                                      &c.offset_u,
                                      &c.nonlinearity_u,
                                      &c.hysteresis_counts,
                                      &c.hysteresis_u,
                                      &c.hysteresis_set_point};
    for (std::size_t i = 0; i < std::size(reals); ++i) {
        *reals[i] = real_of(row[at + 3 + i]);
    }
    return c;
}

/// A point from its columns, POINT_COLUMNS from `at`.
ChannelPoint point_from(const std::vector<SqlValue>& row, std::size_t at) {
    // Reads by position, so a change to POINT_COLUMNS shifts the offsets below. Columns that may
    // be NULL go through real_of and stay absent, while the NOT NULL ones fall back to 0.
    ChannelPoint p;
    p.point = static_cast<std::size_t>(integer_or_zero(row[at]));
    p.set_point = static_cast<std::int16_t>(integer_or_zero(row[at + 1]));
    p.channel = static_cast<std::size_t>(integer_or_zero(row[at + 2]));
    p.count = static_cast<std::uint64_t>(integer_or_zero(row[at + 3]));
    p.mean = real_or_zero(row[at + 4]);
    p.sd = real_or_zero(row[at + 5]);
    p.sem = real_or_zero(row[at + 6]);
    p.min = real_or_zero(row[at + 7]);
    p.max = real_or_zero(row[at + 8]);
    p.settle_s = real_or_zero(row[at + 9]);
    p.settled = integer_or_zero(row[at + 10]) != 0;
    p.reference_volts = real_of(row[at + 11]);
    p.n_eff = real_or_zero(row[at + 12]);
    p.u = real_of(row[at + 13]);
    p.tau_s = real_of(row[at + 14]);
    p.drifting = integer_or_zero(row[at + 15]) != 0;
    p.reference_resolution_volts = real_of(row[at + 16]);
    return p;
}

/// The filters of a query as SQL on the runs table, and their parameters.
struct RunFilter {
    // Its terms name the columns as runs.something, so it fits a SELECT that reads from runs
    // without an alias.
    std::string where;  // " WHERE …" or empty
    std::vector<SqlValue> params;
};

// Builds the terms that are set, joined by AND, with each value bound as a parameter. With a
// device and a channel but no start bound, the device is $1 and the channel $2. read_runs uses the
// result up to three times: once for the runs and again inside the subqueries for channels and
// points.
RunFilter run_filter(const RunQuery& query) {
    RunFilter filter;
    std::vector<std::string> terms;
    if (query.device_serial) {
        filter.params.emplace_back(*query.device_serial);
        // The parameter is added first, so the size of the list is already its 1-based number;
        // swapping the two lines would make the number one too low.
        terms.push_back(fmt::format("runs.device_serial = ${}", filter.params.size()));
    }
    if (query.since) {
        // The stamps all end in "Z": a bound without it (its seconds' fraction, say) is a prefix
        // of the stamps it matches, which compare as at or after it.
        std::string since = *query.since;
        // With "2024-05-01T10:00:00Z" the bound becomes "2024-05-01T10:00:00". A stamp
        // "2024-05-01T10:00:00.250Z" is then at or after it, whereas with the Z kept it would sort
        // before, since '.' comes before 'Z'.
        if (since.ends_with('Z')) {
            since.pop_back();
        }
        filter.params.emplace_back(std::move(since));
        terms.push_back(fmt::format("runs.started >= ${}", filter.params.size()));
    }
    if (query.channel) {
        filter.params.emplace_back(static_cast<std::int64_t>(*query.channel));
        // EXISTS keeps one row per run even if several of its channel rows match, where a join
        // would repeat the run.
        terms.push_back(fmt::format(
            "EXISTS (SELECT 1 FROM channel_results AS c WHERE c.run = runs.id AND c.channel = ${})",
            filter.params.size()));
    }
    for (std::size_t i = 0; i < terms.size(); ++i) {
        filter.where += (i == 0 ? " WHERE " : " AND ") + terms[i];
    }
    return filter;
}

/// The latest of a serial's references: the greatest calibration date, then the latest added.
bool earlier_reference(const RegisteredReference& a, const RegisteredReference& b) {
    // The certificate settles what is left when date and time of adding are equal. Within one
    // serial it is unique by the table's primary key, so the choice does not depend on the order
    // of the rows.
    return std::tie(a.instrument.calibrated_on, a.added, a.instrument.certificate) <
           std::tie(b.instrument.calibrated_on, b.added, b.instrument.certificate);
}

// Public methods open the transactions and word the errors; the private write_ helpers only run
// statements and rely on in_write around them. in_write must not be called from within itself,
// because the connection holds one transaction at a time and the inner commit or rollback would
// end the outer one.
class SqlStore final : public RecordsStore {
  public:
    // `version` must be the version the database's schema really has, as the SQL is built from it
    // without asking the database again.
    SqlStore(std::unique_ptr<SqlConnection> connection, std::string where, int version)
        : db_(std::move(connection)), where_(std::move(where)), version_(version) {}

    std::string_view engine() const noexcept override { return db_->engine(); }
    std::string where() const override { return where_; }

    // Gives false when the run is already stored. in_write then rolls back, which also undoes the
    // change write_run made to the device's row before it met the duplicate.
    quimbrel::Result<bool> add_run(const StoredRun& run) override {
        auto added = in_write([&]() { return write_run(run); });
        if (!added) {
            return failed("store the run in", added.error());
        }
        return added;
    }

    // Stores the list in one transaction and gives the number of runs that were new. Runs already
    // there are skipped and do not stop the others.
    quimbrel::Result<std::size_t> add_runs(std::span<const StoredRun> runs) override {
        auto added = in_write([&]() -> quimbrel::Result<std::size_t> {
            std::size_t count = 0;
            for (const StoredRun& run : runs) {
                auto one = write_run(run);
                if (!one) {
                    // The error makes in_write roll back, so the runs written earlier in this call
                    // go too.
                    return std::unexpected(one.error());
                }
                // Of 10 runs with 3 already stored, the count is 7. The count is not a bool, so
                // in_write commits even when it is 0.
                count += *one ? std::size_t{1} : std::size_t{0};
            }
            return count;
        });
        if (!added) {
            return failed("store the runs in", added.error());
        }
        return added;
    }

    quimbrel::Result<std::vector<StoredRun>> runs(const RunQuery& query) override {
        auto found = read_runs(query);
        if (!found) {
            return failed("read the runs of", found.error());
        }
        return found;
    }

    // Gives the device's next number, counting from 1, and records it before handing it out: a
    // failed commit gives an error and no number. Nothing lowers the counter again, so a number
    // stays used even if no run is stored with it.
    quimbrel::Result<std::uint32_t> reserve_sequence(std::string_view serial) override {
        auto given = in_write([&]() -> quimbrel::Result<std::uint32_t> {
            const SqlValue params[] = {SqlValue(std::string(serial))};
            // One statement both raises the counter and reads it, so two callers cannot be given
            // the same number. A serial not seen before is inserted with 1; one whose
            // last_sequence is 7 goes to 8, and 8 is returned. write_run raises the same counter
            // when it stores a run with a higher sequence.
            auto rows = db_->query(
                "INSERT INTO devices (serial, last_sequence) VALUES ($1, 1) "
                "ON CONFLICT (serial) DO UPDATE SET last_sequence = devices.last_sequence + 1 "
                "RETURNING last_sequence",
                params);
            if (!rows) {
                return std::unexpected(rows.error());
            }
            // An insert or an update returns exactly one row of one column here, and the read of
            // front() below depends on that.
            if (rows->size() != 1 || rows->front().size() != 1) {
                return std::unexpected(quimbrel::Error("the database gave no sequence back"));
            }
            return static_cast<std::uint32_t>(integer_or_zero(rows->front().front()));
        });
        if (!given) {
            return failed(fmt::format("give out a certificate sequence of device {} from", serial),
                          given.error());
        }
        return given;
    }

    quimbrel::Result<std::vector<DeviceRecord>> devices() override {
        // The date of the last calibration is worked out from the runs and not stored with the
        // device. Only runs whose source is 'sweep' count; a device without one gives NULL, which
        // text_of turns into an absent value.
        auto rows = db_->query(
            "SELECT d.serial, d.model, d.interval_months, d.last_sequence, "
            "(SELECT max(r.finished) FROM runs AS r "
            "WHERE r.device_serial = d.serial AND r.source = 'sweep') "
            "FROM devices AS d ORDER BY d.serial");
        if (!rows) {
            return failed("read the devices of", rows.error());
        }
        std::vector<DeviceRecord> devices;
        devices.reserve(rows->size());
        for (const auto& row : *rows) {
            // The fields follow the struct's order and not the SELECT's: last_calibrated is column
            // 4 and last_sequence column 3.
            devices.push_back(DeviceRecord{
                .serial = text_or_empty(row[0]),
                .model = text_of(row[1]),
                .interval_months = static_cast<int>(integer_or_zero(row[2])),
                .last_calibrated = text_of(row[4]),
                .last_sequence = static_cast<std::uint32_t>(integer_or_zero(row[3])),
            });
        }
        return devices;
    }

    // A device not known yet is added with this interval, no model and a last_sequence of 0, so an
    // interval can be set before the first run. For a known device only the interval changes.
    quimbrel::Result<> set_interval(std::string_view serial, int months) override {
        // Checked before a transaction is opened, so a refused value does not touch the database.
        // Both 1 and 120 are accepted.
        if (months < 1 || months > 120) {
            return std::unexpected(quimbrel::Error(fmt::format(
                "a calibration interval is 1 to 120 months, not {} (device {})", months, serial)));
        }
        auto set = in_write([&]() -> quimbrel::Result<> {
            const SqlValue params[] = {SqlValue(std::string(serial)), integer(months)};
            auto rows = db_->query(
                "INSERT INTO devices (serial, interval_months) VALUES ($1, $2) "
                "ON CONFLICT (serial) DO UPDATE SET interval_months = excluded.interval_months",
                params);
            if (!rows) {
                return std::unexpected(rows.error());
            }
            return {};
        });
        if (!set) {
            return failed(fmt::format("set the interval of device {} in", serial), set.error());
        }
        return {};
    }

    // Gives true when the reference was added or replaced, false when the same definition and file
    // name are already held for its serial and certificate.
    quimbrel::Result<bool> add_reference(const ReferenceInstrument& reference,
                                         std::string_view text) override {
        // Schema version 1 has no reference_instruments table, so this gives a message that says
        // what to do instead of the database's complaint about a missing table.
        if (auto checked = register_held(); !checked) {
            return std::unexpected(checked.error());
        }
        auto added = in_write([&]() { return write_reference(reference, text); });
        if (!added) {
            return failed(fmt::format("add the reference {} to", reference.serial), added.error());
        }
        return added;
    }

    // Lists one reference per serial, its latest, with the earliest due date first.
    quimbrel::Result<std::vector<RegisteredReference>> references() override {
        if (auto checked = register_held(); !checked) {
            return std::unexpected(checked.error());
        }
        auto all = read_references({});
        if (!all) {
            // Passed on as it is, because read_references has already put the place of the records
            // into its message; failed() would say it twice.
            return std::unexpected(all.error());
        }
        std::map<std::string, RegisteredReference> latest;
        for (auto& found : *all) {
            // The first reference of a serial is copied in and later ones replace it only when
            // they are newer. With calibration dates 2023-05-01 and 2024-05-02, the second is kept
            // whichever row comes first.
            auto [place, inserted] = latest.try_emplace(found.instrument.serial, found);
            if (!inserted && earlier_reference(place->second, found)) {
                place->second = std::move(found);
            }
        }
        std::vector<RegisteredReference> listed;
        listed.reserve(latest.size());
        for (auto& [serial, found] : latest) {
            listed.push_back(std::move(found));
        }
        // The map hands the references over in order of serial, and the stable sort keeps that
        // order among equal due dates, so the list comes out the same each time.
        std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
            return a.instrument.due_on < b.instrument.due_on;
        });
        return listed;
    }

    // An unknown serial is an empty optional and not an error; an error means that the register is
    // not held or could not be read.
    quimbrel::Result<std::optional<RegisteredReference>> reference(
        std::string_view serial) override {
        if (auto checked = register_held(); !checked) {
            return std::unexpected(checked.error());
        }
        auto all = read_references(std::string(serial));
        if (!all) {
            return std::unexpected(all.error());
        }
        if (all->empty()) {
            return std::nullopt;
        }
        // Uses the same order as references(), so both name the same reference for a serial.
        // max_element needs a list that is not empty, which the test above ensures.
        return *std::max_element(all->begin(), all->end(), earlier_reference);
    }

  private:
    /// Runs `write` in one write transaction: committed when it succeeds, rolled back when it
    /// fails. A `write` giving false (bool) leaves nothing written either.
    template <typename Write>
    auto in_write(Write&& write) -> decltype(write()) {
        // When the transaction cannot begin, `write` is not called and there is nothing to roll
        // back.
        if (auto begun = db_->begin_write(); !begun) {
            return std::unexpected(begun.error());
        }
        auto result = write();
        // Tests only for an error: a Result<bool> holding false counts as a success here and is
        // dealt with below.
        if (!result) {
            db_->rollback();
            return result;
        }
        // Applies to Result<bool> alone, and is decided at compile time because `!*result` would
        // mean something else for a count and would not compile for a Result without a value.
        if constexpr (std::is_same_v<decltype(result), quimbrel::Result<bool>>) {
            if (!*result) {
                db_->rollback();
                return result;
            }
        }
        if (auto committed = db_->commit(); !committed) {
            // A failed commit can leave the transaction open, as SQLite does when the database is
            // busy, and the next begin_write would then fail. rollback does nothing if it has
            // already ended.
            db_->rollback();
            return std::unexpected(committed.error());
        }
        return result;
    }

    /// "cannot WHAT the records at WHERE: <the database's words>".
    std::unexpected<quimbrel::Error> failed(std::string_view what,
                                            const quimbrel::Error& error) const {
        // The causes of the first error are carried over, so wrapping it in a new sentence does
        // not lose them.
        return std::unexpected(quimbrel::Error(
            fmt::format("cannot {} the records at {}: {}", what, where_, error.text()),
            error.causes()));
    }

    // Called first by each public method that uses the register, before a statement or a
    // transaction is started.
    quimbrel::Result<> register_held() const {
        if (version_ < 2) {
            return std::unexpected(quimbrel::Error(fmt::format(
                "the records at {} are of schema version {}, without the reference register: "
                "kmvcal records init migrates them",
                where_, version_)));
        }
        return {};
    }

    /// A run, its device, channels and points, within the transaction; false when the run is
    /// there already.
    quimbrel::Result<bool> write_run(const StoredRun& run) {
        // The device's row is written before the run, since runs.device_serial refers to it. A run
        // without a device serial stores NULL there and leaves devices alone.
        if (run.device_serial) {
            // A run without a sequence passes 0, which cannot exceed the stored counter and so
            // leaves it unchanged.
            const SqlValue params[] = {SqlValue(*run.device_serial), text_or_null(run.device_model),
                                       integer(run.sequence.value_or(0))};
            // The counter only goes up: with 7 stored, a run of sequence 5 leaves 7 and one of
            // sequence 12 makes it 12, so the next reserve_sequence gives 13. A run without a
            // model keeps the model already known.
            auto device = db_->query(
                "INSERT INTO devices (serial, model, last_sequence) VALUES ($1, $2, $3) "
                "ON CONFLICT (serial) DO UPDATE SET "
                "model = COALESCE(excluded.model, devices.model), "
                "last_sequence = CASE WHEN excluded.last_sequence > devices.last_sequence "
                "THEN excluded.last_sequence ELSE devices.last_sequence END",
                params);
            if (!device) {
                return std::unexpected(device.error());
            }
        }
        // The values stand in the order of RUN_COLUMNS_V1. An empty run_id is stored as NULL
        // because its column is UNIQUE: two empty texts would collide, while NULLs do not.
        std::vector<SqlValue> values = {
            run.run_id.empty() ? SqlValue() : SqlValue(run.run_id),
            SqlValue(run.started),
            SqlValue(run.finished),
            SqlValue(run.source),
            SqlValue(run.folder),
            flag(run.pass),
            SqlValue(run.verdict),
            text_or_null(run.decision_rule),
            text_or_null(run.device_serial),
            text_or_null(run.device_model),
            integer_or_null(run.firmware),
            text_or_null(run.certificate),
            integer_or_null(run.sequence),
            text_or_null(run.operator_name),
            text_or_null(run.reference_serial),
            text_or_null(run.program_version),
            text_or_null(run.bench),
        };
        std::string columns(RUN_COLUMNS_V1);
        // A version 1 table lacks these columns and would refuse the statement, so there the run
        // is stored without them. Names and values are extended together to keep the number of
        // placeholders equal to the number of columns.
        if (version_ >= 2) {
            columns += RUN_COLUMNS_V2;
            // Must follow the order of RUN_COLUMNS_V2.
            for (const auto* text :
                 {&run.reference_certificate, &run.reference_due_on, &run.as_found_certificate,
                  &run.recalculated_from, &run.refit_of, &run.document}) {
                values.push_back(text_or_null(*text));
            }
        }
        // The conflict clause names no columns, so it covers both unique rules of runs: the same
        // run_id, or the same folder and start. In either case nothing is inserted and RETURNING
        // gives no row.
        auto inserted = db_->query(
            fmt::format("INSERT INTO runs ({}) VALUES ({}) ON CONFLICT DO NOTHING RETURNING id",
                        columns, placeholders(1, values.size())),
            values);
        if (!inserted) {
            return std::unexpected(inserted.error());
        }
        // Returning here also keeps the channels and points of a run that is already stored from
        // being added a second time.
        if (inserted->empty()) {
            return false;
        }
        // The new key is needed before the rows below, as channel_results and points refer to the
        // run by it.
        const auto id = integer_of(inserted->front().front());
        if (!id) {
            return std::unexpected(quimbrel::Error("the database gave no id for the run"));
        }
        auto channels =
            insert_rows("channel_results", CHANNEL_COLUMNS, CHANNEL_COUNT, run.channels.size(),
                        [&](std::size_t i) { return channel_values(*id, i, run.channels[i]); });
        if (!channels) {
            return std::unexpected(channels.error());
        }
        auto points =
            insert_rows("points", POINT_COLUMNS, POINT_COUNT, run.points.size(),
                        [&](std::size_t i) { return point_values(*id, i, run.points[i]); });
        if (!points) {
            return std::unexpected(points.error());
        }
        return true;
    }

    /// INSERTs `count` rows into `table` (run, position, then `columns`), ROWS_PER_INSERT at
    /// a time.
    quimbrel::Result<> insert_rows(std::string_view table, std::string_view columns,
                                   std::size_t column_count, std::size_t count,
                                   const std::function<std::vector<SqlValue>(std::size_t)>& row) {
        // The two extra columns are run and position; with 17 columns the width is 19, so a full
        // statement carries 500 * 19 = 9500 parameters. `row` must give exactly this many values
        // per call.
        const std::size_t width = column_count + 2;
        // 1200 rows go out as 500, 500 and 200. A count of 0 sends no statement, so a run without
        // points is accepted.
        for (std::size_t first = 0; first < count; first += ROWS_PER_INSERT) {
            const std::size_t rows = std::min(ROWS_PER_INSERT, count - first);
            std::string sql =
                fmt::format("INSERT INTO {} (run, position, {}) VALUES ", table, columns);
            std::vector<SqlValue> params;
            params.reserve(rows * width);
            for (std::size_t r = 0; r < rows; ++r) {
                // The numbers run on across the rows of one statement: at width 19, row 0 takes $1
                // to $19 and row 1 takes $20 to $38. They start again at $1 with the next
                // statement.
                sql +=
                    fmt::format("{}({})", r == 0 ? "" : ", ", placeholders(r * width + 1, width));
                // `r` counts within this statement, `first + r` within the whole list; the second
                // becomes the stored position.
                auto values = row(first + r);
                // Values are appended in the same order as the placeholders were written, which is
                // what ties each one to its column.
                std::move(values.begin(), values.end(), std::back_inserter(params));
            }
            if (auto done = db_->query(sql, params); !done) {
                return std::unexpected(done.error());
            }
        }
        return {};
    }

    // Reads in two or three queries: the runs, then their channels and, when asked for, their
    // points. Rows of the later queries are matched to their run by id. Fetching by sets keeps the
    // number of queries the same however many runs match.
    quimbrel::Result<std::vector<StoredRun>> read_runs(const RunQuery& query) {
        const RunFilter filter = run_filter(query);
        // The id comes first, so run_from and the index below find it in column 0 and the listed
        // columns start at 1.
        std::string columns = fmt::format("id, {}", RUN_COLUMNS_V1);
        if (version_ >= 2) {
            columns +=
                ", reference_certificate, reference_due_on, as_found_certificate, "
                "recalculated_from, refit_of";
            // The document is read only on request and has to stay last, as run_from recognizes it
            // by the length of the row.
            if (query.with_document) {
                columns += ", document";
            }
        }
        // Runs with the same start come in the order of their ids, so the result has a fixed
        // order.
        auto rows = db_->query(
            fmt::format("SELECT {} FROM runs{} ORDER BY started, id", columns, filter.where),
            filter.params);
        if (!rows) {
            return std::unexpected(rows.error());
        }
        std::vector<StoredRun> runs;
        runs.reserve(rows->size());
        std::map<std::int64_t, std::size_t> index;
        for (const auto& row : *rows) {
            // Maps the database's id to the place the run is about to take in `runs`, so it has to
            // be done before push_back raises the size.
            index.emplace(integer_or_zero(row[0]), runs.size());
            runs.push_back(run_from(row));
        }
        if (runs.empty()) {
            return runs;
        }
        std::string narrowed;
        // The filter's text is used again in the subqueries with its own numbers, so its
        // parameters must stay at the front of the list, unchanged.
        std::vector<SqlValue> params = filter.params;
        // The filter picks the runs that have this channel; this term also drops the other
        // channels of those runs. The number is bound a second time: with a device, a start bound
        // and a channel as $1 to $3, this one is $4.
        if (query.channel) {
            params.emplace_back(static_cast<std::int64_t>(*query.channel));
            narrowed = fmt::format(" AND channel = ${}", params.size());
        }
        // The filter is repeated as a subquery instead of listing the ids found, which keeps the
        // number of parameters small however many runs match.
        auto channels = db_->query(
            fmt::format("SELECT run, {} FROM channel_results WHERE run IN (SELECT id FROM "
                        "runs{}){} ORDER BY run, position",
                        CHANNEL_COLUMNS, filter.where, narrowed),
            params);
        if (!channels) {
            return std::unexpected(channels.error());
        }
        for (const auto& row : *channels) {
            // The queries do not share a transaction, so a run stored in between can have rows
            // here without being in the index; such rows are skipped. Ordering by position returns
            // the channels as they were listed when stored.
            if (auto found = index.find(integer_or_zero(row[0])); found != index.end()) {
                runs[found->second].channels.push_back(channel_from(row, 1));
            }
        }
        // Without this flag the runs come back with an empty list of points, even when the
        // database holds some.
        if (query.with_points) {
            auto points = db_->query(
                fmt::format("SELECT run, {} FROM points WHERE run IN (SELECT id FROM runs{}){} "
                            "ORDER BY run, position",
                            POINT_COLUMNS, filter.where, narrowed),
                params);
            if (!points) {
                return std::unexpected(points.error());
            }
            for (const auto& row : *points) {
                if (auto found = index.find(integer_or_zero(row[0])); found != index.end()) {
                    runs[found->second].points.push_back(point_from(row, 1));
                }
            }
        }
        return runs;
    }

    /// A run from its row: id, RUN_COLUMNS_V1, then version 2's columns when the schema has
    /// them (the document last, when asked for).
    static StoredRun run_from(const std::vector<SqlValue>& row) {
        // Column 0, the id, is left out, as it serves only to match the rows inside read_runs.
        StoredRun run;
        run.run_id = text_or_empty(row[1]);
        run.started = text_or_empty(row[2]);
        run.finished = text_or_empty(row[3]);
        run.source = text_or_empty(row[4]);
        run.folder = text_or_empty(row[5]);
        run.pass = integer_or_zero(row[6]) != 0;
        run.verdict = text_or_empty(row[7]);
        run.decision_rule = text_of(row[8]);
        run.device_serial = text_of(row[9]);
        run.device_model = text_of(row[10]);
        // Assigned only when the column holds an integer, so that NULL stays absent instead of
        // becoming 0.
        if (const auto firmware = integer_of(row[11])) {
            run.firmware = static_cast<std::uint16_t>(*firmware);
        }
        run.certificate = text_of(row[12]);
        if (const auto sequence = integer_of(row[13])) {
            run.sequence = static_cast<std::uint32_t>(*sequence);
        }
        run.operator_name = text_of(row[14]);
        run.reference_serial = text_of(row[15]);
        run.program_version = text_of(row[16]);
        run.bench = text_of(row[17]);
        // The id and version 1's 17 columns make 18, so version 2's start at index 18. A row has
        // 18 columns under version 1, 23 under version 2 without the document and 24 with it.
        constexpr std::size_t v2 = 1 + RUN_COUNT_V1;
        // True for 23 and 24 columns; the minus one allows for a row without the document.
        if (row.size() >= v2 + RUN_COUNT_V2 - 1) {
            run.reference_certificate = text_of(row[v2]);
            run.reference_due_on = text_of(row[v2 + 1]);
            run.as_found_certificate = text_of(row[v2 + 2]);
            run.recalculated_from = text_of(row[v2 + 3]);
            run.refit_of = text_of(row[v2 + 4]);
        }
        if (row.size() == v2 + RUN_COUNT_V2) {
            run.document = text_of(row[v2 + 5]);
        }
        return run;
    }

    /// Adds or replaces a reference within the transaction; false when it is there unchanged.
    quimbrel::Result<bool> write_reference(const ReferenceInstrument& reference,
                                           std::string_view text) {
        const SqlValue key[] = {SqlValue(reference.serial), SqlValue(reference.certificate)};
        auto there = db_->query(
            "SELECT definition, file FROM reference_instruments "
            "WHERE serial = $1 AND certificate = $2",
            key);
        if (!there) {
            return std::unexpected(there.error());
        }
        // Compares the whole text and the file name, so the same text under another file name is
        // written again. The bool false makes in_write roll back, which leaves the time of adding
        // as it was.
        if (!there->empty() && text_or_empty(there->front()[0]) == text &&
            text_or_empty(there->front()[1]) == reference.file) {
            return false;
        }
        // Nine values in the order of REFERENCE_COLUMNS. The last is the time of this write, so a
        // replaced reference counts as newly added when earlier_reference compares equal
        // calibration dates.
        const SqlValue params[] = {
            SqlValue(reference.serial),
            SqlValue(reference.certificate),
            SqlValue(reference.make),
            SqlValue(reference.model),
            SqlValue(reference.calibrated_on),
            SqlValue(reference.due_on),
            SqlValue(reference.file),
            SqlValue(std::string(text)),
            SqlValue(support::utc_time_stamp(std::chrono::system_clock::now(), 3)),
        };
        // A new certificate for a known serial becomes a further row, since the key is serial and
        // certificate together. The older ones remain, and the readers pick the latest.
        auto written = db_->query(
            fmt::format("INSERT INTO reference_instruments ({}) VALUES ({}) "
                        "ON CONFLICT (serial, certificate) DO UPDATE SET make = excluded.make, "
                        "model = excluded.model, calibrated_on = excluded.calibrated_on, "
                        "due_on = excluded.due_on, file = excluded.file, "
                        "definition = excluded.definition, added = excluded.added",
                        REFERENCE_COLUMNS, placeholders(1, std::size(params))),
            params);
        if (!written) {
            return std::unexpected(written.error());
        }
        return true;
    }

    /// The register's references, of one serial when given, each rebuilt from its file's text.
    quimbrel::Result<std::vector<RegisteredReference>> read_references(
        const std::optional<std::string>& serial) {
        // Without a serial, `where` and `params` both stay empty and the whole register is read;
        // the two must be set together because the text names $1.
        std::vector<SqlValue> params;
        std::string where;
        if (serial) {
            params.emplace_back(*serial);
            where = " WHERE serial = $1";
        }
        auto rows = db_->query(fmt::format("SELECT serial, certificate, file, definition, added "
                                           "FROM reference_instruments{} ORDER BY serial, "
                                           "certificate",
                                           where),
                               params);
        if (!rows) {
            return failed("read the reference register of", rows.error());
        }
        std::vector<RegisteredReference> found;
        found.reserve(rows->size());
        for (const auto& row : *rows) {
            // The stored definition is the source of the result. The make, model and date columns
            // are not read back, and the serial and certificate columns serve only to name the row
            // in the error. One row that does not parse makes the whole read fail.
            auto instrument = parse_reference_file(text_or_empty(row[3]), text_or_empty(row[2]));
            if (!instrument) {
                return std::unexpected(quimbrel::Error(fmt::format(
                    "the reference {} of certificate {} in the records at {} does not read: {}",
                    text_or_empty(row[0]), text_or_empty(row[1]), where_,
                    instrument.error().text())));
            }
            found.push_back(RegisteredReference{std::move(*instrument), text_or_empty(row[4])});
        }
        return found;
    }

    std::unique_ptr<SqlConnection> db_;
    std::string where_;
    int version_;
};

// ---- Opening ----

/// The version of the schema in the database; 0 when it has none.
quimbrel::Result<int> schema_version(SqlConnection& db) {
    // Looks for the table in the engine's catalogue before reading it. Selecting from a missing
    // table would be an error, and on PostgreSQL an error inside migrate's transaction would make
    // the statements after it fail too. current_schema() keeps a table of the same name in another
    // schema from counting.
    auto tables =
        db.query(db.engine() == "PostgreSQL"
                     ? "SELECT count(*) FROM information_schema.tables "
                       "WHERE table_schema = current_schema() AND table_name = 'schema_version'"
                     : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                       "'schema_version'");
    if (!tables) {
        return std::unexpected(tables.error());
    }
    if (tables->empty() || integer_or_zero(tables->front().front()) == 0) {
        return 0;
    }
    // max() gives one row even for an empty table, holding NULL, which reads as 0 and so as no
    // schema.
    auto version = db.query("SELECT max(version) FROM schema_version");
    if (!version) {
        return std::unexpected(version.error());
    }
    return version->empty() ? 0 : static_cast<int>(integer_or_zero(version->front().front()));
}

/// Makes or migrates the schema up to `version`, in one write transaction; the version it is at.
quimbrel::Result<int> migrate(SqlConnection& db, int version) {
    // The transaction starts before the version is read, so the decision about which steps to run
    // and the steps themselves belong together.
    if (auto begun = db.begin_write(); !begun) {
        return std::unexpected(begun.error());
    }
    // The steps sit in a lambda so that its early returns all lead to the single rollback or
    // commit below.
    auto migrated = [&]() -> quimbrel::Result<int> {
        // The lock ends with the transaction, so it needs no release. SQLite goes without it
        // because BEGIN IMMEDIATE already keeps a second writer out.
        if (db.engine() == "PostgreSQL") {
            // Two inits at once: the second waits for the first and finds its schema.
            if (auto locked = db.query("SELECT pg_advisory_xact_lock(7215316)"); !locked) {
                return std::unexpected(locked.error());
            }
        }
        auto found = schema_version(db);
        // A schema that is already at this version or a newer one is left as it is. The version
        // found is returned, and open_sql_store refuses one that is too new.
        if (!found || *found >= version) {
            return found;
        }
        const Dialect dialect = dialect_of(db.engine());
        // From 0 to 2 this runs schema_v1 and then schema_v2; from 1 to 2 only schema_v2.
        for (int step = *found; step < version; ++step) {
            if (auto done = db.execute(MIGRATIONS[step](dialect)); !done) {
                return std::unexpected(quimbrel::Error(fmt::format(
                    "schema version {} to {}: {}", step, step + 1, done.error().text())));
            }
        }
        return version;
    }();
    // Both engines include the making and altering of tables in the transaction, so a failure at
    // step 1 to 2 also takes back step 0 to 1 and the database keeps the version it had.
    if (!migrated) {
        db.rollback();
        return migrated;
    }
    if (auto committed = db.commit(); !committed) {
        db.rollback();
        return std::unexpected(committed.error());
    }
    return migrated;
}

}  // namespace

quimbrel::Result<std::unique_ptr<RecordsStore>> open_sql_store(
    std::unique_ptr<SqlConnection> connection, std::string where, OpenMode mode, int version,
    bool fresh) {
    // Keeps the loop in migrate within MIGRATIONS, whose length equals SCHEMA_VERSION. A lower
    // version than the newest may be asked for, and the store then works with that older schema.
    if (version < 1 || version > SCHEMA_VERSION) {
        return std::unexpected(quimbrel::Error(fmt::format(
            "schema version {} is not one this kmvcal knows (1 to {})", version, SCHEMA_VERSION)));
    }
    // Only an init or a fresh database is changed; otherwise the version is just read, and the
    // tests below refuse one that does not fit.
    auto found = mode == OpenMode::init || fresh ? migrate(*connection, version)
                                                 : schema_version(*connection);
    if (!found) {
        return std::unexpected(quimbrel::Error(
            fmt::format("cannot {} the schema of the records at {}: {}",
                        mode == OpenMode::init ? "make" : "read", where, found.error().text())));
    }
    // A newer schema is refused because the SQL here is written for the tables it knows. After a
    // migration too this can be true, since migrate returns a newer version untouched.
    if (*found > version) {
        return std::unexpected(quimbrel::Error(fmt::format(
            "the records at {} are of schema version {}, made by a newer kmvcal: this one "
            "reads version {}",
            where, *found, version)));
    }
    // Tested before the next case, which 0 would also meet, to give the message for a database
    // without a schema rather than one about an old version.
    if (*found == 0) {
        return std::unexpected(quimbrel::Error(fmt::format(
            "the records at {} have no schema yet: kmvcal records init makes it", where)));
    }
    if (*found < version) {
        return std::unexpected(quimbrel::Error(fmt::format(
            "the records at {} are of schema version {}, this kmvcal needs version {}: kmvcal "
            "records init migrates them",
            where, *found, version)));
    }
    // At this point the version found equals `version`, so the store may rely on it. `where` is
    // moved only here because the messages above still need it.
    return std::make_unique<SqlStore>(std::move(connection), std::move(where), version);
}

}  // namespace kmvcal
