// Giving the outputs back: what a sweep found in the analog outputs and the relay request
// before it wrote, put back whatever way the sweep ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kmvcal/live/bench.h"

namespace kmvcal {

/// Remembers the values of the outputs a sweep writes and of the relay request, and gives them
/// back when it goes: at the end of the run, after an error, and while a fatal error unwinds the
/// program. When the table itself changed underneath (see Bench::changed) it writes nothing and
/// says which values to set by hand instead.
class OutputGuard {
  public:
    /// Reads the present values of the outputs of the channels `bench` uses and of the relay
    /// request. `park`, when given, is what the outputs get at the end instead of their old
    /// values. `say` gets each line for the operator. The bench must outlive the guard.
    OutputGuard(Bench& bench, std::optional<std::int16_t> park,
                std::function<void(std::string_view)> say);
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    /// Gives the values back, when the sweep has written and they were not given back yet.
    ~OutputGuard();

    /// From now on the guard gives the values back: call it right before the first write.
    void arm() noexcept { armed_ = true; }
    /// Gives the values back now (once): the outputs, then the relay request. Says what it
    /// wrote, or why it wrote nothing and what to set by hand. Never throws.
    void give_back() noexcept;

    /// The values the outputs had when the guard was made, channel by channel.
    const std::vector<std::int16_t>& saved() const noexcept { return saved_; }
    /// The relay request's value when the guard was made.
    std::uint8_t saved_relay() const noexcept { return saved_relay_; }

  private:
    // "KMVSH_AO_00 = 12, KMVSH_AO_01 = -3, KMVSH_KMVSetOutputRelay = 0"
    std::string values_text() const;

    Bench* bench_;
    std::optional<std::int16_t> park_;
    std::function<void(std::string_view)> say_;
    std::vector<std::int16_t> saved_;
    std::uint8_t saved_relay_ = 0;
    bool armed_ = false;
};

}  // namespace kmvcal
