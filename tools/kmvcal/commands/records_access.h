// How the commands reach the records: the choice's warnings said, the store opened, and the
// local dates and times the queries are given in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/records/records.h"

namespace kmvcal {

/// Says the choice's warnings (a password on the command line, a deprecated option) on
/// standard error.
void say_warnings(const RecordsChoice& choice);

/// Says the choice's warnings, then opens its store for runs and queries (OpenMode::use). The
/// error names the place as shown().
quimbrel::Result<std::unique_ptr<RecordsStore>> open_store(const RecordsChoice& choice);

/// open_store for a command that only reads: null when the records are a file that does not
/// exist yet (nothing recorded, and a query makes no file).
quimbrel::Result<std::unique_ptr<RecordsStore>> open_store_to_read(const RecordsChoice& choice);

/// Today's local date, YYYY-MM-DD.
std::string local_today();

/// The UTC time stamp of `text`: a local date YYYY-MM-DD (its local midnight), or a UTC time
/// stamp as the records keep them ("2026-12-01T08:00:00Z", the seconds' fraction optional).
quimbrel::Result<std::string> since_stamp(std::string_view text);

}  // namespace kmvcal
