// The records as a history file: one JSON line per run, appended. What the Windows build keeps,
// and what --history names; it has no reference register and its sequences are its own file's.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "tools/kmvcal/records/records.h"

namespace kmvcal {

/// The history file at `path` as a store. `mode` use: the file is opened for appending when a
/// run is added (made then; its folder must exist), read when asked; a missing file holds no
/// runs. Devices are those of its runs, every one with the default interval; set_interval, the
/// reference register and init are refused with a message that names a records database.
quimbrel::Result<std::unique_ptr<RecordsStore>> open_history_file_store(const std::string& path);

}  // namespace kmvcal
