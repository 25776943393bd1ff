// Test support: a table of our own in a temporary folder, with a region name no other test uses,
// and a log sink that captures records.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "testing/temp_files.h"
#include "ulvlibsh/allocation.h"
#include "ulvlibsh/table.h"

namespace ulvlibsh::testing {

/// The ten variables every table must hold, as lines of the first definition file.
std::string required_lines();

/// A temporary folder holding kmvsh.mem and memsh.mem, and a region name of its own. The folder
/// is removed when the table goes.
class TempTable {
  public:
    TempTable(std::string_view kmvsh, std::string_view memsh);
    TempTable(const TempTable&) = delete;
    TempTable& operator=(const TempTable&) = delete;

    /// Rewrites one of the definition files.
    void write_kmvsh(std::string_view bytes) const;
    void write_memsh(std::string_view bytes) const;

    const std::string& dir() const { return dir_; }
    const std::string& region() const { return region_; }
    LibShSettings settings() const { return LibShSettings::in(dir_, region_); }

  private:
    qtest::TempDir folder_;
    std::string dir_;
    std::string region_;
};

/// A table of our own holding the required variables, KMVSH_AI_00 onwards and KMVSH_AO_00
/// onwards, attached, with its catalogue resolved.
struct AttachedTable {
    AttachedTable(std::size_t ai_channels, std::size_t ao_channels);

    TempTable table;
    LibShTable attached;
    const LibShCached& catalogue;
};

/// Runs `body` as the program's main thread does and ends the process with the status main would
/// give: 0, or 101 after a fatal error. For death tests.
[[noreturn]] void exit_like_main(const std::function<void()>& body);

/// One record as a capturing sink saw it.
struct CapturedRecord {
    base::log::Level level;
    std::string target;
    std::string message;
};

/// Captures every record of every target while it lives, with the global level at `level`.
class CapturedLog {
  public:
    explicit CapturedLog(base::log::Level level);
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    ~CapturedLog();

    std::vector<CapturedRecord> records() const;
    /// The messages alone, in order.
    std::vector<std::string> messages() const;

  private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace ulvlibsh::testing
