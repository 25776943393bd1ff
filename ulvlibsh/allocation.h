// Attachment to the shared variable table, and the item handles that share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ulvlibsh/record.h"

namespace ulvlibsh {

namespace detail {
class Region;
}

/// Where the table's schema and region are. The bench installation uses defaults(); tests and
/// side tools name their own.
struct LibShSettings {
    std::string kmvsh_path;   // first definition file, prefix "KMVSH"
    std::string memsh_path;   // second definition file, prefix "MEMSH"
    std::string region_name;  // the region's name, without any namespace prefix
    /// How long attachment waits at most for another process that holds the region locked or
    /// has not sized it yet: the build's setting (5 s in an installation).
    std::chrono::milliseconds wait_limit{5000};

    /// The build-time settings: ULVANE_ROOT/kmvsh.mem, ULVANE_ROOT/memsh.mem, LIBSH_REGION_NAME,
    /// and the build's wait limit.
    static LibShSettings defaults();
    /// The definition files in `root`, and `region_name`, with the build's wait limit.
    static LibShSettings in(const std::string& root, const std::string& region_name);
};

/// Largest table whose size fits in the 32 bits that the region is requested with.
inline constexpr std::uint64_t MAX_ITEM_COUNT = 0xFFFF'FFFFull / ITEM_SIZE;

/// THE_SIZE of a table of `count` records, or nothing when it does not fit in 32 bits.
constexpr std::optional<std::uint64_t> table_size(std::uint64_t count) noexcept {
    if (count > MAX_ITEM_COUNT) {
        return std::nullopt;
    }
    return count * ITEM_SIZE;
}

class LibShItem;

/// Polled while an attachment waits for another process; true gives the attachment up.
using LibShStopRequested = std::function<bool()>;

/// What the region's name leads to now, next to the region this process attached.
enum class LibShRegionName {
    ours,   // this process's region
    gone,   // nothing: someone removed the name
    other,  // another region of that name, created after ours lost it
};

/// One attachment to the region: its mapping and the number of records. Releasing it unmaps the
/// view, then closes the mapping.
class LibShAllocation {
  public:
    /// Attaches with the build-time settings. Every failure is a fatal error.
    static LibShAllocation new_();
    /// Attaches with explicit settings: reads both definition files, checks every entry, creates
    /// or opens the region and maps it. Records that already carry a header (written by another
    /// process) must carry ours: the first that differs in name, type letter or length is a
    /// fatal error that names it and both definition files, and nothing is written. Records
    /// whose header is all zero get ours; records beyond ours (a driver that knows more
    /// variables) are left as they are. A wait for another process is bounded (see attach).
    static LibShAllocation new_(const LibShSettings& settings);
    /// new_, watching `stop_requested` while it waits for another process (one that holds the
    /// region locked, or has created it and not yet sized it): when it reads true there, nothing
    /// is attached or written and the result is empty; without a wait it is not read. After a
    /// fifth of the settings' wait limit a WARN record says what is awaited; at the limit the
    /// wait is a fatal error.
    static std::optional<LibShAllocation> attach(const LibShSettings& settings,
                                                 const LibShStopRequested& stop_requested);

    LibShAllocation(LibShAllocation&& other) noexcept;
    LibShAllocation& operator=(LibShAllocation&&) = delete;
    /// Unmaps the view, then closes the mapping.
    ~LibShAllocation();

    /// Consumes the attachment: one item per record, item k referring to record k, all sharing
    /// ownership of the mapping, which goes with the last of them.
    std::vector<LibShItem> into_items() &&;

    /// Base address of the view; record k is at addr() + k * ITEM_SIZE.
    std::byte* addr() const noexcept { return base_; }
    /// THE_COUNT, the number of records.
    std::uint64_t item_count() const noexcept { return item_count_; }
    /// The region's name as the platform knows it, for messages.
    const std::string& region_name() const noexcept;
    /// What the region's name leads to now: still this region, nothing, or another region.
    LibShRegionName name_state() const;
    /// True when no other process held the region when this one attached: it was created
    /// zero-filled for this attachment. Another attachment in the same process counts as
    /// another holder.
    bool first_holder() const noexcept { return first_holder_; }
    /// Stops the program with a fatal error when the region has shrunk underneath this process.
    void check_size() const;
    /// True when the region has shrunk underneath this process (check_size would stop it).
    bool shrunk() const;

  private:
    LibShAllocation(std::unique_ptr<detail::Region> region, std::uint64_t item_count) noexcept;

    std::unique_ptr<detail::Region> region_;
    std::byte* base_;  // the view's base address, nullptr once moved from
    std::uint64_t item_count_;
    bool first_holder_;
};

/// A handle to one record: a shared owner of the attachment and a pointer to the record. The
/// accessors each make one naturally aligned load or store of the value at the start of `data`,
/// straight in the region, little-endian; they ignore `type_` and `length`. An access that met a
/// region shrunk by another process underneath this one is a fatal error right after it.
class LibShItem {
  public:
    LibShItem(std::shared_ptr<const LibShAllocation> owner, LibShItemRaw* record) noexcept
        : owner_(std::move(owner)), record_(record) {}

    /// The record in the region. Stops the program for an item without one.
    LibShItemRaw& raw() const;
    /// The attachment the record belongs to. Stops the program for an item without one.
    const LibShAllocation& allocation() const;
    /// The record's index in the table.
    std::size_t index() const;

    /// The signed 16-bit value in `data` bytes 0 and 1.
    std::int16_t read_short() const;
    /// Stores `value` in `data` bytes 0 and 1; bytes 2 to 63 stay as they are.
    void write_short(std::int16_t value) const;
    /// Stores `value` in `data` byte 0; bytes 1 to 63 stay as they are.
    void write_byte(std::uint8_t value) const;

    /// The value's first 1, 2, 4 or 8 bytes as an unsigned number, in one load of that width.
    std::uint8_t read_u8() const;
    std::uint16_t read_u16() const;
    std::uint32_t read_u32() const;
    std::uint64_t read_u64() const;
    /// Stores `value` in the value's first 1, 2, 4 or 8 bytes, in one store of that width; the
    /// other bytes stay as they are.
    void write_u8(std::uint8_t value) const;
    void write_u16(std::uint16_t value) const;
    void write_u32(std::uint32_t value) const;
    void write_u64(std::uint64_t value) const;
    /// Copies the value's first `out.size()` bytes (at most 64), one byte at a time in ascending
    /// order.
    void read_bytes(std::span<std::uint8_t> out) const;
    /// Stores `bytes` (at most 64) from the value's first byte, one byte at a time in ascending
    /// order; the bytes after them stay as they are.
    void write_bytes(std::span<const std::uint8_t> bytes) const;

  private:
    std::shared_ptr<const LibShAllocation> owner_;
    LibShItemRaw* record_;
};

}  // namespace ulvlibsh
