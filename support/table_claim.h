// A table's claim: one calibration at a time per table, and the durable record of the run that
// holds it.
//
// The claim is an exclusive lock of the operating system on a lock file in the table's root
// folder, "kmvcal-REGION.lock"; it ends with the handle that holds it, also when its process is
// killed, so a claim is never left behind. The file itself stays and holds the pid of the last
// process that took the claim, for the message of one that is refused.
//
// The record of a run in progress, "kmvcal-REGION.run" beside it, holds what the outputs a run
// writes held before it wrote, with the headers of their records. It is written to a temporary
// file, flushed to the disk and renamed over the old one, so that a power loss leaves either the
// old or the new record whole. A record that outlives its run (killed, power lost) is how the
// next run finds out, and what it gives back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace support {

/// The files of the claim of the table `region` whose definition files are in `root`.
struct ClaimFiles {
    std::string lock;    // ROOT/kmvcal-REGION.lock
    std::string record;  // ROOT/kmvcal-REGION.run
};

/// The claim files of a table. A region name's bytes other than letters, digits, '-', '_' and
/// '.' are written as %XX in the file names.
ClaimFiles claim_files(const std::string& root, const std::string& region);

/// Who holds a claim.
struct ClaimHolder {
    std::optional<std::int64_t> pid;  // none when its file did not say (yet)
};

/// Why a claim was not taken: another process holds it, or the lock file could not be used.
struct ClaimFailure {
    std::optional<ClaimHolder> holder;  // set when another process holds the claim
    std::string message;                // names the lock file

    bool held() const noexcept { return holder.has_value(); }

    /// The claim of `lock_path` is held by the process `pid` (none: its file did not say).
    static ClaimFailure held_by(std::optional<std::int64_t> pid, const std::string& lock_path);
};

/// An exclusive claim of a table, held until it goes.
class TableClaim {
  public:
    /// Takes the claim of the lock file at `lock_path` (made when missing) at once, without
    /// waiting, and writes this process's pid into it; refused when another holder has it (in
    /// this process or another).
    static std::expected<TableClaim, ClaimFailure> take(const std::string& lock_path);

    /// Who holds the claim of `lock_path`, without taking it: none when nobody does (or the lock
    /// file does not exist). An error names the path.
    static quimbrel::Result<std::optional<ClaimHolder>> holder(const std::string& lock_path);

    TableClaim(TableClaim&&) noexcept;
    TableClaim& operator=(TableClaim&&) noexcept;
    TableClaim(const TableClaim&) = delete;
    TableClaim& operator=(const TableClaim&) = delete;
    /// Releases the claim.
    ~TableClaim();

    const std::string& path() const noexcept { return path_; }

    /// The platform's lock (table_claim_posix.cpp, table_claim_win32.cpp).
    class Lock;

  private:
    TableClaim(std::string path, std::unique_ptr<Lock> lock) noexcept;

    std::string path_;
    std::unique_ptr<Lock> lock_;
};

/// The pid of this process.
std::int64_t this_process_id() noexcept;

/// One record a run writes: its header as the table held it when the run began, and the value
/// it held then, which the run gives back.
struct HeldValue {
    std::size_t index = 0;  // its place in the table
    std::string name;       // "KMVSH_AO_00"
    char type = 0;          // its type letter
    std::int32_t length = 0;
    std::int64_t value = 0;

    friend bool operator==(const HeldValue&, const HeldValue&) = default;
};

/// The record of a run in progress.
struct RunInProgress {
    std::int64_t pid = 0;
    std::string started;  // UTC time stamp
    std::string root;     // the table's root folder, as an absolute path
    std::string region;
    std::vector<HeldValue> values;  // the outputs, then the relay request

    /// The held value of the record `index` named `name`, or null.
    const HeldValue* find(std::size_t index, std::string_view name) const noexcept;

    friend bool operator==(const RunInProgress&, const RunInProgress&) = default;
};

/// The record as the file holds it (one JSON object), and read back; the error of a text that
/// is not a whole record says what is wrong.
std::string record_text(const RunInProgress& record);
quimbrel::Result<RunInProgress> parse_record(std::string_view text);

/// Writes the record to `path` durably: to PATH.tmp, flushed to the disk, renamed over `path`,
/// and the folder flushed. Errors name the path.
quimbrel::Result<> write_record(const std::string& path, const RunInProgress& record);
/// The record at `path`; none when there is no file. An error (a file that is not a whole
/// record) names the path.
quimbrel::Result<std::optional<RunInProgress>> read_record(const std::string& path);
/// Removes the record at `path` durably; no file is no error.
quimbrel::Result<> remove_record(const std::string& path);

/// The platform's half of a durable replace: `text` to `temporary`, flushed, then renamed over
/// `path`, the rename itself flushed. And a durable removal. Errors name the path.
quimbrel::Result<> replace_durably(const std::string& path, const std::string& temporary,
                                   std::string_view text);
quimbrel::Result<> remove_durably(const std::string& path);

}  // namespace support
