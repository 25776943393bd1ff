/*
 * Compares a shared region and its watched records with what was noted earlier, and turns a
 * difference into a stop, a text or a warning. check() and check_records() end the program, while
 * damaged() and changed() return the reason and leave the decision to the caller. Records are
 * compared by header alone, so new values in them never count as a change.
 */
#include "ulvlibsh/watch.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/panic.h"

namespace ulvlibsh {

void LibShWatch::add(std::span<const LibShItem* const> records) {
    watched_.reserve(watched_.size() + records.size());
    for (const LibShItem* item : records) {
        // The header is copied and the item kept by pointer, so the items must stay where they are
        // while they are watched.
        watched_.push_back(Watched{item, LibShHeader::of(item->raw())});
    }
}

void LibShWatch::check_records() const {
    for (const Watched& w : watched_) {
        const LibShHeader now = LibShHeader::of(w.item->raw());
        // The first record that differs ends the program; later ones are not reported.
        if (now != w.header) {
            base::panic(fmt::format(
                "record {} of shared region {} is now {}, no longer {}: a process attached "
                "later with other definition files and renamed it; stopping before any further "
                "write",
                w.item->index(), w.item->allocation().region_name(), now.text(), w.header.text()));
        }
    }
}

std::optional<std::string> LibShWatch::damaged() const {
    const LibShAllocation& allocation = *allocation_;
    // Size comes first: reading a header beyond the end of a shrunk region could itself crash the
    // program.
    if (allocation.shrunk()) {
        return fmt::format("shared region {} shrank underneath this program",
                           allocation.region_name());
    }
    for (const Watched& w : watched_) {
        const LibShHeader now = LibShHeader::of(w.item->raw());
        if (now != w.header) {
            return fmt::format("record {} of shared region {} is now {}, no longer {}",
                               w.item->index(), allocation.region_name(), now.text(),
                               w.header.text());
        }
    }
    return std::nullopt;
}

std::optional<std::string> LibShWatch::changed() const {
    // Damage outranks a lost name: when both are true, the text names the damage.
    if (std::optional<std::string> damage = damaged()) {
        return damage;
    }
    const LibShAllocation& allocation = *allocation_;
    switch (allocation.name_state()) {
        case LibShRegionName::ours:
            return std::nullopt;
        case LibShRegionName::gone:
            return fmt::format("shared region {} was removed by another process",
                               allocation.region_name());
        case LibShRegionName::other:
            break;
    }
    return fmt::format("shared region {} now names another table", allocation.region_name());
}

void LibShWatch::check() {
    const LibShAllocation& allocation = *allocation_;
    // Comes before the records, whose headers may no longer be readable in a shrunk region.
    allocation.check_size();
    check_records();
    // Silences the name warning alone; size and headers are still checked on each call.
    if (name_reported_) {
        return;
    }
    const LibShRegionName name = allocation.name_state();
    if (name == LibShRegionName::ours) {
        return;
    }
    // Never reset, so a name first gone and later taken by another table is warned of once.
    name_reported_ = true;
    base::log::Logger& log = base::log::target("ulvlibsh");
    if (name == LibShRegionName::gone) {
        QLOG_WARN(log,
                  "shared region {} was removed by another process: this program goes on with its "
                  "table, but a driver started from now on creates a table of its own and will "
                  "not see this program's",
                  allocation.region_name());
    } else {
        QLOG_WARN(log,
                  "shared region {} now names another table, created after this one lost its "
                  "name: this program goes on with its table, but a driver started from now on "
                  "attaches to the other one and will not see this program's",
                  allocation.region_name());
    }
}

}  // namespace ulvlibsh
