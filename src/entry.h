// The program entry: sets up logging, announces the start, installs the Ctrl+C handler, attaches
// the shared variable table, builds the name map and the catalogue, runs the calibration loop
// until a stop is requested, and releases everything in reverse order.
#pragma once

#include "base/error.h"

namespace quimbrel {

/// Runs the program on the calling (main) thread. Returns success after a requested stop, or the
/// program error that the start-up code reports with status 1. A fatal error unwinds through it.
Result<> run_entry();

}  // namespace quimbrel
