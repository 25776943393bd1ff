// The record of a sweep in progress as kmvcal keeps it: a file beside the table's lock (see
// support/table_claim.h) that holds the outputs' and the relay request's values from before the
// sweep's first write, with the headers of their records; and what becomes of a record that a
// run left behind (killed, power lost): its values given back to the same table, by the next
// sweep or by `kmvcal restore`.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "support/table_claim.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/live/run_record.h"
#include "ulvlibsh/table.h"

namespace kmvcal {

/// Tells the operator one line.
using Say = std::function<void(std::string_view)>;

/// The error of a claim of the table that was not taken: another process holds it ("the table
/// is in use by another sweep: process 12 holds PATH; OUTCOME") or its lock file failed.
quimbrel::Error refused_claim(const support::ClaimFailure& failure, std::string_view outcome);

/// The table's root folder as a record names it: absolute, without "." and "..".
std::string record_root(const std::string& root);

/// A sweep's RunRecord in the file `path`, for the attached `table` at `place`.
class FileRunRecord final : public RunRecord {
  public:
    /// `say` gets a line when the record could not be removed at the end.
    FileRunRecord(const ulvlibsh::LibShTable& table, TablePlace place, std::string path, Say say);

    /// Writes the record durably: the values of `saved` with the headers of their records (the
    /// outputs of its channels and the relay request, as the table's catalogue finds them).
    quimbrel::Result<> saving(const SavedOutputs& saved) override;
    /// Removes the record (a failure is said: the file stays for `kmvcal restore`).
    void given_back() noexcept override;

    /// The record as saving() writes it.
    support::RunInProgress record_of(const SavedOutputs& saved) const;

  private:
    const ulvlibsh::LibShTable* table_;
    TablePlace place_;
    std::string path_;
    Say say_;
};

/// Why a record cannot be given back to `table` at `place`: another root or region, or a held
/// record whose header is no longer what the run saw. Empty when it can.
std::optional<std::string> record_mismatch(const support::RunInProgress& record,
                                           const ulvlibsh::LibShTable& table,
                                           const TablePlace& place);

/// "KMVSH_AO_00 = 100, KMVSH_KMVSetOutputRelay = 0": the record's values as the operator sets
/// them.
std::string held_values_text(const support::RunInProgress& record);

/// What became of the record of a run that did not finish.
enum class Unfinished {
    none,        // there was none
    given_back,  // its values were given back and the record removed
};

/// Looks for the record that a run which did not finish left at `path`. When there is one for
/// this table, says so, gives its values back to `table`, says what it wrote and removes the
/// record. A record of another table (see record_mismatch) or one that cannot be read is an
/// error that says why and what to do; nothing is written then. The caller holds the table's
/// claim.
quimbrel::Result<Unfinished> give_back_unfinished(ulvlibsh::LibShTable& table,
                                                  const TablePlace& place, const std::string& path,
                                                  const Say& say);

}  // namespace kmvcal
