// The sweep's clock in a running program: the steady clock, sleeps fine enough for the driver's
// rate, and the process's stop requests.
#pragma once

#include "support/fine_sleep.h"
#include "tools/kmvcal/live/bench.h"

namespace kmvcal {

/// The steady clock, support::pause_until for sleeps (fine ones while this lives, see
/// support::FineSleep) and the stop requests of support/stop.h.
class SystemClock final : public SweepClock {
  public:
    Clock::time_point now() override { return Clock::now(); }
    void sleep_until(Clock::time_point deadline) override;
    support::StopKind stop_request() override;

  private:
    support::FineSleep fine_sleep_;
};

}  // namespace kmvcal
