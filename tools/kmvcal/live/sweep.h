// The calibration run on a live table: checks the driver, steps the outputs through the set
// points, waits until the inputs settle, collects new driver updates until the means are good
// enough, and gives the outputs back whatever way it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/exit_status.h"
#include "tools/kmvcal/live/bench.h"
#include "tools/kmvcal/live/run_record.h"
#include "tools/kmvcal/model/calibration.h"
#include "tools/kmvcal/model/sweep_settings.h"

namespace kmvcal {

/// Where a sweep stands, for the progress line.
struct Progress {
    enum class Phase { settling, collecting, reference, done };
    std::size_t point = 0;   // from 0
    std::size_t points = 0;  // in the run
    std::int16_t set_point = 0;
    Phase phase = Phase::settling;
    std::uint64_t samples = 0;  // taken at this point, in this phase
    double worst_sem = 0.0;     // the largest type A standard uncertainty over the channels, counts
    double settle_s = 0.0;      // how long the point took to settle (collecting, done)
    bool settled = true;        // false: the settle timeout passed
    std::optional<double> seconds_left;  // the whole run's, estimated
};

/// Why a sweep ended early: the exit status and one line that says so.
struct SweepFailure {
    /// error, usage, driver_not_alive, or interrupted / terminated after a stop request
    support::ExitStatus status = support::ExitStatus::error;
    std::string message;
};

/// A reference reading as the operator typed it.
struct TypedVolts {
    double volts = 0.0;
    /// The step of the typed number's last digit, volts ("4.9987" -> 0.0001); empty when the
    /// text does not tell.
    std::optional<double> resolution_volts{};
};

/// The operator's side of a sweep: what it is told, and what it is asked. The program's console
/// draws it (commands/sweep_console.h); tests record it.
class SweepOperator {
  public:
    virtual ~SweepOperator() = default;
    /// Where the sweep stands: at the start of each point, about every 100 ms while it runs,
    /// before the reference questions and at its end.
    virtual void progress(const Progress& progress) = 0;
    /// One line for the operator (the outputs given back, say).
    virtual void say(std::string_view line) = 0;
    /// Asks for a reference reading in volts; empty when input ended or a stop was requested.
    virtual std::optional<TypedVolts> ask_volts(std::string_view question) = 0;
    /// Why the sweep ends early, before the outputs are given back.
    virtual void failed(const SweepFailure& failure) = 0;
    /// A point was measured: its rows, one per channel (the program appends them to its points
    /// file at once, so that a run that ends early keeps what it measured).
    virtual void point_measured(std::span<const ChannelPoint> rows) { static_cast<void>(rows); }
};

/// What a finished sweep measured.
struct SweepData {
    std::vector<ChannelPoint> points;  // point by point, channel by channel
    double driver_rate_hz = 0.0;       // measured from the watchdog at the start
    double sample_rate_hz = 0.0;       // the most samples a second that were taken
};

/// Runs the sweep on `bench` in the time of `clock`. Nothing is written before the driver is
/// seen alive; the outputs and the relay request are given back on every way out (see
/// OutputGuard), a fatal error included. `record`, when given, keeps the saved values durably
/// from before the first write until they are given back.
std::expected<SweepData, SweepFailure> run_sweep(Bench& bench, SweepClock& clock,
                                                 const SweepSettings& settings,
                                                 SweepOperator& operator_,
                                                 RunRecord* record = nullptr);

}  // namespace kmvcal
