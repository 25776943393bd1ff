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
namespace {

/// The number of the `count` digits of `text` at `at`; empty when one is not a digit.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
    if (text.size() < at + count) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t k = at; k < at + count; ++k) {
        if (text[k] < '0' || text[k] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[k] - '0');
    }
    return value;
}

/// The day YYYY-MM-DD of `text`, when it is one.
std::optional<std::chrono::year_month_day> date_of(std::string_view text) {
    const auto year = digits_at(text, 0, 4);
    const auto month = digits_at(text, 5, 2);
    const auto day = digits_at(text, 8, 2);
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !year || !month || !day) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok()) {
        return std::nullopt;
    }
    return date;
}

}  // namespace

quimbrel::Result<std::unique_ptr<RecordsStore>> open_store(const RecordsChoice& choice) {
    for (const std::string& warning : choice.warnings) {
        support::say(warning);
    }
    return open_records(choice.place, OpenMode::use);
}

quimbrel::Result<std::unique_ptr<RecordsStore>> open_store_to_read(const RecordsChoice& choice) {
    if (choice.place.engine != RecordsPlace::Engine::postgresql) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(choice.place.target, ec))) {
            for (const std::string& warning : choice.warnings) {
                support::say(warning);
            }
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
    const auto date = date_of(text);
    if (!date) {
        return refuse();
    }
    if (text.size() == 10) {
        // Local midnight: the offset at the moment itself, found from the offset at UTC midnight.
        const std::chrono::sys_seconds utc_midnight{std::chrono::sys_days(*date)};
        std::chrono::seconds offset =
            support::local_offset_at(utc_midnight).value_or(std::chrono::seconds(0));
        offset = support::local_offset_at(utc_midnight - offset).value_or(offset);
        return support::utc_time_stamp(utc_midnight - offset, 3);
    }
    // A UTC stamp: checked by local_date_of, and given the milliseconds the records keep.
    if (!local_date_of(text) || text.size() < 20 || text.back() != 'Z') {
        return refuse();
    }
    std::string stamp(text.substr(0, 19));
    const std::string_view fraction = text.substr(19, text.size() - 20);
    stamp += fraction.empty() ? std::string_view(".") : fraction;
    while (stamp.size() < 23) {
        stamp += '0';  // ".5" is ".500": the stamps compare as texts
    }
    return stamp + "Z";
}

}  // namespace kmvcal
