// ulvsh get: the values of the named variables, one per line, or as the JSON that list writes.
#include "tools/ulvsh/commands/attach.h"
#include "tools/ulvsh/commands/commands.h"
#include "tools/ulvsh/commands/output.h"
#include "tools/ulvsh/inspect.h"

namespace ulvsh {

Result<support::ExitStatus> run_get(const Settings& settings) {
    auto table = attach(settings);
    if (!table) {
        return table.error();
    }
    const auto items = resolve(*table, settings.names);
    if (!items) {
        return std::unexpected(items.error());
    }
    const std::string text =
        settings.json ? list_json(*items, settings.raw) : get_text(*items, settings.raw);
    if (auto written = Output::standard().write(text); !written) {
        return std::unexpected(written.error());
    }
    return support::ExitStatus::success;
}

}  // namespace ulvsh
