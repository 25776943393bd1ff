/*
 * Each member is built from the ones before it: the attachment's items move in first, and the name
 * map and the watch are then made from the stored items.
 */
#include "ulvlibsh/table.h"

#include <utility>

namespace ulvlibsh {

LibShTable::LibShTable(LibShAllocation allocation)
    : items_(std::move(allocation).into_items()),
      names_(build_name_map(items_)),
      watch_(items_.front().allocation()) {}

bool LibShTable::check_if_due(std::chrono::steady_clock::time_point now) {
    // The first call finds checked_ empty and so checks. With the period of 1 s, a call 900 ms
    // after the last check returns false, and one at exactly 1 s checks again.
    if (checked_ && now - *checked_ < CHECK_PERIOD) {
        return false;
    }
    checked_ = now;
    check();
    return true;
}

LibShTable LibShTable::attach(const LibShSettings& settings) {
    return *attach(settings, LibShStopRequested());
}

std::optional<LibShTable> LibShTable::attach(const LibShSettings& settings,
                                             const LibShStopRequested& stop_requested) {
    std::optional<LibShAllocation> allocation = LibShAllocation::attach(settings, stop_requested);
    if (!allocation) {
        return std::nullopt;
    }
    return LibShTable(std::move(*allocation));
}

const LibShCached& LibShTable::catalogue() {
    if (!catalogue_) {
        catalogue_ = LibShCached::new_(names_);
    }
    return *catalogue_;
}

}  // namespace ulvlibsh
