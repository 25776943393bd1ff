/*
 * Simulates the driver and its table on a clock that moves only inside sleep_until(). That loop
 * merges two streams in time order, scripted events from a multimap and periodic driver updates,
 * and both act on the same outputs, inputs and relay state that the sweep reads through its bench
 * calls. The event helpers all queue through at(), and the sweep's own writes are also logged with
 * their simulated time. One engine feeds the noise sources in channel order, which makes a run
 * repeatable.
 */
#include "tools/kmvcal/live/testing/fake_bench.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "base/panic.h"
#include "ulvlibsh/table.h"

namespace kmvcal::testing {
namespace {

// Sleeps in a row that let no time pass before the bench takes the sweep for stuck.
constexpr std::uint64_t MOST_IDLE_SLEEPS = 1'000'000;

double milliseconds(std::chrono::nanoseconds length) {
    return std::chrono::duration<double, std::milli>(length).count();
}

}  // namespace

Noise no_noise() {
    return [](kmvsim::Engine&) { return 0.0; };
}

Noise white_noise(double sd) {
    // Written as a negation so that a NaN is caught along with zero and negatives; the normal
    // distribution needs a positive deviation.
    if (!(sd > 0.0)) {
        return no_noise();
    }
    return [gauss = std::normal_distribution<double>(0.0, sd)](kmvsim::Engine& engine) mutable {
        return gauss(engine);
    };
}

Noise correlated_noise(double sd, double correlation) {
    if (!(sd > 0.0)) {
        return no_noise();
    }
    // The state starts drawn from the stationary distribution, so that the first values are as
    // spread as the later ones. Each copy of the source (each channel's) keeps a state of its
    // own.
    const double fresh = std::sqrt(1.0 - correlation * correlation);
    return [state = std::optional<double>(), correlation, fresh,
            gauss = std::normal_distribution<double>(0.0, sd)](kmvsim::Engine& engine) mutable {
        // The two weights keep the variance at sd squared: correlation 0.6 gives fresh 0.8, and
        // 0.36 + 0.64 = 1. A correlation beyond 1 in size would make fresh NaN.
        state = state ? correlation * *state + fresh * gauss(engine) : gauss(engine);
        return *state;
    };
}

// The start lies 1000 hours past the clock's epoch, where relay_written_ begins, so the initial
// relay request counts as long settled for ordinary delays. The initialisers read setup_ and
// start_, which must therefore stay declared ahead of the members built from them.
FakeBench::FakeBench(FakeSetup setup)
    : setup_(std::move(setup)),
      engine_(setup_.seed),
      ai_(setup_.channels.size(), 0),
      ao_(setup_.outputs.value_or(setup_.channels.size()), 0),
      relay_(setup_.relay_request),
      relay_state_(setup_.relay_request),
      connect_(setup_.connect_status),
      start_(Clock::time_point{} + std::chrono::hours(1000)),
      now_(start_),
      running_(setup_.driver_running),
      next_update_(start_) {
    // Surplus initial values are dropped, and outputs without one stay 0.
    std::copy_n(setup_.initial_outputs.begin(), std::min(setup_.initial_outputs.size(), ao_.size()),
                ao_.begin());
    for (const FakeChannel& c : setup_.channels) {
        kmvsim::DeviceModel model;
        model.tau_ms = milliseconds(c.tau);
        fractions_.push_back(kmvsim::settling_for(model, milliseconds(setup_.period)).fraction);
    }
    // The first update starts every input at its target: no transient before the first write.
    for (std::size_t i = 0; i < ai_.size(); ++i) {
        // An input with no output of its index is driven as if by 0.
        levels_.push_back(target(i, i < ao_.size() ? ao_[i] : 0.0));
    }
    // Runs even when the driver is set not to be running, so the inputs hold valid counts and the
    // watchdog reads 1 from the start.
    update();
    next_update_ = start_ + setup_.period;
}

std::size_t FakeBench::analog_pairs() const {
    return std::min(ai_.size(), ao_.size());
}

void FakeBench::use(std::span<const std::size_t> channels) {
    used_.assign(channels.begin(), channels.end());
}

void FakeBench::read_inputs(std::span<std::int16_t> counts) const {
    for (std::size_t k = 0; k < used_.size() && k < counts.size(); ++k) {
        counts[k] = ai_.at(used_[k]);
    }
}

// Logged here and not in set_output(), which scripted writes use, so writes_ holds the sweep's own
// writes alone.
void FakeBench::write_output(std::size_t k, std::int16_t value) {
    ao_.at(used_.at(k)) = value;
    writes_.push_back({elapsed(), output_name(k), value});
}

void FakeBench::write_relay_request(std::uint8_t value) {
    set_relay_request(value);
    writes_.push_back({elapsed(), relay_name(), value});
}

std::string FakeBench::output_name(std::size_t k) const {
    return fmt::format("KMVSH_AO_{:02}", used_.at(k));
}

std::string FakeBench::input_name(std::size_t k) const {
    return fmt::format("KMVSH_AI_{:02}", used_.at(k));
}

// The first call is always due, and so is one exactly CHECK_PERIOD after the last. The time is
// noted before the damage check, so a call that panics still counts as made.
bool FakeBench::check_if_due(Clock::time_point now) {
    if (checked_ && now - *checked_ < ulvlibsh::CHECK_PERIOD) {
        return false;
    }
    checked_ = now;
    if (damaged_) {
        base::panic(*damaged_);
    }
    return true;
}

void FakeBench::check_records() {
    if (damaged_) {
        base::panic(*damaged_);
    }
}

// Damage takes precedence over a removed name, which keeps this text equal to damaged() whenever
// that has one.
std::optional<std::string> FakeBench::changed() const {
    if (damaged_) {
        return damaged_;
    }
    if (name_removed_) {
        return "shared region KMVSH was removed by another process";
    }
    return std::nullopt;
}

// Steps through everything due up to and including the deadline, then lands on it. With a 10 ms
// period, a sleep from 0 to 25 ms makes the updates at 10 and 20 ms and leaves the next for 30 ms.
void FakeBench::sleep_until(Clock::time_point deadline) {
    // A sweep looping on a deadline already reached would hang its test, as simulated time stands
    // still; the count of such sleeps in a row turns that into an exception.
    if (deadline <= now_) {
        if (++idle_sleeps_ > MOST_IDLE_SLEEPS) {
            throw std::logic_error("the sweep sleeps on and on without letting time pass");
        }
        return;
    }
    idle_sleeps_ = 0;
    // Checked before time moves, so a sleep past the limit runs none of its events or updates.
    if (deadline - start_ > setup_.time_limit) {
        throw std::runtime_error(
            fmt::format("the simulated time ran past its limit of {} s",
                        std::chrono::duration<double>(setup_.time_limit).count()));
    }
    for (;;) {
        const Clock::time_point event =
            events_.empty() ? Clock::time_point::max() : events_.begin()->first;
        // Worked out anew on each pass, because the event just run may have stopped or started the
        // driver. A stopped driver's update lies at the end of time and so is not chosen.
        const Clock::time_point update = running_ ? next_update_ : Clock::time_point::max();
        const Clock::time_point next = std::min(event, update);
        if (next > deadline) {
            break;
        }
        now_ = next;
        // On a tie the event goes first, so an output written at 20 ms already shapes the update
        // of 20 ms.
        if (event <= update) {
            // Taken out before it runs, since it may add events of its own.
            const auto first = events_.begin();
            const std::function<void(FakeBench&)> action = std::move(first->second);
            events_.erase(first);
            if (action) {
                action(*this);
            }
        } else {
            this->update();
            next_update_ += setup_.period;
        }
    }
    now_ = deadline;
}

// Equal keys in a multimap keep their insertion order, which gives events of one time the order
// they were added in.
void FakeBench::at(Clock::duration after, std::function<void(FakeBench&)> event) {
    events_.emplace(start_ + after, std::move(event));
}

void FakeBench::stop_driver_at(Clock::duration after) {
    at(after, [](FakeBench& bench) { bench.stop_driver(); });
}

void FakeBench::write_output_at(Clock::duration after, std::size_t output, std::int16_t value) {
    at(after, [output, value](FakeBench& bench) { bench.set_output(output, value); });
}

void FakeBench::change_table_at(Clock::duration after, std::string what) {
    at(after, [what = std::move(what)](FakeBench& bench) { bench.change_table(what); });
}

void FakeBench::remove_name_at(Clock::duration after) {
    at(after, [](FakeBench& bench) { bench.remove_name(); });
}

void FakeBench::write_relay_request_at(Clock::duration after, std::uint8_t value) {
    at(after, [value](FakeBench& bench) { bench.set_relay_request(value); });
}

// Only a change of value restarts the relay delay. With a delay of 30 ms, a 1 written at 0 and
// again at 10 ms is still followed from 30 ms on.
void FakeBench::set_relay_request(std::uint8_t value) {
    if (value != relay_) {
        relay_written_ = now_;
    }
    relay_ = value;
}

void FakeBench::relay_read_back_at(Clock::duration after, std::uint8_t value) {
    at(after, [value](FakeBench& bench) { bench.relay_state_ = value; });
}

void FakeBench::connect_status_at(Clock::duration after, std::uint8_t value) {
    at(after, [value](FakeBench& bench) { bench.set_connect_status(value); });
}

// No updates happen during the gap, and the offsets move before the new driver's first one.
// Stopping at 1 s with a gap of 200 ms and a period of 10 ms, the last old update is at 0.99 s and
// the first new one at 1.21 s.
void FakeBench::restart_driver_at(Clock::duration after, Clock::duration gap, double offset_shift) {
    at(after, [](FakeBench& bench) { bench.stop_driver(); });
    at(after + gap, [offset_shift](FakeBench& bench) {
        bench.shift_offsets(offset_shift);
        bench.start_driver();
    });
}

// The levels are left alone, so inputs with a time constant drift to their new targets over the
// following updates.
void FakeBench::shift_offsets(double shift) {
    for (FakeChannel& c : setup_.channels) {
        c.offset += shift;
    }
}

void FakeBench::request_stop_at(Clock::duration after, support::StopKind kind) {
    at(after, [kind](FakeBench& bench) { bench.request_stop(kind); });
}

void FakeBench::start_driver() {
    // Starting a driver that already runs must not push its next update back.
    if (!running_) {
        running_ = true;
        next_update_ = now_ + setup_.period;
    }
}

void FakeBench::request_stop(support::StopKind kind) {
    if (stop_ == support::StopKind::none) {
        stop_ = kind;  // the first request's kind, as the process keeps it
    }
}

double FakeBench::target(std::size_t input, double output) const {
    const FakeChannel& c = setup_.channels.at(input);
    return kmvsim::target_level(output, kmvsim::ChannelError{c.gain, c.offset}, c.bow);
}

void FakeBench::update() {
    // The read-back moves before the inputs are computed, so inputs that need the relay respond in
    // the same update.
    if (setup_.relay_follows && now_ - relay_written_ >= setup_.relay_delay) {
        relay_state_ = relay_;
    }
    for (std::size_t i = 0; i < ai_.size(); ++i) {
        const double goal = target(i, i < ao_.size() ? ao_[i] : 0.0);
        double& level = levels_[i];
        // Each update covers a fixed fraction of what remains: with 0.5, a level of 0 heading for
        // 100 goes to 50, 75, then 87.5. A full fraction takes the goal itself, free of rounding.
        level = fractions_[i] >= 1.0 ? goal : level + (goal - level) * fractions_[i];
        // The level goes on settling behind an open relay, so closing it shows the settled value
        // and not a fresh transient. No noise is drawn while the input is held at 0.
        ai_[i] = setup_.inputs_need_relay && relay_state_ != 1
                     ? std::int16_t{0}
                     : kmvsim::level_count(level, setup_.channels[i].noise(engine_));
    }
    // Wraps from 65535 to 0, unlike updates_, which keeps the full count.
    ++watchdog_;
    ++updates_;
}

void FakeOperator::say(std::string_view line) {
    messages.emplace_back(line);
}

// The question is recorded even when no answer follows. An empty result passes through transform
// untouched, and a reading is paired with the resolution set at that moment.
std::optional<TypedVolts> FakeOperator::ask_volts(std::string_view question) {
    questions.emplace_back(question);
    const std::optional<double> volts = answer ? answer(question) : std::nullopt;
    return volts.transform([this](double v) {
        return TypedVolts{.volts = v, .resolution_volts = answer_resolution_volts};
    });
}

// A later failure replaces this one, while messages keeps them all.
void FakeOperator::failed(const SweepFailure& f) {
    failure = f;
    messages.push_back("failed: " + f.message);
}

}  // namespace kmvcal::testing
