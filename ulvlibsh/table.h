// The library's entry point for a program on the shared variable table: one attachment with its
// items, their name map and, on request, the catalogue, owned together and released in reverse.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ulvlibsh/allocation.h"
#include "ulvlibsh/catalogue.h"
#include "ulvlibsh/watch.h"

namespace ulvlibsh {

/// How often a running program checks its table (see LibShTable::check_if_due).
inline constexpr std::chrono::seconds CHECK_PERIOD{1};

/// An attached table. A driver or a monitor attaches once at start-up:
///
///     ulvlibsh::LibShTable table = ulvlibsh::LibShTable::attach();
///     const ulvlibsh::LibShCached& vars = table.catalogue();
///     table.watch(records_this_program_writes);
///     ... vars.ai[0]->read_short() ...; table.check() about once a second ...
///
/// The items, the name map and the catalogue refer to each other and to the mapping; the table
/// keeps them in that order and releases them in reverse, the mapping going with the last item.
/// Moving a table keeps every item where it is, so references into it stay valid.
class LibShTable {
  public:
    /// Attaches with `settings` (see LibShAllocation::new_) and builds the name map. Every
    /// failure is a fatal error.
    static LibShTable attach(const LibShSettings& settings = LibShSettings::defaults());
    /// The same, watching `stop_requested` while the attachment waits for another process (see
    /// LibShAllocation::attach): empty when a stop came first, with nothing attached or written.
    static std::optional<LibShTable> attach(const LibShSettings& settings,
                                            const LibShStopRequested& stop_requested);

    LibShTable(LibShTable&&) noexcept = default;
    LibShTable& operator=(LibShTable&&) = delete;
    ~LibShTable() = default;

    /// One item per record, item k referring to record k.
    const std::vector<LibShItem>& items() const noexcept { return items_; }
    /// The name map of the items.
    const LibShNameMap& names() const noexcept { return names_; }
    /// The item whose record carries `name` (the last of several), or null.
    const LibShItem* find(std::string_view name) const noexcept { return names_.find(name); }
    /// The attachment: the region's name, the record count.
    const LibShAllocation& allocation() const noexcept { return items_.front().allocation(); }
    /// True when no other process held the region when this table attached: it was created
    /// zero-filled for this attachment (see LibShAllocation::first_holder).
    bool first_holder() const noexcept { return allocation().first_holder(); }

    /// The catalogue of the driver's variables, resolved on the first call. A missing required
    /// variable is a fatal error then, so a program that shows any table asks for it only when
    /// it needs the driver's variables.
    const LibShCached& catalogue();

    /// Adds `records` (items of this table) to those whose headers check() and check_records()
    /// compare with the headers they carry now.
    void watch(std::span<const LibShItem* const> records) { watch_.add(records); }
    /// A fatal error when the region has shrunk or a watched record's header has changed; one
    /// WARN record the first time the region's name no longer leads to this table. A running
    /// program calls it about once a second.
    void check() { watch_.check(); }
    /// check() at the first call, and then whenever CHECK_PERIOD or more has passed on the
    /// caller's clock (`now`) since the check before: a program's loop calls it on every turn
    /// instead of keeping a timer of its own. True when it checked.
    bool check_if_due(std::chrono::steady_clock::time_point now);
    /// A fatal error when a watched record's header has changed. A program calls it right
    /// before it writes, so that no write lands on another variable.
    void check_records() const { watch_.check_records(); }
    /// What another process changed of the region or the watched records, without stopping
    /// the program (see LibShWatch::changed); empty while nothing has changed.
    std::optional<std::string> changed() const { return watch_.changed(); }
    /// What of changed() makes a write unsafe: the region shrank or a watched record was
    /// renamed (see LibShWatch::damaged); empty for a region that only lost its name.
    std::optional<std::string> damaged() const { return watch_.damaged(); }

  private:
    /// Takes over `allocation`, which holds at least one record: attachment refuses definition
    /// files without entries, so items_ is never empty.
    explicit LibShTable(LibShAllocation allocation);

    // In order of creation: released in reverse.
    std::vector<LibShItem> items_;
    LibShNameMap names_;
    std::optional<LibShCached> catalogue_;
    LibShWatch watch_;
    std::optional<std::chrono::steady_clock::time_point> checked_;  // by check_if_due
};

}  // namespace ulvlibsh
