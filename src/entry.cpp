#include "src/entry.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "src/calib/calib_loop.h"
#include "support/logger.h"
#include "support/stop.h"
#include "support/stop_deadline.h"
#include "ulvlibsh/table.h"

#ifndef QUIMBREL_VERSION
#error "QUIMBREL_VERSION must be defined by the build"
#endif

namespace quimbrel {

Result<> run_entry() {
    if (Result<> logging = support::log_init(); !logging) {
        return logging;
    }
    base::log::Logger& log = base::log::target("quimbrel");
    QLOG_INFO(log, "****************************************");
    QLOG_INFO(log, "starting quimbrel v" QUIMBREL_VERSION);

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto handler = [handler_share = stop, &log] {
        handler_share->store(true, std::memory_order_seq_cst);
        // Before the record, which may have to wait for a standard error that nobody reads.
        support::arm_stop_deadline();
        QLOG_INFO(log, "Ctrl+C received, exiting...");
    };
    // Every console control event stops the monitor, the terminal's hang-up included, even one
    // the process was started to ignore.
    Result<> installed = support::catch_stop_requests(
        {.handler = std::move(handler), .hang_up = true, .keep_ignored = false});
    if (!installed) {
        stop.reset();
        return installed;
    }

    // A stop requested while the attachment waits for another process ends the run before
    // anything is attached or written.
    std::optional<ulvlibsh::LibShTable> table = ulvlibsh::LibShTable::attach(
        ulvlibsh::LibShSettings::defaults(), [&stop] { return stop->load(); });
    if (!table) {
        support::wait_for_stop_handler();
        QLOG_INFO(log, "exit");
        return {};
    }

    Result<> run = calib::run_calib_loop(*table, std::move(stop));
    if (run) {
        // The handler that set the flag may still be logging: its record comes first.
        support::wait_for_stop_handler();
        QLOG_INFO(log, "exit");
    }
    return run;
}

}  // namespace quimbrel
