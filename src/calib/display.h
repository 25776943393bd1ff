// The live display: one frame per cycle on standard output, drawn in place with ANSI control
// sequences (cursor home, erase to end of line), and the full-screen clear.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "src/calib/history.h"
#include "support/console.h"
#include "ulvlibsh/allocation.h"

namespace quimbrel::calib {

/// Most AO channels the monitor shows and writes.
inline constexpr std::size_t AO_CAP = 8;

/// One cycle's raw AI counts, channel 0 first.
using RawSample = std::array<std::int16_t, SAMPLE_CHANNELS>;

/// Prepares the console so that it interprets the display's control sequences (and takes its
/// text as UTF-8), for as long as the result lives. Never fails visibly: where there is no
/// console (a file, a pipe) or nothing to change, it does nothing.
support::ConsoleOutput enable_ansi();

/// Erases the whole screen.
inline constexpr std::string_view CLEAR_SCREEN = "\x1b[2J";

/// The frame's column header, without its line end.
inline constexpr std::string_view FRAME_HEADER =
    "channel  raw     now[V]       1s mean\xc2\xb1sd            5s mean\xc2\xb1sd           10s "
    "mean\xc2\xb1sd";

/// The AO channels the monitor handles: the AO list's length, at most AO_CAP.
constexpr std::size_t ao_count(std::size_t ao_list_length) noexcept {
    return ao_list_length < AO_CAP ? ao_list_length : AO_CAP;
}

/// Which side of its field a number stands on.
enum class Align { left, right };

/// Appends `value` with five decimals, padded with spaces to `width` characters: the bytes of
/// fmt's "{:>W.5f}" (Align::right) or "{:<W.5f}" (Align::left), sign of a negative zero
/// included. The common case, a finite value below 10^9 whose rounding is not in doubt, is
/// written here without fmt's format parsing; any other value goes to fmt.
void append_fixed5(fmt::memory_buffer& out, double value, std::size_t width, Align align);

/// Writes `bytes` to `out` as one write, and passes a line on at once for a stream that
/// make_line_buffered could not make line-buffered itself. A failure is a fatal error that says
/// writing to standard output failed, with the system's error text.
void write_out(std::FILE* out, std::string_view bytes);

/// Flushes `out`, returning the system's error when that fails.
Result<> flush_out(std::FILE* out);

/// Writes the screen clear to `out`; a failure is fatal (write_out).
void clear_screen(std::FILE* out);

/// Writes one frame to `out`: the header, one row per AI channel with its raw count, its
/// voltage and the statistics over 10, 50 and 100 samples, an empty line, the first `ao_count`
/// AO items' values as they read now, and the banner; then flushes. A failed write is fatal; a
/// failed flush is returned.
Result<> draw_frame(std::FILE* out, const RawSample& raw, const Sample& volts,
                    const SampleHistory& history, std::span<const ulvlibsh::LibShItem* const> ao,
                    std::size_t ao_count);

}  // namespace quimbrel::calib
