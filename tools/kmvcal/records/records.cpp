#include "tools/kmvcal/records/records.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace kmvcal {
namespace {

constexpr std::string_view HIDDEN = "***";

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

/// The length of the scheme part ("postgresql://"), 0 when the text is not a PostgreSQL URI.
std::size_t uri_scheme(std::string_view text) {
    for (std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (starts_with_ci(text, scheme)) {
            return scheme.size();
        }
    }
    return 0;
}

/// A password with a '/' written as it is ("postgresql://user:pa/ss@host"): libpq stops the
/// user info at the '/' and reads no password, but the text after the ':' is one all the same
/// to whoever wrote it, up to the last '@' before the query. What follows a host's ':' up to the
/// '/' is its port, all digits ("postgresql://host:5432/db@x" holds no password).
std::optional<std::pair<std::size_t, std::size_t>> slashed_password(std::string_view text,
                                                                    std::size_t begin) {
    const std::size_t query = std::min(text.find('?', begin), text.size());
    const std::string_view head = text.substr(begin, query - begin);
    const std::size_t at = head.rfind('@');
    const std::size_t colon = head.find(':');
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
        return std::nullopt;
    }
    const std::size_t slash = std::min(head.find('/', colon), at);
    const std::string_view port = head.substr(colon + 1, slash - colon - 1);
    if (std::ranges::all_of(
            port, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
        return std::nullopt;
    }
    return std::pair{begin + colon + 1, begin + at};
}

/// Where the password of the URI's user info lies (begin, end), or none.
std::optional<std::pair<std::size_t, std::size_t>> userinfo_password(std::string_view text) {
    const std::size_t begin = uri_scheme(text);
    if (begin == 0) {
        return std::nullopt;
    }
    const std::size_t authority_end = std::min(text.find_first_of("/?", begin), text.size());
    const std::string_view authority = text.substr(begin, authority_end - begin);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return slashed_password(text, begin);
    }
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{begin + colon + 1, begin + at};
}

/// Where the value of each "password=" parameter lies: in a URI's query (up to '&') or in a
/// keyword/value string (up to white space, or the closing quote of a quoted value).
std::vector<std::pair<std::size_t, std::size_t>> parameter_passwords(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    constexpr std::string_view key = "password";
    for (std::size_t i = 0; i + key.size() <= text.size(); ++i) {
        const bool at_start = i == 0 || text[i - 1] == '?' || text[i - 1] == '&' ||
                              std::isspace(static_cast<unsigned char>(text[i - 1])) != 0;
        if (!at_start || !starts_with_ci(text.substr(i), key)) {
            continue;
        }
        std::size_t j = i + key.size();
        while (j < text.size() && text[j] == ' ') {
            ++j;
        }
        if (j >= text.size() || text[j] != '=') {
            continue;
        }
        ++j;
        while (j < text.size() && text[j] == ' ') {
            ++j;
        }
        std::size_t end = j;
        if (end < text.size() && text[end] == '\'') {
            ++end;
            while (end < text.size() && text[end] != '\'') {
                end += text[end] == '\\' && end + 1 < text.size() ? std::size_t{2} : std::size_t{1};
            }
            end = std::min(end + 1, text.size());
        } else {
            // A backslash takes the character after it into the value, a blank among them.
            while (end < text.size() && text[end] != '&' &&
                   std::isspace(static_cast<unsigned char>(text[end])) == 0) {
                end += text[end] == '\\' && end + 1 < text.size() ? std::size_t{2} : std::size_t{1};
            }
        }
        found.emplace_back(j, end);
        i = end;
    }
    return found;
}

}  // namespace

quimbrel::Result<RecordsPlace> records_place(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(quimbrel::Error("the records' place is empty"));
    }
    if (uri_scheme(text) != 0) {
        return RecordsPlace{.engine = RecordsPlace::Engine::postgresql,
                            .target = std::string(text)};
    }
    constexpr std::string_view sqlite = "sqlite:";
    if (starts_with_ci(text, sqlite)) {
        text.remove_prefix(sqlite.size());
        if (text.empty()) {
            return std::unexpected(quimbrel::Error("the records' place sqlite: names no file"));
        }
    }
    return RecordsPlace{.engine = RecordsPlace::Engine::sqlite, .target = std::string(text)};
}

std::string redacted(std::string_view connection) {
    std::vector<std::pair<std::size_t, std::size_t>> spans = parameter_passwords(connection);
    if (auto user = userinfo_password(connection)) {
        spans.push_back(*user);
    }
    std::ranges::sort(spans);
    std::string out;
    std::size_t at = 0;
    for (const auto& [begin, end] : spans) {
        if (begin < at) {
            continue;
        }
        out.append(connection.substr(at, begin - at));
        out.append(HIDDEN);
        at = end;
    }
    out.append(connection.substr(at));
    return out;
}

bool holds_password(std::string_view connection) {
    if (auto user = userinfo_password(connection); user && user->second > user->first) {
        return true;
    }
    return std::ranges::any_of(parameter_passwords(connection),
                               [](const auto& span) { return span.second > span.first; });
}

std::string shown(const RecordsPlace& place) {
    return place.engine == RecordsPlace::Engine::postgresql ? redacted(place.target) : place.target;
}

quimbrel::Result<std::size_t> RecordsStore::add_runs(std::span<const StoredRun> runs) {
    std::size_t added = 0;
    for (const StoredRun& run : runs) {
        auto one = add_run(run);
        if (!one) {
            return std::unexpected(one.error());
        }
        added += *one ? std::size_t{1} : std::size_t{0};
    }
    return added;
}

quimbrel::Result<std::unique_ptr<RecordsStore>> open_records(const RecordsPlace& place,
                                                             OpenMode mode) {
    return open_records(place, mode, SCHEMA_VERSION);
}

}  // namespace kmvcal
