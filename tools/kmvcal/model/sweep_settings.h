// What a sweep is asked to do: its set points and channels, when a point has settled and when it
// has samples enough, the reference readings, and what the outputs get at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kmvcal {

/// How a sweep goes.
struct SweepSettings {
    std::vector<std::int16_t> points{-8191, -4096, 0, 4096, 8191};  // raw counts, in order
    /// Up and down: the set points in their order, then back again (see run_points).
    bool updown = false;
    /// AO i is written and AI i read for each i; empty: the first 8 pairs the table holds.
    std::vector<std::size_t> channels;
    /// A fixed number of samples per point; empty: collect until every channel's type A standard
    /// uncertainty (sd / sqrt(n_eff)) is at most `sem_target`, with at least `min_samples` and at
    /// most `max_samples`.
    std::optional<std::uint64_t> samples;
    double sem_target = 0.1;  // counts
    std::uint64_t min_samples = 20;
    std::uint64_t max_samples = 10'000;
    /// The most samples a second; empty: as fast as the driver updates.
    std::optional<double> rate_hz;
    /// A point not settled this long after its write is marked "not settled" and collected as
    /// it is (see SettleRule).
    std::chrono::nanoseconds settle_timeout{std::chrono::seconds(30)};
    bool reference = false;            // ask for a reference reading at each point
    std::optional<std::int16_t> park;  // what the outputs get at the end instead of their values
};

/// The set points in the order a sweep writes them: `points`, and with `updown` back down again
/// without repeating the turning point (-8191,0,8191 gives -8191,0,8191,0,-8191).
std::vector<std::int16_t> run_points(const SweepSettings& settings);

}  // namespace kmvcal
