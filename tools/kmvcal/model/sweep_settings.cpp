/*
 * Turns a sweep's settings into its list of writes.
 */
#include "tools/kmvcal/model/sweep_settings.h"

namespace kmvcal {

std::vector<std::int16_t> run_points(const SweepSettings& settings) {
    std::vector<std::int16_t> points = settings.points;
    // The size check matters for an empty list, where rbegin() + 1 would pass rend().
    if (settings.updown && settings.points.size() > 1) {
        points.insert(points.end(), settings.points.rbegin() + 1, settings.points.rend());
    }
    return points;
}

}  // namespace kmvcal
