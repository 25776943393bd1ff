// A simulated driver in simulated time, for tests of the sweep that run in milliseconds: the
// sweep's Bench and its SweepClock in one. Time passes only when the sweep sleeps; the driver
// publishes an update once per period of that time (the watchdog counted on, every input from
// its output through its channel's gain, offset and bow, settled first-order with its own time
// constant, plus noise from a source of its own), and scripted events happen at their times:
// the driver stops or restarts, its connection drops, another program writes an output or the
// relay request, the table changes or loses its name, a stop is requested. The relay's
// read-back follows the request at each update, as the driver's does.
// Everything random comes from one seeded engine, so that a test repeats exactly.
//
//     FakeBench bench({.channels = {{.gain = 1.002, .offset = 3.5, .noise = white_noise(1.5)}}});
//     bench.stop_driver_at(1.5s);
//     FakeOperator op;
//     const auto data = run_sweep(bench, bench, settings, op);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kmvcal/live/bench.h"
#include "tools/kmvcal/live/sweep.h"
#include "tools/kmvsim/simulator.h"

namespace kmvcal::testing {

/// The noise of one input: a value in counts for each update, drawn from the bench's engine.
using Noise = std::function<double(kmvsim::Engine&)>;

/// No noise: the input reads its level rounded to a count, a quantised input.
Noise no_noise();
/// Independent Gaussian noise of standard deviation `sd` counts.
Noise white_noise(double sd);
/// Gaussian noise of standard deviation `sd` counts whose successive values are correlated by
/// `correlation` (0 to below 1): a first-order autoregression, x' = c x + sqrt(1 - c^2) e.
Noise correlated_noise(double sd, double correlation);

/// One analog input of the simulated device: it reads its output partner (the output of the
/// same index) through these.
struct FakeChannel {
    double gain = 1.0;
    double offset = 0.0;              // counts
    double bow = 0.0;                 // counts added at an output of +-8192 (kmvsim's bow)
    std::chrono::nanoseconds tau{0};  // the first-order settling's time constant; 0: none
    Noise noise = no_noise();
};

/// The simulated device and driver.
struct FakeSetup {
    std::vector<FakeChannel> channels{};  // one per analog input
    /// Analog outputs the table holds; empty: one per channel.
    std::optional<std::size_t> outputs{};
    /// The outputs' values at the start (the rest 0), and the relay request's.
    std::vector<std::int16_t> initial_outputs{};
    std::uint8_t relay_request = 0;
    std::chrono::nanoseconds period{std::chrono::milliseconds(10)};  // one update each
    bool driver_running = true;  // false: the watchdog stands still from the start
    /// false: the relay's read-back never follows the request (a relay that does not close).
    bool relay_follows = true;
    /// How long the request must have held its value before the read-back follows it (a slow
    /// relay); 0: at the next update.
    std::chrono::nanoseconds relay_delay{0};
    /// true: every input reads 0 while the read-back is 0, as a loopback through an open relay.
    bool inputs_need_relay = false;
    std::uint8_t connect_status = 1;  // the driver's connection status at the start
    std::uint64_t seed = 20261223;
    /// Simulated time a test may run; a sleep past it throws, so that a sweep that never ends
    /// fails its test instead of hanging it.
    std::chrono::nanoseconds time_limit{std::chrono::minutes(10)};
};

/// The simulated driver behind the sweep's Bench and SweepClock.
class FakeBench final : public Bench, public SweepClock {
  public:
    using Clock = std::chrono::steady_clock;

    /// One write of the sweep to the table, at its simulated time after the start.
    struct Write {
        Clock::duration at;
        std::string record;
        int value;
    };

    /// The device at its start: the inputs at their targets for the initial outputs, and the
    /// driver's first update made.
    explicit FakeBench(FakeSetup setup);

    // Bench.
    std::size_t analog_outputs() const override { return ao_.size(); }
    std::size_t analog_inputs() const override { return ai_.size(); }
    std::size_t analog_pairs() const override;
    void use(std::span<const std::size_t> channels) override;
    std::size_t channels() const override { return used_.size(); }
    std::uint16_t watchdog() const override { return watchdog_; }
    void read_inputs(std::span<std::int16_t> counts) const override;
    std::int16_t output(std::size_t k) const override { return ao_.at(used_.at(k)); }
    void write_output(std::size_t k, std::int16_t value) override;
    std::uint8_t relay_request() const override { return relay_; }
    void write_relay_request(std::uint8_t value) override;
    std::uint8_t relay_state() const override { return relay_state_; }
    std::uint8_t connect_status() const override { return connect_; }
    std::string output_name(std::size_t k) const override;
    std::string input_name(std::size_t k) const override;
    std::string relay_name() const override { return "KMVSH_KMVSetOutputRelay"; }
    std::string watchdog_name() const override { return "KMVSH_watchdog"; }
    std::string relay_state_name() const override { return "KMVSH_KMVGetOutputRelay"; }
    std::string connect_status_name() const override { return "KMVSH_KMVConnectStatus"; }
    /// Once a simulated second, as the table's; a fatal error once the table is damaged.
    bool check_if_due(Clock::time_point now) override;
    void check_records() override;
    std::optional<std::string> changed() const override;
    std::optional<std::string> damaged() const override { return damaged_; }
    bool reachable_by_name() const override { return !name_removed_; }

    // SweepClock: each sleep lets the simulated time pass, with the updates and events in it.
    Clock::time_point now() override { return now_; }
    void sleep_until(Clock::time_point deadline) override;
    support::StopKind stop_request() override { return stop_; }

    /// Lets `length` of simulated time pass, as an operator's slow answer does.
    void advance(Clock::duration length) { sleep_until(now_ + length); }
    Clock::time_point start() const noexcept { return start_; }
    Clock::duration elapsed() const noexcept { return now_ - start_; }

    /// Runs `event` once the simulated time reaches `after` the start (events of one time in
    /// the order given, before an update of that time).
    void at(Clock::duration after, std::function<void(FakeBench&)> event);
    void stop_driver_at(Clock::duration after);
    /// Another program writes `value` into analog output `output`.
    void write_output_at(Clock::duration after, std::size_t output, std::int16_t value);
    /// Another process changes the table (it shrinks, a record is renamed): from then on
    /// changed() and damaged() say `what`, and the checks are fatal errors.
    void change_table_at(Clock::duration after, std::string what);
    /// Another process removes the table's name: changed() says so, the table stays whole.
    void remove_name_at(Clock::duration after);
    void request_stop_at(Clock::duration after, support::StopKind kind);
    /// Another program writes the relay request.
    void write_relay_request_at(Clock::duration after, std::uint8_t value);
    /// The relay's read-back becomes `value` until the driver's next update (a relay that
    /// bounces open).
    void relay_read_back_at(Clock::duration after, std::uint8_t value);
    /// The driver's connection status becomes `value` (1: connected).
    void connect_status_at(Clock::duration after, std::uint8_t value);
    /// The driver is killed at `after` and a new one starts `gap` later: its watchdog counts on
    /// from the table's value, and each input's offset is `offset_shift` counts off the old
    /// driver's (another device model), so that a point taken across the restart is mixed.
    void restart_driver_at(Clock::duration after, Clock::duration gap, double offset_shift);

    /// What the events do, at once.
    void stop_driver() { running_ = false; }
    void start_driver();
    void set_output(std::size_t output, std::int16_t value) { ao_.at(output) = value; }
    void change_table(std::string what) { damaged_ = std::move(what); }
    void remove_name() { name_removed_ = true; }
    void request_stop(support::StopKind kind);
    void set_relay_request(std::uint8_t value);
    void set_connect_status(std::uint8_t value) { connect_ = value; }
    /// Every input's offset moves by `shift` counts.
    void shift_offsets(double shift);

    /// The table's values by record index, and the relay request.
    std::int16_t ao(std::size_t output) const { return ao_.at(output); }
    std::int16_t ai(std::size_t input) const { return ai_.at(input); }
    std::uint8_t relay() const noexcept { return relay_; }
    /// The relay's read-back.
    std::uint8_t relay_read_back() const noexcept { return relay_state_; }
    /// The sweep's writes, in order.
    const std::vector<Write>& writes() const noexcept { return writes_; }
    /// The driver's updates so far, the first one included.
    std::uint64_t updates() const noexcept { return updates_; }
    /// The level input `input` settles to for `output`, before noise and rounding.
    double target(std::size_t input, double output) const;
    const FakeChannel& channel(std::size_t input) const { return setup_.channels.at(input); }

  private:
    void update();

    FakeSetup setup_;
    kmvsim::Engine engine_;
    std::vector<double> fractions_;  // per input, of the way to the target covered per update
    std::vector<double> levels_;
    std::vector<std::int16_t> ai_;
    std::vector<std::int16_t> ao_;
    std::uint8_t relay_ = 0;
    std::uint8_t relay_state_ = 0;
    Clock::time_point relay_written_{};  // when the request last changed
    std::uint8_t connect_ = 1;
    std::uint16_t watchdog_ = 0;
    std::uint64_t updates_ = 0;
    std::vector<std::size_t> used_;  // the sweep's channels

    Clock::time_point start_;
    Clock::time_point now_;
    bool running_ = true;
    Clock::time_point next_update_;
    std::multimap<Clock::time_point, std::function<void(FakeBench&)>> events_;
    std::uint64_t idle_sleeps_ = 0;  // sleeps in a row that let no time pass

    std::optional<Clock::time_point> checked_;
    std::optional<std::string> damaged_;
    bool name_removed_ = false;
    support::StopKind stop_ = support::StopKind::none;
    std::vector<Write> writes_;
};

/// The operator of a sweep under test: records what it is told, and answers the reference
/// questions through `answer`.
class FakeOperator final : public SweepOperator {
  public:
    /// The reading for a question; empty, or no function: the input has ended.
    std::function<std::optional<double>(std::string_view question)> answer;
    /// The step of the last digit the readings are typed with; empty: not told.
    std::optional<double> answer_resolution_volts;

    void progress(const Progress& progress) override { progress_seen.push_back(progress); }
    void say(std::string_view line) override;
    std::optional<TypedVolts> ask_volts(std::string_view question) override;
    void failed(const SweepFailure& failure) override;
    void point_measured(std::span<const ChannelPoint> rows) override {
        measured.emplace_back(rows.begin(), rows.end());
    }

    std::vector<Progress> progress_seen;
    /// The rows of each measured point, as the sweep told them.
    std::vector<std::vector<ChannelPoint>> measured;
    std::vector<std::string> questions;
    std::optional<SweepFailure> failure;
    /// Every line said and every failure ("failed: MESSAGE"), in order.
    std::vector<std::string> messages;
};

}  // namespace kmvcal::testing
