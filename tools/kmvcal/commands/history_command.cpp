// kmvcal history: the past runs of the history file, and each channel's drift.
#include <filesystem>
#include <system_error>

#include "support/file_io.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/commands/conclusion.h"
#include "tools/kmvcal/files/run_files.h"

namespace kmvcal {

quimbrel::Result<support::ExitStatus> history_command(const HistoryRequest& request) {
    std::error_code ec;
    if (!std::filesystem::exists(request.history, ec)) {
        print(history_text({}));
        return support::ExitStatus::success;
    }
    auto text = support::read_input(request.history);
    if (!text) {
        return std::unexpected(text.error());
    }
    print(history_text(parse_history(*text)));
    return support::ExitStatus::success;
}

}  // namespace kmvcal
