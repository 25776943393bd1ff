// The checks that keep a long-running program honest about the table it attached: another
// process may shrink the region, take its name away, or attach later with other definition files
// and rename the records this program reads and writes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ulvlibsh/allocation.h"
#include "ulvlibsh/record.h"

namespace ulvlibsh {

/// Watches the region of an attachment and the headers of the records a program uses. The
/// program calls check() about once a second and check_records() right before it writes.
/// LibShTable holds one for each attachment.
class LibShWatch {
  public:
    /// Watches the region of `allocation`, which must outlive the watch, and no record yet.
    explicit LibShWatch(const LibShAllocation& allocation) noexcept : allocation_(&allocation) {}

    /// Remembers the headers that `records` (items of the watched attachment, none null) carry
    /// now, as attachment left them, and watches them from now on.
    void add(std::span<const LibShItem* const> records);

    /// A fatal error when the region has shrunk or a watched record's header has changed. The
    /// first time the region's name no longer leads to this region (removed, or naming a region
    /// created since), one WARN record says so: a driver started from then on attaches to
    /// another table and will not see this program's.
    void check();

    /// A fatal error when a watched record's header has changed: a process that attached later
    /// with other definition files has renamed it, and a write would land on another variable.
    void check_records() const;

    /// What check() or check_records() would stop the program for, without stopping it: the
    /// region has shrunk or a watched record's header has changed. Also that the region's name
    /// no longer leads to this region. Empty while none of that is so. A program that must not
    /// write to a table another process has changed (while it gives values back after a fatal
    /// error, say) asks this first.
    std::optional<std::string> changed() const;

    /// The part of changed() that makes a write unsafe: the region has shrunk or a watched
    /// record's header has changed. A region that only lost its name is still the table of the
    /// processes that mapped it (a driver among them), and its records are where they were, so
    /// this stays empty for it.
    std::optional<std::string> damaged() const;

  private:
    struct Watched {
        const LibShItem* item = nullptr;
        LibShHeader header;
    };
    const LibShAllocation* allocation_;
    std::vector<Watched> watched_;
    bool name_reported_ = false;
};

}  // namespace ulvlibsh
