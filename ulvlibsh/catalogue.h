// The name map of an attached table, and the catalogue of the driver's variables: ten required
// single variables and five channel families, resolved by name once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ulvlibsh/allocation.h"

namespace ulvlibsh {

/// Record name to item, for the items of one attachment. Of several records with one name, the
/// one with the highest index wins. The map holds its own copy of every name (in one block), so
/// a record renamed later in the region does not change what it finds; it refers to the items
/// and must not outlive their list.
class LibShNameMap {
  public:
    /// An empty map.
    LibShNameMap() = default;

    /// The item whose record carries `name`, or null.
    const LibShItem* find(std::string_view name) const noexcept;
    /// The number of distinct names.
    std::size_t size() const noexcept { return size_; }

  private:
    friend LibShNameMap build_name_map(const std::vector<LibShItem>& items);

    // One slot of the open-addressing table: the record holding the name, plus one (0 for an
    // empty slot), and the high half of the name's hash, which spares most comparisons.
    struct Slot {
        std::uint32_t record_plus_one = 0;
        std::uint32_t tag = 0;
    };

    std::string_view name_of(std::size_t record) const noexcept {
        return std::string_view(names_).substr(starts_[record],
                                               starts_[record + 1] - starts_[record]);
    }
    // The index of the slot that holds `name`, or of the empty slot where it would go.
    std::size_t slot_index(std::string_view name, std::uint64_t hash) const noexcept;

    const LibShItem* items_ = nullptr;  // item k is items_[k]
    std::string names_;                 // every record's name, back to back
    // Record k's name is names_[starts_[k], starts_[k + 1]): a table has fewer than 2^32 / 328
    // records of at most 255 name bytes each, so 32 bits reach every byte.
    std::vector<std::uint32_t> starts_;
    std::vector<Slot> slots_;  // a power of two in size, at most half full
    std::size_t size_ = 0;
};

/// Builds the name map of `items`: every record's name is copied into one block, then entered in
/// list order, a later record replacing an earlier one of the same name. A record name that is not
/// valid UTF-8 is a fatal error. The map must not outlive `items`.
LibShNameMap build_name_map(const std::vector<LibShItem>& items);

/// References into the item list; the catalogue owns its lists, not the items, and must not
/// outlive the item list.
struct LibShCached {
    const LibShItem* errors_in;
    const LibShItem* errors_out;
    const LibShItem* connect_status;
    const LibShItem* connect_indikator;
    const LibShItem* get_output_relay;
    const LibShItem* set_output_relay;
    const LibShItem* zero_counter;
    const LibShItem* last_contact;
    const LibShItem* last_data;
    const LibShItem* watchdog;
    std::vector<const LibShItem*> di;     // KMVSH_DI_000, KMVSH_DI_001, ...
    std::vector<const LibShItem*> ai;     // KMVSH_AI_00, KMVSH_AI_01, ...
    std::vector<const LibShItem*> do_;    // KMVSH_DO_000, ...
    std::vector<const LibShItem*> ao;     // KMVSH_AO_00, ...
    std::vector<const LibShItem*> count;  // KMVSH_Count_0, ...

    /// Resolves the catalogue. A missing required variable is a fatal error that names it;
    /// a family ends at its first missing index and may be empty.
    static LibShCached new_(const LibShNameMap& names);
};

}  // namespace ulvlibsh
