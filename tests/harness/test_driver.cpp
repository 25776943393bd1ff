/*
 * Plays a live driver on the shared table: one background thread keeps the watchdog counting while
 * the test's thread writes inputs and reads what the program under test put into the outputs and
 * the relay request. The mutex guards the pause flag and is held during each count; the condition
 * variable wakes the thread for a resume. Channel accessors check the index against the catalogue
 * first.
 */
#include "tests/harness/test_driver.h"

#include <atomic>

#include <gtest/gtest.h>

namespace quimbrel::testing {

// The thread starts last, once the catalogue, mutex and flag it uses exist. On destruction the
// jthread asks it to stop and joins it before any of them goes.
TestDriver::TestDriver(const ProgramRoot& root)
    : table_(ulvlibsh::LibShTable::attach(ulvlibsh::LibShSettings::in(root.dir(), root.region()))),
      catalogue_(table_.catalogue()),
      counter_([this](const std::stop_token& stop) { count_watchdog(stop); }) {}

void TestDriver::count_watchdog(const std::stop_token& stop) {
    // Held except inside the waits, so no count can be half done when pause_watchdog() gets the
    // lock and sets the flag.
    std::unique_lock lock(watchdog_mutex_);
    while (!stop.stop_requested()) {
        if (watchdog_paused_) {
            // Until a resume, which then counts at once, or the stop.
            watchdog_changed_.wait(lock, stop, [this] { return !watchdog_paused_; });
            continue;
        }
        // The cast wraps the count: 65535 + 1 is stored as 0.
        catalogue_.watchdog->write_u16(
            static_cast<std::uint16_t>(catalogue_.watchdog->read_u16() + 1));
        // A whole period, unless the stop comes first.
        watchdog_changed_.wait_for(lock, stop, WATCHDOG_PERIOD, [] { return false; });
    }
}

void TestDriver::pause_watchdog() {
    const std::lock_guard lock(watchdog_mutex_);
    watchdog_paused_ = true;
}

void TestDriver::resume_watchdog() {
    {
        const std::lock_guard lock(watchdog_mutex_);
        watchdog_paused_ = false;
    }
    // Without this the paused thread would sleep on until the stop, as its wait has no time limit.
    watchdog_changed_.notify_all();
}

std::uint16_t TestDriver::watchdog() const {
    return catalogue_.watchdog->read_u16();
}

// A channel out of range fails the test and writes nothing, but the test runs on.
void TestDriver::set_ai(std::size_t channel, std::int16_t value) const {
    if (channel >= catalogue_.ai.size()) {
        ADD_FAILURE() << "the table has no AI channel " << channel;
        return;
    }
    catalogue_.ai[channel]->write_short(value);
}

// Channels beyond the values keep what they hold. Values beyond the channels fail one by one: ten
// values on eight inputs write eight and report two failures.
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
        // 0 is also a possible output value, so only the recorded failure tells the two apart.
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
