#include "tools/kmvcal/live/restore.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/panic.h"

namespace kmvcal {

OutputGuard::OutputGuard(Bench& bench, std::optional<std::int16_t> park,
                         std::function<void(std::string_view)> say, RunRecord* record)
    : bench_(&bench), park_(park), say_(std::move(say)), record_(record) {
    saved_.reserve(bench.channels());
    for (std::size_t k = 0; k < bench.channels(); ++k) {
        saved_.push_back(bench.output(k));
    }
    saved_relay_ = bench.relay_request();
}

OutputGuard::~OutputGuard() {
    give_back();
    forced_end_.reset();
}

quimbrel::Result<> OutputGuard::arm(std::span<const std::size_t> channels) {
    {
        const std::lock_guard lock(mutex_);
        if (state_ != State::unarmed) {
            return {};
        }
    }
    if (record_ != nullptr) {
        SavedOutputs saved;
        saved.channels.assign(channels.begin(), channels.end());
        for (std::size_t k = 0; k < saved_.size(); ++k) {
            saved.output_names.push_back(bench_->output_name(k));
        }
        saved.outputs = saved_;
        saved.relay_name = bench_->relay_name();
        saved.relay = saved_relay_;
        if (auto kept = record_->saving(saved); !kept) {
            return kept;
        }
    }
    // Registered before the state says armed, so that no moment exists in which the sweep may
    // write and a forced end would not give back.
    forced_end_.emplace([this] { finish(false); });
    const std::lock_guard lock(mutex_);
    state_ = State::armed;
    return {};
}

bool OutputGuard::write_set_point(std::int16_t value) {
    const std::lock_guard lock(mutex_);
    if (state_ == State::given_back) {
        return false;
    }
    for (std::size_t k = 0; k < saved_.size(); ++k) {
        bench_->write_output(k, value);
    }
    bench_->write_relay_request(1);
    return true;
}

std::string OutputGuard::values_text() const {
    std::string text;
    for (std::size_t k = 0; k < saved_.size(); ++k) {
        text += fmt::format("{} = {}, ", bench_->output_name(k), park_.value_or(saved_[k]));
    }
    text += fmt::format("{} = {}", bench_->relay_name(), saved_relay_);
    return text;
}

std::pair<std::string, bool> OutputGuard::write_back() const {
    if (const std::optional<std::string> damage = bench_->damaged()) {
        // A write could land on another variable, or past the end of the driver's table.
        if (bench_->reachable_by_name()) {
            return {fmt::format("{}: nothing more is written to the table; set these by hand: {}",
                                *damage, values_text()),
                    false};
        }
        // A value set by hand would reach another table than the driver's.
        return {fmt::format(
                    "{}, and the table's name no longer leads to it: nothing more is "
                    "written to the table, and a value set by hand would not reach the "
                    "driver's; restart the driver (it then maps a table of its own, its "
                    "outputs at 0 and the relay request off) and check the outputs; the values to "
                    "give back: {}",
                    *damage, values_text()),
                false};
    }
    for (std::size_t k = 0; k < saved_.size(); ++k) {
        bench_->write_output(k, park_.value_or(saved_[k]));
    }
    bench_->write_relay_request(saved_relay_);
    if (const std::optional<std::string> changed = bench_->changed()) {
        // The name alone went: the driver still maps this table and reads what we wrote.
        return {fmt::format("{}; outputs given back through the table the driver maps: {}",
                            *changed, values_text()),
                true};
    }
    return {fmt::format("outputs given back: {}", values_text()), true};
}

void OutputGuard::finish(bool speak) noexcept {
    try {
        std::pair<std::string, bool> outcome;
        {
            const std::lock_guard lock(mutex_);
            if (state_ != State::armed) {
                return;
            }
            state_ = State::given_back;
            outcome = write_back();
        }
        if (outcome.second && record_ != nullptr) {
            record_->given_back();
        }
        if (speak) {
            say_(outcome.first);
        } else {
            base::log::log_without_waiting("kmvcal", base::log::Level::warn,
                                           "at the forced end: " + outcome.first);
        }
    } catch (const base::PanicUnwind&) {
        // Already reported; a guard that runs while the program unwinds must not throw.
    } catch (...) {
        if (speak) {
            base::report_panic("the outputs could not be given back", __FILE__, __LINE__);
        }
    }
}

void OutputGuard::give_back() noexcept {
    finish(true);
}

}  // namespace kmvcal
