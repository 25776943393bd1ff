// Attaching tables of growing size (parse both definition files, create the region, write every
// header, build the name map and the catalogue), and one typed read.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ulvlibsh/allocation.h"
#include "ulvlibsh/catalogue.h"

namespace {

using namespace ulvlibsh;

// A folder with definition files of `count` records: the required variables, 16 AI, 8 AO and
// numbered fillers.
class BenchTable {
  public:
    explicit BenchTable(std::size_t count)
        : dir_(std::filesystem::temp_directory_path() /
               fmt::format("quimbrel-bench-{}-{}", ::getpid(), count)) {
        std::filesystem::create_directories(dir_);
        std::string kmvsh =
            "ErrorsIn=L\nErrorsOut=L\nKMVConnectStatus=B\nKMVConnectIndikator=B\n"
            "KMVGetOutputRelay=B\nKMVSetOutputRelay=B\nKMVZeroCounter=B\nLastContact=D\n"
            "LastData=D\nwatchdog=W\n";
        for (int i = 0; i < 16; ++i) {
            kmvsh += fmt::format("AI_{:02}=W\n", i);
        }
        for (int i = 0; i < 8; ++i) {
            kmvsh += fmt::format("AO_{:02}=W\n", i);
        }
        std::string memsh;
        for (std::size_t i = 34; i < count; ++i) {
            memsh += fmt::format("Filler_{:07}=L\n", i);
        }
        std::ofstream(dir_ / "kmvsh.mem") << kmvsh;
        std::ofstream(dir_ / "memsh.mem") << memsh;
        settings_ =
            LibShSettings::in(dir_.string(), fmt::format("qbench-{}-{}", ::getpid(), count));
    }
    BenchTable(const BenchTable&) = delete;
    BenchTable& operator=(const BenchTable&) = delete;
    ~BenchTable() { std::filesystem::remove_all(dir_); }

    const LibShSettings& settings() const { return settings_; }

  private:
    std::filesystem::path dir_;
    LibShSettings settings_;
};

void BM_Attach(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const BenchTable table(count);
    for (auto _ : state) {
        std::vector<LibShItem> items = LibShAllocation::new_(table.settings()).into_items();
        LibShNameMap names = build_name_map(items);
        const LibShCached catalogue = LibShCached::new_(names);
        benchmark::DoNotOptimize(catalogue.ai.size());
        state.PauseTiming();  // releasing (unmap, unlink) is not part of attaching
        {
            [[maybe_unused]] auto gone_names = std::move(names);
            [[maybe_unused]] auto gone_items = std::move(items);
        }
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
    state.counters["records"] = static_cast<double>(count);
}
BENCHMARK(BM_Attach)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The part of attaching that is the program's: the name map and the catalogue alone.
void BM_NameMapAndCatalogue(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const BenchTable table(count);
    const std::vector<LibShItem> items = LibShAllocation::new_(table.settings()).into_items();
    for (auto _ : state) {
        LibShNameMap names = build_name_map(items);
        const LibShCached catalogue = LibShCached::new_(names);
        benchmark::DoNotOptimize(catalogue.ai.size());
        state.PauseTiming();
        { [[maybe_unused]] auto gone = std::move(names); }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_NameMapAndCatalogue)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_ReadShort(benchmark::State& state) {
    const BenchTable table(100);
    const std::vector<LibShItem> items = LibShAllocation::new_(table.settings()).into_items();
    const LibShNameMap names = build_name_map(items);
    const LibShCached catalogue = LibShCached::new_(names);
    const LibShItem& ai = *catalogue.ai[3];
    ai.write_short(4096);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ai.read_short());
    }
}
BENCHMARK(BM_ReadShort);

}  // namespace

BENCHMARK_MAIN();
