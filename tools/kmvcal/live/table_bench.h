// The sweep's bench on a live table: the driver's variables of an attached ulvlibsh table.
#pragma once

#include <vector>

#include "tools/kmvcal/live/bench.h"
#include "ulvlibsh/table.h"

namespace kmvcal {

/// The Bench of an attached table: its catalogue's analog outputs and inputs, the relay request
/// and the watchdog, and the table's own checks. The table must outlive it.
class TableBench final : public Bench {
  public:
    /// Resolves the catalogue of `table` (a missing driver variable is a fatal error).
    explicit TableBench(ulvlibsh::LibShTable& table);

    std::size_t analog_outputs() const override { return vars_.ao.size(); }
    std::size_t analog_inputs() const override { return vars_.ai.size(); }
    std::size_t analog_pairs() const override;

    void use(std::span<const std::size_t> channels) override;
    std::size_t channels() const override { return outputs_.size(); }

    std::uint16_t watchdog() const override { return vars_.watchdog->read_u16(); }
    void read_inputs(std::span<std::int16_t> counts) const override;
    std::int16_t output(std::size_t k) const override { return outputs_.at(k)->read_short(); }
    void write_output(std::size_t k, std::int16_t value) override;
    std::uint8_t relay_request() const override { return vars_.set_output_relay->read_u8(); }
    void write_relay_request(std::uint8_t value) override;
    std::uint8_t relay_state() const override { return vars_.get_output_relay->read_u8(); }
    std::uint8_t connect_status() const override { return vars_.connect_status->read_u8(); }

    std::string output_name(std::size_t k) const override;
    std::string input_name(std::size_t k) const override;
    std::string relay_name() const override;
    std::string watchdog_name() const override;
    std::string relay_state_name() const override;
    std::string connect_status_name() const override;

    bool check_if_due(Clock::time_point now) override { return table_.check_if_due(now); }
    void check_records() override { table_.check_records(); }
    std::optional<std::string> changed() const override { return table_.changed(); }
    std::optional<std::string> damaged() const override { return table_.damaged(); }
    bool reachable_by_name() const override;

  private:
    ulvlibsh::LibShTable& table_;
    const ulvlibsh::LibShCached& vars_;
    std::vector<const ulvlibsh::LibShItem*> outputs_;  // of the channels in use
    std::vector<const ulvlibsh::LibShItem*> inputs_;
};

}  // namespace kmvcal
