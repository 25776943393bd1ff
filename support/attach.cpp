/*
 * Wraps the table's attach so that a stop request ends the wait, and turns such a stop into a
 * printed line and an exit status.
 */
#include "support/attach.h"

#include <fmt/format.h>

#include "support/messages.h"
#include "support/stop.h"

namespace support {
namespace {

std::string first_holder_notice() {
    return fmt::format(
        "no other program holds the table: its values are zero, and what you set is lost when "
        "{} ends",
        program_name());
}

}  // namespace

std::optional<ulvlibsh::LibShTable> attach_table(const ulvlibsh::LibShSettings& settings,
                                                 bool notice) {
    std::optional<ulvlibsh::LibShTable> table =
        ulvlibsh::LibShTable::attach(settings, [] { return stop_requested(); });
    // The emptiness test comes first: after a stop there is no table to ask whether it has other
    // holders.
    if (table && notice && table->first_holder()) {
        say(first_holder_notice());
    }
    return table;
}

ExitStatus stopped_while(std::string_view what) {
    say(fmt::format("stopped while {}", what));
    return stopped_status(stop_kind());
}

}  // namespace support
