// kmvcal device list|interval SERIAL MONTHS: the devices the records know, when each is next
// due for calibration, and each one's calibration interval.
#include <fmt/format.h>

#include "base/utf8.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/commands/conclusion.h"
#include "tools/kmvcal/commands/records_access.h"
#include "tools/kmvcal/records/history_report.h"

namespace kmvcal {

quimbrel::Result<support::ExitStatus> device_command(const DeviceRequest& request) {
    if (request.action == DeviceRequest::Action::interval) {
        // Setting an interval changes the records, so it uses open_store; the listing below goes
        // through open_store_to_read, whose success can still hold a null store.
        auto store = open_store(request.records);
        if (!store) {
            return std::unexpected(store.error());
        }
        if (auto set = (*store)->set_interval(request.serial, request.months); !set) {
            return std::unexpected(set.error());
        }
        // Reached once set_interval has succeeded, so a refused change is never confirmed. One
        // month reads "every 1 month", twelve "every 12 months".
        print(fmt::format("device {} is due for calibration every {} month{}\n",
                          base::utf8::shown(request.serial), request.months,
                          request.months == 1 ? "" : "s"));
        return support::ExitStatus::success;
    }
    auto store = open_store_to_read(request.records);
    if (!store) {
        return std::unexpected(store.error());
    }
    std::vector<DeviceRecord> devices;
    // The check above covers a failed opening, this one a null store: then `devices` stays empty,
    // devices_text gets an empty list, and the command still succeeds.
    if (*store) {
        auto known = (*store)->devices();
        if (!known) {
            return std::unexpected(known.error());
        }
        devices = std::move(*known);
    }
    print(devices_text(devices, local_today()));
    return support::ExitStatus::success;
}

}  // namespace kmvcal
