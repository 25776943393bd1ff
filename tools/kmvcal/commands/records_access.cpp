/*
 * Opens the records store for the commands and turns the dates they are given into stamps the
 * records can be compared with. A reading command first checks that a file-based store exists and
 * gets a null store if not; otherwise it goes on through the same opening as a writing command.
 * Both paths say the choice's warnings once, before any result or error is returned.
 */
#include "tools/kmvcal/commands/records_access.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "support/local_time.h"
#include "support/messages.h"
#include "support/time_stamp.h"
#include "tools/kmvcal/files/identity_files.h"

namespace kmvcal {

void say_warnings(const RecordsChoice& choice) {
    for (const std::string& warning : choice.warnings) {
        support::say(warning);
    }
}

quimbrel::Result<std::unique_ptr<RecordsStore>> open_store(const RecordsChoice& choice) {
    say_warnings(choice);
    return open_records(choice.place, OpenMode::use);
}

quimbrel::Result<std::unique_ptr<RecordsStore>> open_store_to_read(const RecordsChoice& choice) {
    // PostgreSQL records are not a file whose absence could be checked, so they go straight to
    // open_store.
    if (choice.place.engine != RecordsPlace::Engine::postgresql) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a link to a missing target counts as present
        // and is left to open_store.
        if (!std::filesystem::exists(std::filesystem::symlink_status(choice.place.target, ec))) {
            // This path returns without open_store, which would otherwise have said the warnings.
            say_warnings(choice);
            return std::unique_ptr<RecordsStore>();
        }
    }
    return open_store(choice);
}

std::string local_today() {
    return local_date_of(std::chrono::system_clock::now());
}

quimbrel::Result<std::string> since_stamp(std::string_view text) {
    const auto refuse = [&] {
        return std::unexpected(quimbrel::Error(
            fmt::format("--since {}: give a local date such as 2026-12-01, or a UTC time such as "
                        "2026-12-01T08:00:00Z",
                        base::utf8::shown(text))));
    };
    // On a text shorter than ten characters substr gives what there is, so an empty text reaches
    // parse_date and is refused instead of throwing.
    const auto date = parse_date(text.substr(0, 10));  // the date, also of a UTC time
    if (!date) {
        return refuse();
    }
    if (text.size() == 10) {
        // Local midnight: the offset at the moment itself, found from the offset at UTC midnight.
        const std::chrono::sys_seconds utc_midnight{std::chrono::sys_days(*date)};
        // Berlin, 2026-12-01: the offset at UTC midnight is +1 h, which puts local midnight at
        // 23:00 UTC the day before. The second lookup, at that moment, matters when the clocks
        // change between the two midnights. A failed first lookup counts as UTC, a failed second
        // one keeps the first offset.
        std::chrono::seconds offset =
            support::local_offset_at(utc_midnight).value_or(std::chrono::seconds(0));
        offset = support::local_offset_at(utc_midnight - offset).value_or(offset);
        return support::utc_time_stamp(utc_midnight - offset, 3);
    }
    // A UTC stamp: checked by local_date_of, and given the milliseconds the records keep.
    if (!local_date_of(text) || text.size() < 20 || text.back() != 'Z') {
        return refuse();
    }
    // The first 19 characters run to the seconds; the fraction is what lies between them and the
    // Z. For "2026-12-01T08:00:00.5Z", 22 characters long, that is ".5". Without a fraction a bare
    // "." is added and the loop supplies three zeros. The length check above keeps size() - 20
    // from wrapping round.
    std::string stamp(text.substr(0, 19));
    const std::string_view fraction = text.substr(19, text.size() - 20);
    stamp += fraction.empty() ? std::string_view(".") : fraction;
    while (stamp.size() < 23) {
        stamp += '0';  // ".5" is ".500": the stamps compare as texts
    }
    return stamp + "Z";
}

}  // namespace kmvcal
