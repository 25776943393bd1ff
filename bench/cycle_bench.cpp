// One cycle of the calibration loop without its sleep: 8 AI reads on an attached table, the
// history append, and one frame (with its 24 window statistics over a full history) written to
// a null sink, line-buffered as standard output is. Also the frame's parts on their own, and
// the floor under the cycle: the frame's twelve writes of lines drawn beforehand.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "src/calib/display.h"
#include "src/calib/history.h"
#include "ulvlibsh/table.h"

namespace {

using namespace quimbrel::calib;
using namespace ulvlibsh;

// A table of the required variables, 8 AI and 8 AO in a folder and region of its own, attached,
// with its catalogue.
class BenchTable {
  public:
    BenchTable()
        : dir_(std::filesystem::temp_directory_path() /
               fmt::format("quimbrel-cycle-bench-{}", std::random_device{}())) {
        std::filesystem::create_directories(dir_);
        std::string kmvsh =
            "ErrorsIn=L\nErrorsOut=L\nKMVConnectStatus=B\nKMVConnectIndikator=B\n"
            "KMVGetOutputRelay=B\nKMVSetOutputRelay=B\nKMVZeroCounter=B\nLastContact=D\n"
            "LastData=D\nwatchdog=W\n";
        for (int i = 0; i < 8; ++i) {
            kmvsh += fmt::format("AI_{:02}=W\nAO_{:02}=W\n", i, i);
        }
        std::ofstream(dir_ / "kmvsh.mem") << kmvsh;
        std::ofstream(dir_ / "memsh.mem") << "";
        table_.emplace(
            LibShTable::attach(LibShSettings::in(dir_.string(), dir_.filename().string())));
        for (std::size_t i = 0; i < 8; ++i) {
            catalogue().ai[i]->write_short(static_cast<std::int16_t>(4090 + i));
            catalogue().ao[i]->write_short(4096);
        }
    }
    BenchTable(const BenchTable&) = delete;
    BenchTable& operator=(const BenchTable&) = delete;
    ~BenchTable() { std::filesystem::remove_all(dir_); }

    const LibShCached& catalogue() { return table_->catalogue(); }

  private:
    std::filesystem::path dir_;
    std::optional<LibShTable> table_;
};

std::unique_ptr<std::FILE, int (*)(std::FILE*)> null_sink() {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> sink(std::fopen("/dev/null", "wb"),
                                                         &std::fclose);
    if (sink) {
        std::setvbuf(sink.get(), nullptr, _IOLBF, BUFSIZ);
    }
    return sink;
}

SampleHistory full_history() {
    SampleHistory history;
    for (std::size_t i = 0; i < HISTORY_LEN; ++i) {
        Sample s{};
        for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
            s[c] = to_volts(static_cast<std::int16_t>(4090 + c + i % 7));
        }
        history.append(s);
    }
    return history;
}

void BM_Cycle(benchmark::State& state) {
    BenchTable table;
    const auto sink = null_sink();
    if (!sink) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    const LibShCached& catalogue = table.catalogue();
    SampleHistory history = full_history();
    for (auto _ : state) {
        RawSample raw{};
        Sample volts{};
        for (std::size_t i = 0; i < SAMPLE_CHANNELS; ++i) {
            raw[i] = catalogue.ai[i]->read_short();
            volts[i] = to_volts(raw[i]);
        }
        history.append(volts);
        const auto drawn = draw_frame(sink.get(), raw, volts, history, catalogue.ao, 8);
        benchmark::DoNotOptimize(drawn);
    }
}
BENCHMARK(BM_Cycle)->Unit(benchmark::kMicrosecond);

// The floor under BM_Cycle: the twelve writes of a frame alone. The frame's lines are drawn
// once, beforehand, then each iteration passes them to the same kind of sink, one fwrite per
// line (each one write(2)), and flushes, as draw_frame does: the same bytes, the same writes.
void BM_FrameWrites(benchmark::State& state) {
    BenchTable table;
    const auto sink = null_sink();
    char* text = nullptr;
    std::size_t length = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> memory(::open_memstream(&text, &length),
                                                           &std::fclose);
    if (!sink || !memory) {
        state.SkipWithError("cannot open the sinks");
        return;
    }
    const LibShCached& catalogue = table.catalogue();
    const SampleHistory history = full_history();
    RawSample raw{};
    Sample volts{};
    for (std::size_t i = 0; i < SAMPLE_CHANNELS; ++i) {
        raw[i] = catalogue.ai[i]->read_short();
        volts[i] = to_volts(raw[i]);
    }
    if (!draw_frame(memory.get(), raw, volts, history, catalogue.ao, 8)) {
        state.SkipWithError("cannot draw the frame");
        return;
    }
    memory.reset();  // closing the stream leaves the frame in `text`
    const std::unique_ptr<char, void (*)(void*)> frame_text(text, &std::free);
    std::vector<std::string> lines;
    for (std::string_view rest(text, length); !rest.empty();) {
        const std::size_t end = rest.find('\n') + 1;
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    if (lines.size() != 12) {
        state.SkipWithError("a frame is not twelve lines");
        return;
    }
    for (auto _ : state) {
        for (const std::string& line : lines) {
            benchmark::DoNotOptimize(std::fwrite(line.data(), 1, line.size(), sink.get()));
        }
        benchmark::DoNotOptimize(std::fflush(sink.get()));
    }
}
BENCHMARK(BM_FrameWrites)->Unit(benchmark::kMicrosecond);

void BM_WindowStats24(benchmark::State& state) {
    const SampleHistory history = full_history();
    for (auto _ : state) {
        for (std::size_t c = 0; c < SAMPLE_CHANNELS; ++c) {
            for (std::size_t n : {10u, 50u, 100u}) {
                benchmark::DoNotOptimize(window_stats(history, c, n));
            }
        }
    }
}
BENCHMARK(BM_WindowStats24)->Unit(benchmark::kMicrosecond);

// The same 24 statistics as the frame takes them: all channels together, once per window.
void BM_WindowStatsAll3(benchmark::State& state) {
    const SampleHistory history = full_history();
    for (auto _ : state) {
        for (std::size_t n : {10u, 50u, 100u}) {
            benchmark::DoNotOptimize(window_stats_all(history, n));
        }
    }
}
BENCHMARK(BM_WindowStatsAll3)->Unit(benchmark::kMicrosecond);

void BM_Append(benchmark::State& state) {
    SampleHistory history = full_history();
    Sample s{};
    for (auto _ : state) {
        s[0] += 1.0;
        history.append(s);
        benchmark::DoNotOptimize(history.back());
    }
}
BENCHMARK(BM_Append);

}  // namespace

BENCHMARK_MAIN();
