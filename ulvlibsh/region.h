// The named shared-memory region that holds the table, behind one small platform seam.
//
// The region exists while some process holds it. A process that attaches first gets a zero-filled
// region of the requested size; later processes open it as it is, and its existing size applies.
// Every failure is a fatal error: attachment has no error result.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "ulvlibsh/allocation.h"

namespace ulvlibsh::detail {

/// Polled while an attachment waits for the region; true gives up the wait.
using StopRequested = std::function<bool()>;

/// Set once a region shrank underneath a mapping of this process and an access beyond its new
/// end was caught. From then on that mapping reads zeros and takes writes into nothing; the
/// typed accessors test the flag after every access and stop the program.
inline std::atomic<bool> region_fault{false};

/// How long an attachment waits for another process at most, unless its settings say otherwise.
inline constexpr std::chrono::milliseconds DEFAULT_WAIT_LIMIT{5000};

class Region {
  public:
    /// Creates or opens the region `name` and maps it whole, read-write. `size` is THE_SIZE, the
    /// size a new region gets; an existing region smaller than it is refused. Waits for another
    /// process (one that holds the region locked or has not sized it yet) are bounded: after a
    /// fifth of `wait_limit` (a second of the usual 5 s) a WARN record says what is awaited,
    /// after `wait_limit` the wait is a fatal error. `stop_requested` is polled while it waits:
    /// when it reads true the attempt is given up, nothing is mapped or written, and the result
    /// is empty. Without a wait it is not read.
    static std::optional<Region> open(const std::string& name, std::uint64_t size,
                                      const StopRequested& stop_requested,
                                      std::chrono::milliseconds wait_limit = DEFAULT_WAIT_LIMIT);
    /// The same without a stop request to watch.
    static Region open(const std::string& name, std::uint64_t size);

    Region(Region&& other) noexcept
        : name_(std::move(other.name_)),
          handle_(other.handle_),
          base_(std::exchange(other.base_, nullptr)),
          size_(other.size_),
          slot_(std::exchange(other.slot_, -1)),
          created_(other.created_) {}
    Region& operator=(Region&&) = delete;
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    /// Unmaps the view, then closes the handle (results ignored).
    ~Region() { release(); }

    /// Base address of the view (page-aligned).
    std::byte* base() const noexcept { return base_; }
    /// Size of the view in bytes (at least the size asked for).
    std::uint64_t size() const noexcept { return size_; }
    /// The platform handle's value, for the trace message.
    std::uintptr_t handle() const noexcept { return handle_; }
    /// The region's name as the platform knows it ("/libshvariables" on POSIX).
    const std::string& name() const noexcept { return name_; }
    /// True when no other process held the region when this one opened it: it was created, or
    /// sized afresh over what a dead holder left, zero-filled for this opening. Another opening
    /// in the same process counts as another holder.
    bool created() const noexcept { return created_; }

    /// What the name leads to now. Where a held region's name cannot be taken away (Windows),
    /// always `ours`.
    LibShRegionName name_state() const;
    /// The region's size now; smaller than size() when another process shrank it.
    std::uint64_t current_size() const;

  private:
    Region(std::string name, std::uintptr_t handle, std::byte* base, std::uint64_t size, int slot,
           bool created) noexcept
        : name_(std::move(name)),
          handle_(handle),
          base_(base),
          size_(size),
          slot_(slot),
          created_(created) {}
    /// Unmaps and closes (the platform's part); nothing for a moved-from region.
    void release() noexcept;

    std::string name_;
    std::uintptr_t handle_;
    std::byte* base_;
    std::uint64_t size_;
    int slot_;      // the platform's record of this mapping, -1 for none
    bool created_;  // see created()
};

/// Releases every region this process holds, at once and without waiting for anything, for a
/// process that must end now while another of its threads may still be using the regions: as
/// at a normal release, the last holder removes the name. What such a thread reads or writes
/// afterwards goes into memory of its own. The process must end right after.
void release_regions_for_exit() noexcept;

}  // namespace ulvlibsh::detail
