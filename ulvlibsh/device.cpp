/*
 * Pairs analog channels by index, so the shorter family sets the count.
 */
#include "ulvlibsh/device.h"

#include <algorithm>

namespace ulvlibsh {

std::size_t analog_pairs(const LibShCached& catalogue) noexcept {
    return std::min(catalogue.ai.size(), catalogue.ao.size());
}

}  // namespace ulvlibsh
