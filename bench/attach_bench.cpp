// Attaching tables of growing size (parse both definition files, create the region, write every
// header, build the name map and the catalogue) beside the floor of that work, and one typed
// read.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/file.h"
#include "bench/bench_table.h"
#include "ulvlibsh/region.h"
#include "ulvlibsh/table.h"

namespace {

using bench::BenchTable;
using namespace ulvlibsh;

// The work of attaching that no implementation avoids, as plainly as it can be written: read
// both files, cut each line into its name and type letter, create and map the region (the
// system zeroes its pages), then write every header into a fresh region, or, into a region
// another process holds, compare every header with ours.
void attach_floor(const LibShSettings& settings, bool held) {
    static constexpr std::array<std::int32_t, 128> lengths = [] {
        std::array<std::int32_t, 128> l{};
        l['B'] = l['H'] = l['O'] = 1;
        l['W'] = l['M'] = 2;
        l['L'] = 4;
        l['D'] = 8;
        l['$'] = 64;
        return l;
    }();
    // Each entry as views into the files' bytes: its prefix, its key and its type letter.
    struct Entry {
        std::string_view prefix;
        std::string_view key;
        char letter;
    };
    const std::string kmvsh = base::read_regular_file(settings.kmvsh_path).value();
    const std::string memsh = base::read_regular_file(settings.memsh_path).value();
    std::vector<Entry> entries;
    for (const auto& [bytes, prefix] : {std::pair{std::string_view(kmvsh), "KMVSH_"},
                                        std::pair{std::string_view(memsh), "MEMSH_"}}) {
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
            const std::size_t eq = bytes.find('=', at);
            entries.push_back(Entry{prefix, bytes.substr(at, eq - at), bytes[eq + 1]});
            at = end + 1;
        }
    }
    const detail::Region region =
        detail::Region::open(settings.region_name, entries.size() * ITEM_SIZE);
    auto* records = reinterpret_cast<LibShItemRaw*>(region.base());
    std::size_t differing = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const Entry& e = entries[k];
        LibShItemRaw& r = records[k];
        std::array<std::uint8_t, NAME_LEN> name{};
        std::memcpy(name.data(), e.prefix.data(), e.prefix.size());
        std::memcpy(name.data() + e.prefix.size(), e.key.data(), e.key.size());
        const std::int32_t length = lengths[static_cast<unsigned char>(e.letter) & 127];
        if (held) {
            differing += r.name != name || r.type_ != e.letter || r.length != length;
        } else {
            r.name = name;
            r.type_ = static_cast<std::int8_t>(e.letter);
            r.length = length;
        }
    }
    benchmark::DoNotOptimize(differing);
}

// Releasing (unmap, unlink) is not part of attaching: `attached` goes with timing paused.
template <typename Attached>
void release_untimed(benchmark::State& state, Attached& attached) {
    state.PauseTiming();
    attached.reset();
    state.ResumeTiming();
}

// The arguments of BM_Attach and its floor: the record count, and whether another attachment
// holds the region already (1), whose headers are then compared instead of written.
void attach_arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"records", "held"})
        ->ArgsProduct({{10'000, 100'000, 1'000'000}, {0, 1}})
        ->Unit(benchmark::kMillisecond);
}

// The other holder of the table, when the benchmark's second argument asks for one.
std::optional<LibShTable> holder_for(const benchmark::State& state, const BenchTable& table) {
    if (state.range(1) == 0) {
        return std::nullopt;
    }
    return LibShTable::attach(table.settings());
}

// Attaching as a program does: LibShTable::attach and the catalogue, on a fresh region or on one
// another attachment holds.
void BM_Attach(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const BenchTable table(count);
    const std::optional<LibShTable> holder = holder_for(state, table);
    for (auto _ : state) {
        std::optional<LibShTable> attached = LibShTable::attach(table.settings());
        benchmark::DoNotOptimize(attached->catalogue().ai.size());
        release_untimed(state, attached);
    }
    state.SetComplexityN(state.range(0));
    state.counters["records"] = static_cast<double>(count);
}
BENCHMARK(BM_Attach)->Apply(attach_arguments);

// The floor of BM_Attach, with the same arguments.
void BM_AttachFloor(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const BenchTable table(count);
    const std::optional<LibShTable> holder = holder_for(state, table);
    for (auto _ : state) {
        attach_floor(table.settings(), state.range(1) != 0);
    }
    state.counters["records"] = static_cast<double>(count);
}
BENCHMARK(BM_AttachFloor)->Apply(attach_arguments);

// The part of attaching that is the program's: the name map and the catalogue alone.
void BM_NameMapAndCatalogue(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const BenchTable table(count);
    const LibShTable attached = LibShTable::attach(table.settings());
    for (auto _ : state) {
        std::optional<LibShNameMap> names = build_name_map(attached.items());
        const LibShCached catalogue = LibShCached::new_(*names);
        benchmark::DoNotOptimize(catalogue.ai.size());
        release_untimed(state, names);
    }
}
BENCHMARK(BM_NameMapAndCatalogue)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_ReadShort(benchmark::State& state) {
    const BenchTable table(100);
    LibShTable attached = LibShTable::attach(table.settings());
    const LibShItem& ai = *attached.catalogue().ai[3];
    ai.write_short(4096);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ai.read_short());
    }
}
BENCHMARK(BM_ReadShort);

}  // namespace

BENCHMARK_MAIN();
