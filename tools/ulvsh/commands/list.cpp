// ulvsh list: every record, or those whose names match the patterns, as columns or JSON.
#include "support/console.h"
#include "tools/ulvsh/commands/attach.h"
#include "tools/ulvsh/commands/commands.h"
#include "tools/ulvsh/commands/output.h"
#include "tools/ulvsh/inspect.h"

namespace ulvsh {

Result<support::ExitStatus> run_list(const Settings& settings) {
    auto selection = attach_and_select(settings);
    if (!selection) {
        return selection.error();
    }
    const Items& items = selection->items;
    const std::string text = settings.json
                                 ? list_json(items, settings.raw)
                                 : list_text(items, {settings.raw, support::stdout_is_terminal()});
    if (auto written = Output::standard().write(text); !written) {
        return std::unexpected(written.error());
    }
    return support::ExitStatus::success;
}

}  // namespace ulvsh
