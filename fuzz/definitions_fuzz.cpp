// Arbitrary bytes for both definition files. Each file goes through the parser, every entry
// through the split into a record header, and every header into a record, as attachment does;
// the outcome of each step is held against a plain reading of the line rules, and a rejection
// must be a clean error that names the file and the line.
//
// Input: the bytes of the first file, a 0xFF byte, the bytes of the second file. A 0xFF byte
// never occurs in UTF-8, so the split takes nothing from a line the parser could accept; a
// further 0xFF belongs to the second file.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "ulvlibsh/allocation.h"
#include "ulvlibsh/definitions.h"
#include "ulvlibsh/record.h"

namespace quimbrel::fuzz {
namespace {

// One file as the rules read it: the accepted lines with their numbers, and the line of the
// first fault, when there is one. Nothing after that line is read.
struct ExpectedFile {
    struct Line {
        std::string_view text;
        std::size_t number;
    };
    std::vector<Line> entries;
    std::optional<std::size_t> fault_line;
};

QUIMBREL_FUZZ_MODEL ExpectedFile read_by_the_rules(std::string_view bytes) {
    ExpectedFile expected;
    std::size_t number = 0;
    while (!bytes.empty()) {
        ++number;
        const std::size_t lf = bytes.find('\n');
        std::string_view line = bytes.substr(0, lf);
        bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
        // A CR goes with the LF after it; a last line without LF keeps its CR.
        if (lf != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!well_formed_utf8(line)) {
            expected.fault_line = number;
            return expected;
        }
        const bool skipped = line.empty() || line[0] == '/' || line[0] == ';' || line[0] == '[' ||
                             line.find('=') == std::string_view::npos;
        if (!skipped) {
            expected.entries.push_back({line, number});
        }
    }
    return expected;
}

// The header the rules give an accepted line, or nothing for a definition error.
struct ExpectedHeader {
    std::string key;
    char letter;
    std::int32_t length;
};

QUIMBREL_FUZZ_MODEL std::optional<ExpectedHeader> split_by_the_rules(std::string_view prefix,
                                                                     std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq + 1 >= line.size()) {
        return std::nullopt;  // no type letter
    }
    // The line is valid UTF-8, so a letter of the table is a single byte that begins the
    // character after the '='.
    static constexpr std::string_view LETTERS = "$BDHLMOW";
    static constexpr std::array<std::int32_t, 8> LENGTHS = {63, 1, 8, 1, 4, 2, 1, 2};
    const char letter = line[eq + 1];
    const std::size_t index = LETTERS.find(letter);
    if (index == std::string_view::npos) {
        return std::nullopt;
    }
    if (prefix.size() + 1 + eq > ulvlibsh::NAME_LEN) {
        return std::nullopt;
    }
    return ExpectedHeader{std::string(line.substr(0, eq)), letter, LENGTHS[index]};
}

constexpr std::uint8_t UNTOUCHED = 0xA5;

QUIMBREL_FUZZ_MODEL void check_record(const ulvlibsh::RecordHeader& header, const std::string& name,
                                      bool render) {
    ulvlibsh::LibShItemRaw record;
    std::memset(&record, UNTOUCHED, sizeof record);
    ulvlibsh::write_header(record, header);

    check(std::memcmp(record.name.data(), name.data(), name.size()) == 0, "name bytes");
    check(std::all_of(record.name.begin() + static_cast<std::ptrdiff_t>(name.size()),
                      record.name.end(), [](std::uint8_t b) { return b == 0; }),
          "name zero-filled");
    check(record.type_ == header.type_ && record.length == header.length, "type and length");
    const auto untouched = [](std::uint8_t b) { return b == UNTOUCHED; };
    check(std::all_of(record.reserved.begin(), record.reserved.end(), untouched) &&
              std::all_of(record.data.begin(), record.data.end(), untouched),
          "reserved bytes and data left alone");
    // The name as the region gives it back: up to its first zero byte.
    check(record.name_text() == std::string_view(name).substr(0, name.find('\0')), "name text");
    if (render) {
        const std::string shown = fmt::format("{}", record);
        check(shown.starts_with("LibShItemRaw { name: [") && shown.ends_with("] }"), "rendering");
    }
}

// Whatever the file holds, a fault's message is safe to show on a terminal.
QUIMBREL_FUZZ_MODEL bool without_controls(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// `prefix`, an underscore and `rest`, as a record's name joins them.
QUIMBREL_FUZZ_MODEL std::string joined(std::string_view prefix, std::string_view rest) {
    std::string name;
    name.reserve(prefix.size() + 1 + rest.size());
    name.append(prefix).append(1, '_').append(rest);
    return name;
}

// A record is rendered while `render` is set, which the first rendering clears: one record of
// some inputs exercises the formatter, and rendering every record would cost more than all the
// rest of the checks.
QUIMBREL_FUZZ_MODEL void check_file(std::string_view bytes, std::string_view prefix,
                                    std::string_view file_name, std::uint64_t& count,
                                    bool& render) {
    const ulvlibsh::DefinitionParse parse = ulvlibsh::parse_definitions(bytes, prefix, file_name);
    const ExpectedFile expected = read_by_the_rules(bytes);

    check(parse.entries.size() == expected.entries.size(), "number of entries");
    check(parse.error.has_value() == expected.fault_line.has_value(), "fault found");
    if (parse.error) {
        check(parse.error->file == file_name && parse.error->line == *expected.fault_line,
              "fault names the file and the line");
        check(parse.error->message().starts_with(
                  fmt::format("{}:{}: ", file_name, *expected.fault_line)),
              "fault message");
        check(without_controls(parse.error->message()), "fault message without controls");
    }
    for (std::size_t k = 0; k < parse.entries.size(); ++k) {
        const ulvlibsh::DefinitionEntry& entry = parse.entries[k];
        check(entry.line == expected.entries[k].text &&
                  entry.line_number == expected.entries[k].number && entry.prefix == prefix,
              "entry");
        // The entry is a view into the file's bytes.
        check(entry.line.data() >= bytes.data() &&
                  entry.line.data() + entry.line.size() <= bytes.data() + bytes.size(),
              "entry inside the file");
        check(entry.text() == joined(prefix, entry.line), "entry text");

        const auto header = ulvlibsh::split_entry(entry, file_name);
        const auto wanted = split_by_the_rules(prefix, entry.line);
        check(header.has_value() == wanted.has_value(), "entry accepted");
        if (!header) {
            check(header.error().file == file_name && header.error().line == entry.line_number &&
                      !header.error().what.empty(),
                  "definition error names the file and the line");
            check(without_controls(header.error().message()),
                  "definition error without control characters");
            continue;
        }
        const std::string name = joined(prefix, wanted->key);
        check(header->prefix == prefix && header->key == wanted->key && header->name() == name &&
                  header->name_size() == name.size(),
              "record name");
        check(header->type_ == wanted->letter && header->length == wanted->length,
              "type letter and length");
        check_record(*header, name, render);
        render = false;
    }
    count += parse.entries.size();
}

}  // namespace
}  // namespace quimbrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quimbrel::fuzz;
    const std::string_view input = as_text(data, size);
    const std::size_t split = input.find('\xff');
    const std::string_view kmvsh = input.substr(0, split);
    const std::string_view memsh =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    std::uint64_t count = 0;
    // The first record of one input in 16, chosen by the input's size so that a crash repeats.
    bool render = size % 16 == 0;
    check_file(kmvsh, "KMVSH", "/ulvane/kmvsh.mem", count, render);
    check_file(memsh, "MEMSH", "/ulvane/memsh.mem", count, render);
    // Whatever the files hold, the table's size is either exact or refused.
    const auto size_of_table = ulvlibsh::table_size(count);
    check(size_of_table && *size_of_table == count * ulvlibsh::ITEM_SIZE, "table size");
    return 0;
}
