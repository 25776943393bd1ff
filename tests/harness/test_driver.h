// Test support: a test driver that plays the driver process's part for the end-to-end tests.
//
// It attaches to the region of the end-to-end builds through ulvlibsh, with the definition files
// laid out in the root, so the program finds the table with the values the test has written:
// analog inputs it can predict, and analog outputs and a relay state it can recognise. Then it
// reads back what the program writes. Like a live driver it counts the watchdog, on a thread of
// its own, until a test pauses it. Attach it before starting the program and let it go before the
// root is laid out afresh: the region lives as long as either of them holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "tests/harness/program_root.h"
#include "ulvlibsh/table.h"

namespace quimbrel::testing {

/// One attachment to the end-to-end region, with the catalogue of the root's definition files.
class TestDriver {
  public:
    /// The pause between two counts of the watchdog: several counts in every cycle of the
    /// monitor (about 100 ms).
    static constexpr std::chrono::milliseconds WATCHDOG_PERIOD{20};

    /// Attaches with the definition files in `root` and the end-to-end region, and starts
    /// counting the watchdog. The definition files must be in place and hold every required
    /// variable.
    explicit TestDriver(const ProgramRoot& root);
    TestDriver(const TestDriver&) = delete;
    TestDriver& operator=(const TestDriver&) = delete;

    std::size_t ai_count() const noexcept { return catalogue_.ai.size(); }
    std::size_t ao_count() const noexcept { return catalogue_.ao.size(); }

    /// Writes the raw count of analog input `channel`.
    void set_ai(std::size_t channel, std::int16_t value) const;
    /// Writes the analog inputs from channel 0 on, one value each.
    void set_ai(std::span<const std::int16_t> values) const;
    /// Writes the raw value of analog output `channel`, as another writer of the table would.
    void set_ao(std::size_t channel, std::int16_t value) const;
    /// The raw value analog output `channel` holds now.
    std::int16_t ao(std::size_t channel) const;
    /// The values of every analog output, channel 0 first.
    std::vector<std::int16_t> ao_values() const;
    /// The byte the relay request variable holds now.
    std::uint8_t relay() const;
    /// Writes the relay request byte, so that a later write of 1 shows.
    void set_relay(std::uint8_t value) const;

    /// Stops counting the watchdog, as a stopped or frozen driver would: once it returns the
    /// watchdog keeps its value until resume_watchdog().
    void pause_watchdog();
    /// Counts the watchdog again, from the value it stood at, one count at once.
    void resume_watchdog();
    /// The watchdog's value now (its first two bytes).
    std::uint16_t watchdog() const;

  private:
    void count_watchdog(const std::stop_token& stop);

    ulvlibsh::LibShTable table_;
    const ulvlibsh::LibShCached& catalogue_;
    std::mutex watchdog_mutex_;
    std::condition_variable_any watchdog_changed_;
    bool watchdog_paused_ = false;  // under watchdog_mutex_
    std::jthread counter_;          // last: it stops before the table goes
};

}  // namespace quimbrel::testing
