// Definition files: the schema of the shared variable table.
//
// Each accepted line of a definition file becomes one entry, and entry k becomes record k of the
// table. A line is split at LF (a CR before the LF is dropped), must be valid UTF-8, and is
// skipped when empty, when it starts with '/', ';' or '[', or when it holds no '='. Nothing is
// trimmed. The entry text is the file's prefix, '_' and the whole line; the record name is the
// entry text before its first '=', the type letter the character right after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvlibsh {

/// Size of a record's `name` field: the longest name a definition may give.
inline constexpr std::size_t NAME_LEN = 256;

/// A fault in a definition file, with where it is and what is wrong.
struct DefinitionError {
    std::string file;
    std::size_t line = 0;  // 1-based; 0 when the fault is not on one line (the file cannot be read)
    std::string what;

    /// "{file}:{line}: {what}", or "{file}: {what}" without a line.
    std::string message() const;
};

/// One accepted line of a definition file. Its entry text is `prefix`, '_' and `line`; both are
/// views into what the parser was given, which must outlive the entry.
struct DefinitionEntry {
    std::string_view prefix;      // "KMVSH" or "MEMSH"
    std::string_view line;        // the accepted line, line end removed
    std::size_t line_number = 0;  // 1-based line of the file it came from

    /// The entry text: prefix, '_' and the line.
    std::string text() const;
};

/// What one file yields: its entries up to the first fault, and the fault if there is one. The
/// entries are views into the file's bytes: large tables attach without an allocation per
/// entry.
struct DefinitionParse {
    std::vector<DefinitionEntry> entries;
    std::optional<DefinitionError> error;
};

/// Applies the line rules to the bytes of one definition file. `file_name` only labels errors.
DefinitionParse parse_definitions(std::string_view bytes, std::string_view prefix,
                                  std::string_view file_name);

/// The header fields that attachment writes into a record. The record name is `prefix`, '_' and
/// `key` (the line before its first '=').
struct RecordHeader {
    std::string_view prefix;
    std::string_view key;
    std::int8_t type_ = 0;
    std::int32_t length = 0;

    /// Bytes of the record name.
    std::size_t name_size() const noexcept { return prefix.size() + 1 + key.size(); }
    /// The record name as text.
    std::string name() const;
};

/// The value size of a type letter ('$', 'B', 'D', 'H', 'L', 'M', 'O', 'W'); nothing for any
/// other character.
std::optional<std::int32_t> type_length(char32_t letter) noexcept;

/// True when the entry has a character after its first '='.
bool has_type_letter(const DefinitionEntry& entry) noexcept;

/// Splits an entry at its first '=' into the record header, checking, in this order, that it
/// has a type letter, that the name fits in a record and that the letter is one of the table.
/// `file_name` labels errors; names and lines in them show control characters by their code.
std::expected<RecordHeader, DefinitionError> split_entry(const DefinitionEntry& entry,
                                                         std::string_view file_name);

}  // namespace ulvlibsh
