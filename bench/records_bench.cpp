// The records: a run's write (eight channels at five set points, with its points and its
// result.json), and the query of one device's runs among 10^5 stored runs, on SQLite and, when
// KMVCAL_BENCH_POSTGRESQL names a database, on PostgreSQL.
//
// The store of 10^5 runs is made once per engine (in KMVCAL_BENCH_DIR, default the current
// folder: records-bench.sqlite) and kept, so that `kmvcal history --device` can be timed on it
// as a whole process too (docs/benchmarks.md).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/kmvcal/records/records.h"

namespace {

using kmvcal::ChannelPoint;
using kmvcal::RecordsPlace;
using kmvcal::RecordsStore;
using kmvcal::StoredChannel;
using kmvcal::StoredRun;

constexpr std::size_t STORED_RUNS = 100'000;
constexpr std::size_t DEVICES = 1'000;  // 100 runs each

/// A run of eight channels at five set points of `device`, the `n`th stored.
StoredRun run_of(std::size_t n, std::size_t device, bool with_points) {
    StoredRun run;
    run.run_id = fmt::format("{:032x}", n + 1);
    const int day = static_cast<int>(n % 28) + 1;
    run.started = fmt::format("2026-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", n / 10'000 % 12 + 1, day,
                              n / 60 % 24, n % 60, n / 7 % 60, n % 1000);
    run.finished = run.started;
    run.source = "sweep";
    run.folder = fmt::format("/srv/kmvcal/runs/kmvcal-{:06}", n);
    run.pass = true;
    run.verdict = "pass";
    run.decision_rule = "guarded";
    run.device_model = "KMV88";
    run.firmware = 100;
    run.device_serial = fmt::format("D{:04}", device);
    run.certificate = fmt::format("KMV88-D{:04}-{:04}", device, n / DEVICES + 1);
    run.sequence = static_cast<std::uint32_t>(n / DEVICES + 1);
    run.operator_name = "Ada Lovelace";
    run.program_version = "0.5.0";
    for (std::size_t c = 0; c < 8; ++c) {
        StoredChannel ch;
        ch.channel = c;
        ch.pass = true;
        ch.verdict = "pass";
        ch.gain = 1.0 + 1e-6 * static_cast<double>(n % 97);
        ch.gain_se = 1.3e-6;
        ch.offset = 0.25 * static_cast<double>(c);
        ch.offset_se = 0.04;
        ch.gain_error_ppm = static_cast<double>(n % 97);
        ch.nonlinearity = 0.05;
        ch.noise = 1.5;
        ch.gain_error_u_ppm = 2.6;
        ch.offset_u = 0.08;
        ch.nonlinearity_u = 0.1;
        run.channels.push_back(ch);
        if (!with_points) {
            continue;
        }
        for (int p = 0; p < 5; ++p) {
            ChannelPoint point;
            point.point = static_cast<std::size_t>(p);
            point.set_point = static_cast<std::int16_t>(-8191 + 4095 * p);
            point.channel = c;
            point.count = 250;
            point.mean = point.set_point + 0.1234567890123;
            point.sd = 1.5;
            point.sem = 0.0949;
            point.min = point.mean - 4;
            point.max = point.mean + 4;
            point.settle_s = 0.2;
            point.n_eff = 240.5;
            point.u = 0.0967;
            run.points.push_back(point);
        }
    }
    if (with_points) {
        run.document = std::string(30'000, ' ');  // a result.json's size
    }
    return run;
}

/// The place of the records of an engine, or none when it is not there to measure.
std::optional<RecordsPlace> place_of(const std::string& engine, const std::string& name) {
    if (engine == "PostgreSQL") {
        const char* url = std::getenv("KMVCAL_BENCH_POSTGRESQL");
        if (url == nullptr) {
            return std::nullopt;
        }
        return RecordsPlace{.engine = RecordsPlace::Engine::postgresql, .target = url};
    }
    const char* dir = std::getenv("KMVCAL_BENCH_DIR");
    const std::filesystem::path folder = dir != nullptr ? dir : ".";
    return RecordsPlace{.engine = RecordsPlace::Engine::sqlite, .target = (folder / name).string()};
}

std::unique_ptr<RecordsStore> open_or_skip(benchmark::State& state, const RecordsPlace& place) {
    auto store = kmvcal::open_records(place, kmvcal::OpenMode::init);
    if (!store) {
        state.SkipWithError(store.error().text().c_str());
        return nullptr;
    }
    return std::move(*store);
}

/// A run's write: one transaction of the run, its 8 channels and 40 points, its document.
void BM_StoreRun(benchmark::State& state, const std::string& engine) {
    const auto place = place_of(engine, "records-bench-write.sqlite");
    if (!place) {
        state.SkipWithError("KMVCAL_BENCH_POSTGRESQL is not set");
        return;
    }
    if (place->engine == RecordsPlace::Engine::sqlite) {
        std::filesystem::remove(place->target);
    }
    auto store = open_or_skip(state, *place);
    if (!store) {
        return;
    }
    static std::size_t n = 10'000'000;  // ids of their own, apart from the query's store
    for (auto _ : state) {
        auto added = store->add_run(run_of(n++, 100'000, true));  // a device of its own
        if (!added || !*added) {
            state.SkipWithError("the run was not stored");
            return;
        }
    }
}

/// One device's 100 runs (their channels, without points) among 10^5 runs of 1000 devices:
/// what `kmvcal history --device` asks.
void BM_HistoryOfADevice(benchmark::State& state, const std::string& engine) {
    const auto place = place_of(engine, "records-bench.sqlite");
    if (!place) {
        state.SkipWithError("KMVCAL_BENCH_POSTGRESQL is not set");
        return;
    }
    auto store = open_or_skip(state, *place);
    if (!store) {
        return;
    }
    auto present = store->runs(kmvcal::RunQuery{.device_serial = "D0999"});
    if (!present || present->size() < STORED_RUNS / DEVICES) {
        std::vector<StoredRun> batch;
        for (std::size_t n = 0; n < STORED_RUNS; ++n) {
            batch.push_back(run_of(n, n % DEVICES, false));
            if (batch.size() == 1000) {
                if (auto added = store->add_runs(batch); !added) {
                    state.SkipWithError(added.error().text().c_str());
                    return;
                }
                batch.clear();
            }
        }
    }
    std::size_t device = 0;
    for (auto _ : state) {
        auto runs = store->runs(
            kmvcal::RunQuery{.device_serial = fmt::format("D{:04}", device++ % DEVICES)});
        if (!runs || runs->size() != STORED_RUNS / DEVICES) {
            state.SkipWithError("not the device's runs");
            return;
        }
        benchmark::DoNotOptimize(runs->data());
    }
}

BENCHMARK_CAPTURE(BM_StoreRun, SQLite, std::string("SQLite"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StoreRun, PostgreSQL, std::string("PostgreSQL"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryOfADevice, SQLite, std::string("SQLite"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistoryOfADevice, PostgreSQL, std::string("PostgreSQL"))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
