#include "tests/harness/test_driver.h"

#include <atomic>

#include <gtest/gtest.h>

namespace quimbrel::testing {

TestDriver::TestDriver(const ProgramRoot& root)
    : table_(ulvlibsh::LibShTable::attach(ulvlibsh::LibShSettings::in(root.dir(), root.region()))),
      catalogue_(table_.catalogue()) {}

void TestDriver::set_ai(std::size_t channel, std::int16_t value) const {
    if (channel >= catalogue_.ai.size()) {
        ADD_FAILURE() << "the table has no AI channel " << channel;
        return;
    }
    catalogue_.ai[channel]->write_short(value);
}

void TestDriver::set_ai(std::span<const std::int16_t> values) const {
    for (std::size_t i = 0; i < values.size(); ++i) {
        set_ai(i, values[i]);
    }
}

void TestDriver::set_ao(std::size_t channel, std::int16_t value) const {
    if (channel >= catalogue_.ao.size()) {
        ADD_FAILURE() << "the table has no AO channel " << channel;
        return;
    }
    catalogue_.ao[channel]->write_short(value);
}

std::int16_t TestDriver::ao(std::size_t channel) const {
    if (channel >= catalogue_.ao.size()) {
        ADD_FAILURE() << "the table has no AO channel " << channel;
        return 0;
    }
    return catalogue_.ao[channel]->read_short();
}

std::vector<std::int16_t> TestDriver::ao_values() const {
    std::vector<std::int16_t> values;
    for (const ulvlibsh::LibShItem* item : catalogue_.ao) {
        values.push_back(item->read_short());
    }
    return values;
}

std::uint8_t TestDriver::relay() const {
    // The program stores the byte from another process; one atomic load sees it whole.
    return std::atomic_ref<std::uint8_t>(catalogue_.set_output_relay->raw().data[0]).load();
}

void TestDriver::set_relay(std::uint8_t value) const {
    catalogue_.set_output_relay->write_byte(value);
}

}  // namespace quimbrel::testing
