/*
 * Carries the sweep's reads and writes to records of an attached table. use() comes first: it
 * turns channel numbers into two parallel lists of catalogue records, and the calls taking a
 * position k go through those lists, throwing for a k outside them. Relay, watchdog and status
 * calls go straight to the catalogue and need no selection.
 */
#include "tools/kmvcal/live/table_bench.h"

#include "base/utf8.h"
#include "ulvlibsh/device.h"

namespace kmvcal {
namespace {

std::string name_of(const ulvlibsh::LibShItem& item) {
    return base::utf8::shown(item.raw().name_text());
}

}  // namespace

TableBench::TableBench(ulvlibsh::LibShTable& table) : table_(table), vars_(table.catalogue()) {}

std::size_t TableBench::analog_pairs() const {
    return ulvlibsh::analog_pairs(vars_);
}

void TableBench::use(std::span<const std::size_t> channels) {
    outputs_.clear();
    inputs_.clear();
    // Position k follows the caller's order: channels {2, 0} put output 2 at k = 0 and output 0 at
    // k = 1. A channel lacking either record throws here.
    for (const std::size_t c : channels) {
        outputs_.push_back(vars_.ao.at(c));
        inputs_.push_back(vars_.ai.at(c));
    }
    // The shared records are watched beside the selected channels, so the table's checks cover
    // them too.
    std::vector<const ulvlibsh::LibShItem*> used = outputs_;
    used.insert(used.end(), inputs_.begin(), inputs_.end());
    used.push_back(vars_.set_output_relay);
    used.push_back(vars_.get_output_relay);
    used.push_back(vars_.connect_status);
    used.push_back(vars_.watchdog);
    table_.watch(used);
}

// Copies up to the shorter of the two lengths; surplus elements of counts keep their old values.
void TableBench::read_inputs(std::span<std::int16_t> counts) const {
    for (std::size_t k = 0; k < inputs_.size() && k < counts.size(); ++k) {
        counts[k] = inputs_[k]->read_short();
    }
}

void TableBench::write_output(std::size_t k, std::int16_t value) {
    outputs_.at(k)->write_short(value);
}

void TableBench::write_relay_request(std::uint8_t value) {
    vars_.set_output_relay->write_byte(value);
}

std::string TableBench::output_name(std::size_t k) const {
    return name_of(*outputs_.at(k));
}

std::string TableBench::input_name(std::size_t k) const {
    return name_of(*inputs_.at(k));
}

std::string TableBench::relay_name() const {
    return name_of(*vars_.set_output_relay);
}

std::string TableBench::watchdog_name() const {
    return name_of(*vars_.watchdog);
}

}  // namespace kmvcal

namespace kmvcal {

std::string TableBench::relay_state_name() const {
    return name_of(*vars_.get_output_relay);
}

std::string TableBench::connect_status_name() const {
    return name_of(*vars_.connect_status);
}

bool TableBench::reachable_by_name() const {
    return table_.allocation().name_state() == ulvlibsh::LibShRegionName::ours;
}

}  // namespace kmvcal
