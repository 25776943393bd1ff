#include "src/calib/calib_loop.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/panic.h"
#include "base/thread.h"
#include "src/calib/ao_input.h"
#include "src/calib/console.h"
#include "src/calib/display.h"
#include "src/calib/history.h"
#include "src/calib/watchdog_watch.h"

namespace quimbrel::calib {
namespace {

// The standard streams, shared with the input thread but never closed.
std::shared_ptr<std::FILE> standard_stream(std::FILE* stream) {
    return {stream, [](std::FILE*) {}};
}

// The records the loop reads and writes: the first 8 AI, the AO it handles, the relay request.
std::vector<const ulvlibsh::LibShItem*> used_records(const ulvlibsh::LibShCached& catalogue,
                                                     std::size_t ao) {
    std::vector<const ulvlibsh::LibShItem*> used;
    for (std::size_t i = 0; i < std::min(AI_CHANNELS, catalogue.ai.size()); ++i) {
        used.push_back(catalogue.ai[i]);
    }
    used.insert(used.end(), catalogue.ao.begin(),
                catalogue.ao.begin() + static_cast<std::ptrdiff_t>(ao));
    used.push_back(catalogue.set_output_relay);
    return used;
}

void start_input_thread(const LoopIo& io, AoRequestSender sender, InputActive input_active) {
    auto thread =
        base::spawn_thread(std::nullopt, [in = io.in, out = io.out, sender = std::move(sender),
                                          input_active = std::move(input_active),
                                          reject_hold = io.reject_hold]() mutable {
            input_thread_body(std::move(in), std::move(out), std::move(sender),
                              std::move(input_active), reject_hold);
        });
    if (!thread) {
        base::panic(fmt::format("failed to start the input thread: {}", thread.error().message()));
    }
    thread->detach();
}

// This cycle's raw counts and voltages, channel 0 first.
std::pair<RawSample, Sample> take_sample(const ulvlibsh::LibShCached& catalogue) {
    RawSample raw{};
    Sample volts{};
    for (std::size_t i = 0; i < AI_CHANNELS; ++i) {
        if (i >= catalogue.ai.size()) {
            base::panic(fmt::format("AI channel {} does not exist: the table has {} AI channels", i,
                                    catalogue.ai.size()));
        }
        raw[i] = catalogue.ai[i]->read_short();
        volts[i] = to_volts(raw[i]);
    }
    return {raw, volts};
}

// Logs what the watch on the driver's watchdog has found in this cycle, if anything.
void log_watchdog_news(WatchdogNews news) {
    switch (news) {
        case WatchdogNews::none:
            return;
        case WatchdogNews::still:
            QLOG_WARN(base::log::target("quimbrel::calib"), "{}", WATCHDOG_STILL);
            return;
        case WatchdogNews::moves_again:
            QLOG_INFO(base::log::target("quimbrel::calib"), "{}", WATCHDOG_MOVES);
            return;
    }
}

}  // namespace

Result<> run_calib_loop(ulvlibsh::LibShTable& table, std::shared_ptr<std::atomic<bool>> stop) {
    // Each line of the frame goes out when it ends, whatever standard output is connected to.
    make_line_buffered(stdout);
    return run_calib_loop(table, std::move(stop),
                          LoopIo{standard_stream(stdin), standard_stream(stdout),
                                 [] { std::this_thread::sleep_for(CYCLE_SLEEP_MS); }});
}

// The loop holds the entry's share of the stop flag, and its streams, until it returns.
// NOLINTBEGIN(performance-unnecessary-value-param)
Result<> run_calib_loop(ulvlibsh::LibShTable& table, std::shared_ptr<std::atomic<bool>> stop,
                        LoopIo io) {
    // NOLINTEND(performance-unnecessary-value-param)
    const ulvlibsh::LibShCached& catalogue = table.catalogue();
    QLOG_INFO(base::log::target("quimbrel::calib"), "reading {} analog inputs at {} Hz",
              AI_CHANNELS, SAMPLE_RATE_HZ);
    SampleHistory history;
    const support::ConsoleOutput console = enable_ansi();
    std::FILE* const out = io.out.get();
    clear_screen(out);
    auto [sender, requests] = make_ao_requests();
    auto input_active = std::make_shared<std::atomic<bool>>(false);
    start_input_thread(io, std::move(sender), input_active);

    const std::size_t ao = ao_count(catalogue.ao.size());
    table.watch(used_records(catalogue, ao));
    // Fed in sampling cycles only: a pause for the operator neither counts nor ends a stall,
    // and no record lands in the middle of the operator's typing.
    WatchdogWatch watchdog;
    bool paused = false;
    for (unsigned pass = 0; !stop->load(); ++pass) {
        if (pass % WATCH_EVERY == 0) {
            table.check();
        }
        if (input_active->load()) {
            paused = true;
            io.sleep();
            continue;
        }
        if (paused) {
            clear_screen(out);
            paused = false;
        }
        apply_ao_requests(requests, catalogue.ao, ao, *catalogue.set_output_relay,
                          [&table] { table.check_records(); });
        const auto [raw, volts] = take_sample(catalogue);
        history.append(volts);
        log_watchdog_news(watchdog.see(catalogue.watchdog->read_u16()));
        if (auto drawn = draw_frame(out, raw, volts, history, catalogue.ao, ao); !drawn) {
            return drawn;
        }
        io.sleep();
    }
    write_out(out, "\n");
    return {};
}

}  // namespace quimbrel::calib
