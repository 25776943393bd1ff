// kmvcal reference add FILE|list: the register of reference instruments, from which a sweep
// takes its reference by serial (--reference-id) and refuses one past its due date.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "support/file_io.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/commands/conclusion.h"
#include "tools/kmvcal/commands/records_access.h"
#include "tools/kmvcal/files/identity_files.h"
#include "tools/kmvcal/records/history_report.h"

namespace kmvcal {
namespace {

// Reads and parses the file before opening the store, so a file that cannot be read or parsed ends
// the command before the records are touched or their warnings said.
quimbrel::Result<support::ExitStatus> add(const ReferenceRequest& request) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(request.file, ec);
    // The parser is given the absolute path, which does not depend on the folder the command was
    // started in. If it cannot be worked out, the path as typed serves instead; the reading below
    // uses the typed path either way.
    const std::string file = ec ? request.file : absolute.string();
    auto text = support::read_input(request.file, MAX_IDENTITY_FILE_BYTES);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto reference = parse_reference_file(*text, file);
    if (!reference) {
        return std::unexpected(reference.error());
    }
    auto store = open_store(request.records);
    if (!store) {
        return std::unexpected(store.error());
    }
    // The store gets the file's own text along with the parsed reference. The outer result tells
    // whether the call failed, the inner value whether the instrument was new.
    auto added = (*store)->add_reference(*reference, *text);
    if (!added) {
        return std::unexpected(added.error());
    }
    const std::string instrument = fmt::format(
        "{} {} serial {} (certificate {}, due on {})", base::utf8::shown(reference->make),
        base::utf8::shown(reference->model), base::utf8::shown(reference->serial),
        base::utf8::shown(reference->certificate), reference->due_on);
    // An instrument already in the register is not an error: adding it again prints the other
    // message and still succeeds.
    print(*added ? fmt::format("added {} to the register at {}\n", instrument, (*store)->where())
                 : fmt::format("{} is already in the register at {}\n", instrument,
                               (*store)->where()));
    return support::ExitStatus::success;
}

quimbrel::Result<support::ExitStatus> list(const ReferenceRequest& request) {
    auto store = open_store_to_read(request.records);
    if (!store) {
        return std::unexpected(store.error());
    }
    std::vector<RegisteredReference> references;
    // With no records file the list stays empty and is printed as such, without creating the file.
    if (*store) {
        auto registered = (*store)->references();
        if (!registered) {
            return std::unexpected(registered.error());
        }
        references = std::move(*registered);
    }
    // Today is passed in as the local date, so the listing judges due dates by the operator's
    // calendar and not by UTC.
    print(references_text(references, local_today()));
    return support::ExitStatus::success;
}

}  // namespace

quimbrel::Result<support::ExitStatus> reference_command(const ReferenceRequest& request) {
    return request.action == ReferenceRequest::Action::add ? add(request) : list(request);
}

}  // namespace kmvcal
