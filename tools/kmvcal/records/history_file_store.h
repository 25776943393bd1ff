// The records as a history file: one JSON line per run, appended. What the Windows build keeps,
// and what --history names; it has no reference register and its sequences are its own file's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "tools/kmvcal/records/records.h"

namespace kmvcal {

/// The largest history file read: some 10^5 runs of eight channels, twice over.
inline constexpr std::uintmax_t MAX_HISTORY_FILE_BYTES = 512u << 20;

/// The history file at `path` as a store: opened for appending when a run is added (made then),
/// read when asked; a missing file holds no runs. Refused at once when the path is there but not
/// a regular file (a FIFO, a device, a folder), or when its folder does not exist, so that a run
/// it could not take ends before it starts. Devices are those of its runs, every one with the
/// default interval; set_interval, the reference register and init are refused with a message that
/// names a records database.
quimbrel::Result<std::unique_ptr<RecordsStore>> open_history_file_store(const std::string& path);

}  // namespace kmvcal
