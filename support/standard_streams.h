// The process's standard streams at start-up.
#pragma once

namespace support {

/// Keeps the places of the three standard streams taken for the whole run. A stream the
/// process was started without gets a stand-in on which every read or write fails, as on the
/// missing stream itself, so that no file the program opens later (the log file, the region, the
/// Ctrl+C notification) takes the missing stream's place and receives the screen, the log
/// records or the operator's input. The start-up code calls it before anything is opened.
void hold_standard_streams() noexcept;

}  // namespace support
