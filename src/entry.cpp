#include "src/entry.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "src/calib/calib_loop.h"
#include "src/ctrlc.h"
#include "src/log.h"
#include "src/stop_deadline.h"
#include "ulvlibsh/allocation.h"
#include "ulvlibsh/catalogue.h"

#ifndef QUIMBREL_VERSION
#error "QUIMBREL_VERSION must be defined by the build"
#endif

namespace quimbrel {

Result<> run_entry() {
    if (Result<> logging = log_init(); !logging) {
        return logging;
    }
    base::log::Logger& log = base::log::target("quimbrel");
    QLOG_INFO(log, "****************************************");
    QLOG_INFO(log, "starting quimbrel v" QUIMBREL_VERSION);

    auto stop = std::make_shared<std::atomic<bool>>(false);
    Result<> installed = install_ctrlc_handler([handler_share = stop, &log] {
        handler_share->store(true, std::memory_order_seq_cst);
        // Before the record, which may have to wait for a standard error that nobody reads.
        arm_stop_deadline();
        QLOG_INFO(log, "Ctrl+C received, exiting...");
    });
    if (!installed) {
        stop.reset();
        return installed;
    }

    // A stop requested while the attachment waits for another process ends the run before
    // anything is attached or written.
    std::optional<ulvlibsh::LibShAllocation> attached = ulvlibsh::LibShAllocation::attach(
        ulvlibsh::LibShSettings::defaults(), [&stop] { return stop->load(); });
    if (!attached) {
        wait_for_ctrlc_handler();
        QLOG_INFO(log, "exit");
        return {};
    }

    // Declared in order of creation, so released in reverse: the catalogue, the name map, then
    // the item list, whose last item unmaps the view.
    const std::vector<ulvlibsh::LibShItem> items = std::move(*attached).into_items();
    const ulvlibsh::LibShNameMap names = ulvlibsh::build_name_map(items);
    const ulvlibsh::LibShCached catalogue = ulvlibsh::LibShCached::new_(names);

    Result<> run = calib::run_calib_loop(catalogue, std::move(stop));
    if (run) {
        // The handler that set the flag may still be logging: its record comes first.
        wait_for_ctrlc_handler();
        QLOG_INFO(log, "exit");
    }
    return run;
}

}  // namespace quimbrel
