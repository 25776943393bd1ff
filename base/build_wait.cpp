/*
 * Returns a macro's number as a typed count of milliseconds; compilation stops when it is
 * undefined.
 */
#include "base/build_settings.h"

#ifndef QUIMBREL_REGION_WAIT_MS
#error "QUIMBREL_REGION_WAIT_MS must be defined by the settings library's build"
#endif

namespace base::build {

std::chrono::milliseconds region_wait_limit() noexcept {
    return std::chrono::milliseconds(QUIMBREL_REGION_WAIT_MS);
}

}  // namespace base::build
