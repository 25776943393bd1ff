/*
 * Turns two macros into the strings callers get at run time; compilation stops when the build
 * leaves either of them undefined.
 */
#include "base/build_settings.h"

#ifndef QUIMBREL_ULVANE_ROOT
#error "QUIMBREL_ULVANE_ROOT must be defined by the settings library's build"
#endif
#ifndef QUIMBREL_REGION_NAME
#error "QUIMBREL_REGION_NAME must be defined by the settings library's build"
#endif

namespace base::build {

std::string_view ulvane_root() noexcept {
    return QUIMBREL_ULVANE_ROOT;
}
std::string_view region_name() noexcept {
    return QUIMBREL_REGION_NAME;
}

}  // namespace base::build
