#include "tools/kmvcal/live/restore.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace kmvcal {

OutputGuard::OutputGuard(Bench& bench, std::optional<std::int16_t> park,
                         std::function<void(std::string_view)> say)
    : bench_(&bench), park_(park), say_(std::move(say)) {
    saved_.reserve(bench.channels());
    for (std::size_t k = 0; k < bench.channels(); ++k) {
        saved_.push_back(bench.output(k));
    }
    saved_relay_ = bench.relay_request();
}

OutputGuard::~OutputGuard() {
    give_back();
}

std::string OutputGuard::values_text() const {
    std::string text;
    for (std::size_t k = 0; k < saved_.size(); ++k) {
        text += fmt::format("{} = {}, ", bench_->output_name(k), park_.value_or(saved_[k]));
    }
    text += fmt::format("{} = {}", bench_->relay_name(), saved_relay_);
    return text;
}

void OutputGuard::give_back() noexcept {
    if (!armed_) {
        return;
    }
    armed_ = false;
    try {
        if (const std::optional<std::string> changed = bench_->changed()) {
            say_(fmt::format("{}: nothing more is written to the table; set these by hand: {}",
                             *changed, values_text()));
            return;
        }
        for (std::size_t k = 0; k < saved_.size(); ++k) {
            bench_->write_output(k, park_.value_or(saved_[k]));
        }
        bench_->write_relay_request(saved_relay_);
        say_(fmt::format("outputs given back: {}", values_text()));
    } catch (const base::PanicUnwind&) {
        // Already reported; a guard that runs while the program unwinds must not throw.
    } catch (...) {
        base::report_panic("the outputs could not be given back", __FILE__, __LINE__);
    }
}

}  // namespace kmvcal
