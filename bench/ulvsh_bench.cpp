// The table inspector's work on a large table (10^5 records): attaching as ulvsh does (without
// the catalogue), selecting records by pattern, rendering their values, and the listing as
// columns and as JSON; also one CSV row of 64 variables, the work of one slot of `ulvsh record`.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_table.h"
#include "tools/ulvsh/format.h"
#include "tools/ulvsh/inspect.h"
#include "ulvlibsh/table.h"
#include "ulvlibsh/value.h"

namespace {

using bench::BenchTable;
using namespace ulvlibsh;

constexpr std::size_t RECORDS = 100'000;

// The type letters of the fillers, in turn: every kind of value.
constexpr std::string_view FILLER_TYPES = "WLDOM$";

// Gives every record a value of its type that is not zero and differs from record to record:
// integers of several digits, doubles of several significant digits, short texts.
void fill_values(const LibShTable& table) {
    for (const LibShItem& item : table.items()) {
        const std::optional<ulvlibsh::LibShValueType> type = ulvlibsh::value_type(item.raw().type_);
        if (!type) {
            continue;
        }
        const std::size_t k = item.index();
        std::string text;
        switch (type->kind) {
            case ulvlibsh::LibShValueKind::unsigned_integer:
                text = fmt::format("{}", k % (type->width == 1 ? 256 : 65536));
                break;
            case ulvlibsh::LibShValueKind::signed_integer:
                text = fmt::format("{}", type->width == 2
                                             ? static_cast<long>(k % 65536) - 32768
                                             : static_cast<long>(k) * 20'011 - 1'000'000'000);
                break;
            case ulvlibsh::LibShValueKind::real:
                text = fmt::format("{}", static_cast<double>(k) * 0.001 + 0.5);
                break;
            case ulvlibsh::LibShValueKind::text:
                text = fmt::format("text {}", k);
                break;
        }
        ulvlibsh::write_value(item, ulvlibsh::parse_value(*type, text).value());
    }
}

// The table attached once for the benchmarks that read it; with `values` every record is filled
// (fill_values), otherwise the values are zero as in a table that no driver has written.
struct Attached {
    explicit Attached(bool values) : table(LibShTable::attach(files.settings())) {
        if (values) {
            fill_values(table);
        }
        items = ulvsh::select(table, {}).value();
    }
    BenchTable files{RECORDS, FILLER_TYPES};
    LibShTable table;
    ulvsh::Items items;
};

// Attaching as ulvsh does: LibShTable::attach without the catalogue, on a fresh region (held:0,
// ulvsh the first holder) or on one that another attachment holds (held:1). Releasing is not
// timed.
void BM_Attach(benchmark::State& state) {
    const BenchTable files(RECORDS, FILLER_TYPES);
    std::optional<LibShTable> holder;
    if (state.range(0) != 0) {
        holder.emplace(LibShTable::attach(files.settings()));
    }
    for (auto _ : state) {
        std::optional<LibShTable> attached = LibShTable::attach(files.settings());
        benchmark::DoNotOptimize(attached->items().size());
        state.PauseTiming();
        attached.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Attach)->ArgName("held")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// `ulvsh list` without a pattern: every record.
void BM_SelectAll(benchmark::State& state) {
    const Attached attached(false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ulvsh::select(attached.table, {})->size());
    }
}
BENCHMARK(BM_SelectAll)->Unit(benchmark::kMillisecond);

// A pattern matched against every name: one that picks the 16 analog inputs, one that picks a
// tenth of the fillers (a wildcard at both ends: the matcher backtracks).
void BM_SelectPattern(benchmark::State& state) {
    const Attached attached(false);
    const std::vector<std::string> patterns = {state.range(0) == 0 ? "KMVSH_AI_*" : "*Filler_*7"};
    std::size_t chosen = 0;
    for (auto _ : state) {
        chosen = ulvsh::select(attached.table, patterns)->size();
        benchmark::DoNotOptimize(chosen);
    }
    state.counters["chosen"] = static_cast<double>(chosen);
}
BENCHMARK(BM_SelectPattern)->ArgName("fillers")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Every record's value as text: what the listing reads from the table.
void BM_ValueTexts(benchmark::State& state) {
    const Attached attached(state.range(0) != 0);
    for (auto _ : state) {
        for (const LibShItem* item : attached.items) {
            benchmark::DoNotOptimize(ulvlibsh::value_text(*item, false));
        }
    }
}
BENCHMARK(BM_ValueTexts)->ArgName("values")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The listing as text: cells separated by tabs (terminal:0, as to a file or a pipe) or aligned
// (terminal:1), of zero values or filled ones.
void BM_ListText(benchmark::State& state) {
    const Attached attached(state.range(1) != 0);
    const ulvsh::Style style{.raw = false, .terminal = state.range(0) != 0};
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = ulvsh::list_text(attached.items, style);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListText)
    ->ArgNames({"terminal", "values"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// `ulvsh list --json`.
void BM_ListJson(benchmark::State& state) {
    const Attached attached(state.range(0) != 0);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = ulvsh::list_json(attached.items, false);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListJson)->ArgName("values")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The columns alone, of cells made beforehand: what list_text adds to the values.
void BM_LayOutColumns(benchmark::State& state) {
    const Attached attached(true);
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"index", "name", "type", "size", "value"});
    for (const LibShItem* item : attached.items) {
        rows.push_back({fmt::format("{}", item->index()), std::string(item->raw().name_text()),
                        ulvlibsh::type_text(item->raw().type_),
                        fmt::format("{}", item->raw().length), ulvlibsh::value_text(*item, false)});
    }
    const std::vector<ulvsh::Align> align = {ulvsh::Align::right, ulvsh::Align::left,
                                             ulvsh::Align::left, ulvsh::Align::right,
                                             ulvsh::Align::left};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ulvsh::lay_out_columns(rows, align, state.range(0) != 0).data());
    }
}
BENCHMARK(BM_LayOutColumns)->ArgName("terminal")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One slot of `ulvsh record` of 64 variables without its write: the time stamp and 64 values
// as CSV (16 AI, 8 AO and 40 fillers of every type).
void BM_CsvRow64(benchmark::State& state) {
    const Attached attached(true);
    const ulvsh::Items items(attached.items.begin() + 10, attached.items.begin() + 74);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ulvsh::csv_row(std::chrono::system_clock::now(), items, false).data());
    }
}
BENCHMARK(BM_CsvRow64);

}  // namespace

BENCHMARK_MAIN();
