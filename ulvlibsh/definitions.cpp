/*
 * Cuts the bytes of a definition file into entries, then turns one entry at a time into a record
 * header. parse_definitions judges whole lines only, so an entry whose type letter is missing or
 * unknown still passes; split_entry is where those faults come out. Entries and headers are views
 * into the caller's bytes and prefix, which must outlive them, while errors own their text.
 */
#include "ulvlibsh/definitions.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace ulvlibsh {

std::string DefinitionError::message() const {
    if (line == 0) {
        return fmt::format("{}: {}", file, what);
    }
    return fmt::format("{}:{}: {}", file, line, what);
}

std::string DefinitionEntry::text() const {
    std::string out;
    out.reserve(prefix.size() + 1 + line.size());
    return out.append(prefix).append(1, '_').append(line);
}

std::string RecordHeader::name() const {
    std::string out;
    out.reserve(name_size());
    return out.append(prefix).append(1, '_').append(key);
}

DefinitionParse parse_definitions(std::string_view bytes, std::string_view prefix,
                                  std::string_view file_name) {
    DefinitionParse result;
    std::size_t pos = 0;
    std::size_t line_number = 0;
    while (pos < bytes.size()) {
        ++line_number;
        const std::size_t lf = bytes.find('\n', pos);
        std::string_view line;
        if (lf == std::string_view::npos) {
            // A last line without LF is taken unchanged, a CR at its end included.
            line = bytes.substr(pos);
            pos = bytes.size();
        } else {
            line = bytes.substr(pos, lf - pos);
            pos = lf + 1;
            // The emptiness test guards back(), which is undefined on an empty view.
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
        }
        // Checked ahead of the skip rules, so a bad byte in a comment line also ends the parse;
        // entries already collected stay in the result.
        if (!base::utf8::is_valid(line)) {
            result.error =
                DefinitionError{std::string(file_name), line_number, "the line is not valid UTF-8"};
            return result;
        }
        // The empty test has to come first, since front() needs a character.
        if (line.empty() || line.front() == '/' || line.front() == ';' || line.front() == '[' ||
            line.find('=') == std::string_view::npos) {
            continue;
        }
        result.entries.push_back(DefinitionEntry{prefix, line, line_number});
    }
    return result;
}

std::optional<std::int32_t> type_length(char32_t letter) noexcept {
    switch (letter) {
        case U'$':
            return 63;
        case U'B':
        case U'H':
        case U'O':
            return 1;
        case U'D':
            return 8;
        case U'L':
            return 4;
        case U'M':
        case U'W':
            return 2;
        default:
            return std::nullopt;
    }
}

bool has_type_letter(const DefinitionEntry& entry) noexcept {
    const std::size_t eq = entry.line.find('=');
    return eq != std::string_view::npos && eq + 1 < entry.line.size();
}

std::expected<RecordHeader, DefinitionError> split_entry(const DefinitionEntry& entry,
                                                         std::string_view file_name) {
    const std::string_view text = entry.line;
    const auto fail = [&](std::string what) {
        return std::unexpected(
            DefinitionError{std::string(file_name), entry.line_number, std::move(what)});
    };
    // Past this check an '=' with a character after it is certain, so eq below is never npos and
    // decoding starts inside the text.
    if (!has_type_letter(entry)) {
        return fail(fmt::format("no type letter after '=' in \"{}\"", base::utf8::shown(text)));
    }
    const std::size_t eq = text.find('=');
    const RecordHeader partial{entry.prefix, text.substr(0, eq)};
    // The name is written before the type letter: a name too long is met first.
    if (partial.name_size() > NAME_LEN) {
        return fail(fmt::format("record name is {} bytes long, more than {}: {}",
                                partial.name_size(), NAME_LEN, base::utf8::shown(partial.name())));
    }
    std::size_t pos = eq + 1;
    // decode moves pos past the character, so pos - (eq + 1) is its length in bytes: 2 for a
    // two-byte letter such as "\xC3\x9C".
    const auto letter = base::utf8::decode(text, pos);
    const std::optional<std::int32_t> length = letter ? type_length(*letter) : std::nullopt;
    if (!length) {
        // Control characters (a CR left at the end of a last line) are shown by their code.
        const std::string shown =
            letter ? base::utf8::shown(text.substr(eq + 1, pos - (eq + 1))) : std::string("U+0000");
        return fail(fmt::format("type letter '{}' of {} is not one of $ B D H L M O W", shown,
                                base::utf8::shown(partial.name())));
    }
    // Only ASCII letters get here, so the narrowing loses nothing: 'W' is 87.
    return RecordHeader{partial.prefix, partial.key, static_cast<std::int8_t>(*letter & 0xFFu),
                        *length};
}

}  // namespace ulvlibsh
