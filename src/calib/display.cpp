#include "src/calib/display.h"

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

}  // namespace

void write_out(std::FILE* out, std::string_view bytes) {
    bool failed = false;
    int error = 0;
    {
        // The indicator is tested as well as the count: a line-buffered stream can take every
        // byte into its buffer and still fail to pass the line on.
        const StreamLock lock(out);
        std::clearerr(out);
        base::clear_write_error();
        const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), out);
        bool passed_on = written == bytes.size() && std::ferror(out) == 0;
        if (passed_on && bytes.find('\n') != std::string_view::npos && flushes_lines_itself(out)) {
            passed_on = std::fflush(out) == 0;
        }
        if (!passed_on) {
            failed = true;
            error = base::last_write_error();
            std::clearerr(out);
        }
    }
    if (failed) {
        base::panic(
            fmt::format("writing to standard output failed: {}", base::os_error_text(error)));
    }
}

Result<> flush_out(std::FILE* out) {
    const StreamLock lock(out);
    std::clearerr(out);
    base::clear_write_error();
    if (std::fflush(out) != 0) {
        const int error = base::last_write_error();
        std::clearerr(out);
        return std::unexpected(Error::from_os(error));
    }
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
    write_out(out, "\x1b[H");
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "{}\x1b[K\n", FRAME_HEADER);
    write_buffer(out, line);

    for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
        std::array<std::pair<double, double>, WINDOWS.size()> stats{};
        for (std::size_t w = 0; w < WINDOWS.size(); ++w) {
            stats[w] = window_stats(history, c, WINDOWS[w]);
        }
        line.clear();
        fmt::format_to(
            std::back_inserter(line),
            "AI_{:02} {:>7} {:>10.5f} {:>12.5f}\xc2\xb1{:<8.5f} {:>12.5f}\xc2\xb1{:<8.5f} "
            "{:>12.5f}\xc2\xb1{:<8.5f}\x1b[K\n",
            c, raw[c], volts[c], stats[0].first, stats[0].second, stats[1].first, stats[1].second,
            stats[2].first, stats[2].second);
        write_buffer(out, line);
    }

    write_out(out, "\x1b[K\n");

    line.clear();
    fmt::format_to(std::back_inserter(line), "\x1b[KAO[0..{}]: ", ao_count);
    for (std::size_t i = 0; i < ao_count; ++i) {
        if (i > 0) {
            line.push_back(' ');
        }
        fmt::format_to(std::back_inserter(line), "{:>6}", ao[i]->read_short());
    }
    fmt::format_to(std::back_inserter(line), "\x1b[K\n");
    write_buffer(out, line);

    write_out(out, "\x1b[K>>> press Enter to set all AO channels <<<\x1b[K\n");
    return flush_out(out);
}

}  // namespace quimbrel::calib
