// What a sweep stands on: the table and its driver as a small port of their own (Bench), and the
// time it runs in with the stop requests it obeys (SweepClock). The program gives the real ones
// (table_bench.h, system_clock.h); the tests a simulated driver in simulated time
// (testing/fake_bench.h), so that a whole sweep runs in milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "support/stop.h"

namespace kmvcal {

/// The table and the driver as a sweep sees them. Channel k of a sweep is analog output
/// channels[k] written and analog input channels[k] read, for the channels given to use().
class Bench {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~Bench() = default;

    /// The analog outputs and inputs the table holds, and the channels they pair (see
    /// ulvlibsh::analog_pairs).
    virtual std::size_t analog_outputs() const = 0;
    virtual std::size_t analog_inputs() const = 0;
    virtual std::size_t analog_pairs() const = 0;

    /// From now on the sweep's channel k is `channels[k]` (each below analog_pairs()), and the
    /// table watches their records, the relay's two, the connection status's and the
    /// watchdog's.
    virtual void use(std::span<const std::size_t> channels) = 0;
    /// How many channels are in use.
    virtual std::size_t channels() const = 0;

    /// The driver's watchdog, which it counts on every update.
    virtual std::uint16_t watchdog() const = 0;
    /// The raw count of each channel's input, one per channel in use.
    virtual void read_inputs(std::span<std::int16_t> counts) const = 0;
    /// Channel k's output as the table holds it, and a write to it.
    virtual std::int16_t output(std::size_t k) const = 0;
    virtual void write_output(std::size_t k, std::int16_t value) = 0;
    /// The relay request (its first byte), and a write to it.
    virtual std::uint8_t relay_request() const = 0;
    virtual void write_relay_request(std::uint8_t value) = 0;
    /// The relay as the driver reads it back from the device (KMVGetOutputRelay): 1 once the
    /// outputs reach the device's terminals.
    virtual std::uint8_t relay_state() const = 0;
    /// The driver's connection to the device (KMVConnectStatus): 1 while it is connected.
    virtual std::uint8_t connect_status() const = 0;

    /// The names of the records, as messages show them ("KMVSH_AO_03"), read as they are now.
    virtual std::string output_name(std::size_t k) const = 0;
    virtual std::string input_name(std::size_t k) const = 0;
    virtual std::string relay_name() const = 0;
    virtual std::string watchdog_name() const = 0;
    virtual std::string relay_state_name() const = 0;
    virtual std::string connect_status_name() const = 0;

    /// The table's check when due (see ulvlibsh::LibShTable::check_if_due): a fatal error for a
    /// table that shrank or a record renamed. True when it checked.
    virtual bool check_if_due(Clock::time_point now) = 0;
    /// A fatal error when a record in use was renamed; called right before a write.
    virtual void check_records() = 0;
    /// What another process changed of the table, without stopping (see
    /// ulvlibsh::LibShTable::changed); empty while nothing has.
    virtual std::optional<std::string> changed() const = 0;
    /// The part of changed() that makes a write unsafe: the table shrank or a record in use was
    /// renamed. Empty for a table that only lost its name, which is still the driver's.
    virtual std::optional<std::string> damaged() const = 0;
    /// True while the table's name still leads to this table, so that another program (ulvsh
    /// set, a driver started now) reaches the same values.
    virtual bool reachable_by_name() const = 0;
};

/// The time a sweep runs in, and the stop requests it obeys.
class SweepClock {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~SweepClock() = default;

    virtual Clock::time_point now() = 0;
    /// Sleeps until `deadline`, or a little after; returns at once for one that has passed.
    virtual void sleep_until(Clock::time_point deadline) = 0;
    /// How a stop was requested; none while none was.
    virtual support::StopKind stop_request() = 0;
};

}  // namespace kmvcal
