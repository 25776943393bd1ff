#include "src/calib/display.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/panic.h"
#include "src/calib/console.h"

namespace quimbrel::calib {
namespace {

// Statistics windows, in samples: the 1 s, 5 s and 10 s columns at the nominal rate.
constexpr std::array<std::size_t, 3> WINDOWS = {10, 50, 100};

void write_buffer(std::FILE* out, const fmt::memory_buffer& buffer) {
    write_out(out, std::string_view(buffer.data(), buffer.size()));
}

void append_text(fmt::memory_buffer& out, std::string_view text) {
    out.append(text.data(), text.data() + text.size());
}

// The number of decimal digits of `value`.
std::size_t digit_count(std::uint32_t value) noexcept {
    std::size_t digits = 1;
    for (; value >= 10; value /= 10) {
        ++digits;
    }
    return digits;
}

// Writes the `digits` decimal digits of `value` from `at` on; the position after the last.
char* put_digits(char* at, std::uint32_t value, std::size_t digits) noexcept {
    char* const end = at + digits;
    char* digit = end;
    do {
        *--digit = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

// `value` right-aligned in `width` characters, as "{:>W}" writes it; `zeros` pads a value of
// zero or more with zeros instead, as "{:0W}" does. Written in place, digit by digit.
void append_int(fmt::memory_buffer& out, int value, std::size_t width, bool zeros = false) {
    const bool negative = value < 0;
    const auto magnitude =
        negative ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    const std::size_t digits = digit_count(magnitude);
    const std::size_t length = (negative ? 1 : 0) + digits;
    const std::size_t padding = width > length ? width - length : 0;
    const std::size_t start = out.size();
    out.resize(start + padding + length);
    char* at = std::fill_n(out.data() + start, padding, zeros ? '0' : ' ');
    if (negative) {
        *at++ = '-';
    }
    put_digits(at, magnitude, digits);
}

}  // namespace

void append_fixed5(fmt::memory_buffer& out, double value, std::size_t width, Align align) {
    const double magnitude = std::fabs(value);
    // Below 10^9 the scaled value stays below 2^47: its whole part and fraction are exact
    // doubles, and it lies within half a unit in the last place (at most scaled * 2^-53) of
    // the value's exact decimal expansion times 10^5. Only a fraction that close to one half
    // leaves the rounding in doubt; fmt, which rounds the exact expansion, decides those.
    if (magnitude < 1e9) {
        const double scaled = magnitude * 1e5;
        const auto whole = static_cast<std::uint64_t>(scaled);  // the floor: scaled >= 0
        const double fraction = scaled - static_cast<double>(whole);
        if (std::fabs(fraction - 0.5) > scaled * 0x1p-52) {
            const std::uint64_t units = whole + (fraction > 0.5 ? 1 : 0);
            const auto whole_part = static_cast<std::uint32_t>(units / 100000);
            const auto decimals = static_cast<std::uint32_t>(units % 100000);
            const std::size_t digits = digit_count(whole_part);
            const bool negative = std::signbit(value);
            const std::size_t length = (negative ? 1 : 0) + digits + 6;
            const std::size_t padding = width > length ? width - length : 0;
            // Written in place, the padding and the digits where they go.
            const std::size_t start = out.size();
            out.resize(start + padding + length);
            char* at = out.data() + start;
            if (align == Align::right) {
                at = std::fill_n(at, padding, ' ');
            }
            if (negative) {
                *at++ = '-';
            }
            at = put_digits(at, whole_part, digits);
            *at++ = '.';
            // The five decimals from a 32.32 fixed-point form of decimals / 10^4, one digit per
            // multiplication by ten; 429497 (2^32 / 10^4, rounded up) is exact enough for every
            // value below 10^5.
            std::uint64_t fixed = std::uint64_t{decimals} * 429497u;
            for (int i = 0; i < 5; ++i) {
                *at++ = static_cast<char>('0' + (fixed >> 32));
                fixed = (fixed & 0xFFFFFFFFu) * 10;
            }
            if (align == Align::left) {
                std::fill_n(at, padding, ' ');
            }
            return;
        }
    }
    if (align == Align::right) {
        fmt::format_to(std::back_inserter(out), "{:>{}.5f}", value, width);
    } else {
        fmt::format_to(std::back_inserter(out), "{:<{}.5f}", value, width);
    }
}

void write_out(std::FILE* out, std::string_view bytes) {
    bool failed = false;
    int error = 0;
    {
        // The indicator is tested as well as the count: a line-buffered stream can take every
        // byte into its buffer and still fail to pass the line on.
        StreamLock lock(out);
        lock.clear_error();
        base::clear_write_error();
        const std::size_t written = lock.write(bytes);
        bool passed_on = written == bytes.size() && !lock.has_error();
        if (passed_on && flushes_lines_itself(out) && bytes.find('\n') != std::string_view::npos) {
            passed_on = lock.flush() == 0;
        }
        if (!passed_on) {
            failed = true;
            error = base::last_write_error();
            lock.clear_error();
        }
    }
    if (failed) {
        base::panic(
            fmt::format("writing to standard output failed: {}", base::os_error_text(error)));
    }
}

Result<> flush_out(std::FILE* out) {
    StreamLock lock(out);
    lock.clear_error();
    base::clear_write_error();
    if (lock.flush() != 0) {
        const int error = base::last_write_error();
        lock.clear_error();
        return std::unexpected(Error::from_os(error));
    }
    return {};
}

support::ConsoleOutput enable_ansi() {
    return {};
}

void clear_screen(std::FILE* out) {
    write_out(out, CLEAR_SCREEN);
}

Result<> draw_frame(std::FILE* out, const RawSample& raw, const Sample& volts,
                    const SampleHistory& history, std::span<const ulvlibsh::LibShItem* const> ao,
                    std::size_t ao_count) {
    if (ao_count > ao.size()) {
        base::panic(
            fmt::format("{} AO channels to show, but the list holds {}", ao_count, ao.size()));
    }
    // The cursor home stays in the stream's buffer until the header's line end: it goes with
    // the header's write.
    fmt::memory_buffer line;
    append_text(line, "\x1b[H");
    append_text(line, FRAME_HEADER);
    append_text(line, "\x1b[K\n");
    write_buffer(out, line);

    std::array<ChannelStats, WINDOWS.size()> stats{};
    for (std::size_t w = 0; w < WINDOWS.size(); ++w) {
        stats[w] = window_stats_all(history, WINDOWS[w]);
    }
    for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
        // "AI_{:02} {:>7} {:>10.5f}" and " {:>12.5f}\xc2\xb1{:<8.5f}" per window.
        line.clear();
        append_text(line, "AI_");
        append_int(line, static_cast<int>(c), 2, true);
        line.push_back(' ');
        append_int(line, raw[c], 7);
        line.push_back(' ');
        append_fixed5(line, volts[c], 10, Align::right);
        for (const ChannelStats& window : stats) {
            line.push_back(' ');
            append_fixed5(line, window[c].first, 12, Align::right);
            append_text(line, "\xc2\xb1");
            append_fixed5(line, window[c].second, 8, Align::left);
        }
        append_text(line, "\x1b[K\n");
        write_buffer(out, line);
    }

    write_out(out, "\x1b[K\n");

    line.clear();
    append_text(line, "\x1b[KAO[0..");
    append_int(line, static_cast<int>(ao_count), 0);
    append_text(line, "]: ");
    for (std::size_t i = 0; i < ao_count; ++i) {
        if (i > 0) {
            line.push_back(' ');
        }
        append_int(line, ao[i]->read_short(), 6);
    }
    append_text(line, "\x1b[K\n");
    write_buffer(out, line);

    write_out(out, "\x1b[K>>> press Enter to set all AO channels <<<\x1b[K\n");
    return flush_out(out);
}

}  // namespace quimbrel::calib
