// ulvsh list: every record, or those whose names match the patterns, as columns or JSON.
#include "support/console.h"
#include "tools/ulvsh/commands/attach.h"
#include "tools/ulvsh/commands/commands.h"
#include "tools/ulvsh/commands/output.h"
#include "tools/ulvsh/inspect.h"

namespace ulvsh {

Result<support::ExitStatus> run_list(const Settings& settings) {
    auto table = attach(settings);
    if (!table) {
        return table.error();
    }
    const auto items = select_and_watch(*table, settings);
    if (!items) {
        return std::unexpected(items.error());
    }
    const std::string text = settings.json
                                 ? list_json(*items, settings.raw)
                                 : list_text(*items, {settings.raw, support::stdout_is_terminal()});
    if (auto written = Output::standard().write(text); !written) {
        return std::unexpected(written.error());
    }
    return support::ExitStatus::success;
}

}  // namespace ulvsh
