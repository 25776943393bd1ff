/*
 * Turns a RecordHeader into the bytes of a table record, compares the two, and renders records as
 * text. write_header() sets the name layout: prefix, underscore, key, then zeros.
 * LibShHeader::of() for a RecordHeader goes through it by way of a scratch record, while
 * header_equals() checks the same layout piece by piece in place, so a change to the layout has to
 * be made in both.
 */
#include "ulvlibsh/record.h"

#include <algorithm>
#include <cstring>

#include <fmt/ranges.h>

#include "base/panic.h"
#include "base/utf8.h"

namespace ulvlibsh {

std::string_view LibShItemRaw::name_text() const {
    const auto* bytes = reinterpret_cast<const char*>(name.data());
    // A name that fills the field has no zero byte, and type_ follows it directly; strnlen stops
    // at the field's end.
    const std::string_view text(bytes, strnlen(bytes, name.size()));
    if (!base::utf8::is_valid(text)) {
        base::panic(fmt::format("record name is not valid UTF-8: {::#04x}",
                                std::span<const std::uint8_t>(name.data(), text.size())));
    }
    return text;
}

// Needs header.name_size() to be at most NAME_LEN, since the count of trailing zeros is an
// unsigned subtraction.
void write_header(LibShItemRaw& record, const RecordHeader& header) noexcept {
    std::uint8_t* out = record.name.data();
    std::memcpy(out, header.prefix.data(), header.prefix.size());
    out[header.prefix.size()] = '_';
    std::memcpy(out + header.prefix.size() + 1, header.key.data(), header.key.size());
    const std::size_t size = header.name_size();
    // For KMVSH and AI_00 the size is 11, so 245 bytes are cleared. Left-over bytes would make
    // header_equals() and operator== fail, as both compare the field to its end.
    std::memset(out + size, 0, record.name.size() - size);
    record.type_ = header.type_;
    record.length = header.length;
}

LibShHeader LibShHeader::of(const LibShItemRaw& record) noexcept {
    LibShHeader h;
    std::memcpy(h.name.data(), record.name.data(), h.name.size());
    h.type_ = record.type_;
    h.length = record.length;
    return h;
}

LibShHeader LibShHeader::of(const RecordHeader& header) noexcept {
    LibShItemRaw record{};
    write_header(record, header);
    return of(record);
}

namespace {
constexpr std::array<std::uint8_t, NAME_LEN> NO_NAME{};
}  // namespace

bool LibShHeader::is_zero() const noexcept {
    return type_ == 0 && length == 0 && name == NO_NAME;
}

bool header_is_zero(const LibShItemRaw& record) noexcept {
    return record.type_ == 0 && record.length == 0 &&
           std::memcmp(record.name.data(), NO_NAME.data(), NAME_LEN) == 0;
}

bool header_equals(const LibShItemRaw& record, const RecordHeader& header) noexcept {
    const std::size_t size = header.name_size();
    const std::uint8_t* name = record.name.data();
    // The last comparison keeps a shorter key from matching a longer name: key AI_0 fits the start
    // of KMVSH_AI_00, but size is then 10 and byte 10 holds '0', not zero.
    return record.type_ == header.type_ && record.length == header.length &&
           std::memcmp(name, header.prefix.data(), header.prefix.size()) == 0 &&
           name[header.prefix.size()] == '_' &&
           std::memcmp(name + header.prefix.size() + 1, header.key.data(), header.key.size()) ==
               0 &&
           std::memcmp(name + size, NO_NAME.data(), NAME_LEN - size) == 0;
}

std::string LibShHeader::text() const {
    const auto* bytes = reinterpret_cast<const char*>(name.data());
    const std::string_view text(bytes, strnlen(bytes, name.size()));
    // 87 shows as W; 32 and -1 show as numbers, because the signed comparison rejects space and
    // negative values.
    const std::string letter = type_ > 0x20 && type_ < 0x7F
                                   ? std::string(1, static_cast<char>(type_))
                                   : fmt::format("{}", static_cast<int>(type_));
    return fmt::format("\"{}\" (type {}, length {})", base::utf8::shown(text), letter, length);
}

void render_table(std::span<const LibShItemRaw> records,
                  const std::function<void(std::string_view)>& out) {
    fmt::memory_buffer piece;
    out("[");
    for (std::size_t k = 0; k < records.size(); ++k) {
        piece.clear();
        // The separator leads every piece after the first, so an empty table gives just the
        // brackets. The view is good only during the call to out, as the next round overwrites the
        // buffer.
        fmt::format_to(std::back_inserter(piece), "{}{}", k == 0 ? "" : ", ", records[k]);
        out(std::string_view(piece.data(), piece.size()));
    }
    out("]");
}

std::string render_table(std::span<const LibShItemRaw> records) {
    std::string text;
    // Each record renders to at most 1.3 kB: reserve once rather than grow a large table.
    text.reserve(records.size() * 1400 + 2);
    render_table(records, [&](std::string_view piece) { text.append(piece); });
    return text;
}

}  // namespace ulvlibsh

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): fmt calls it on a formatter
fmt::format_context::iterator fmt::formatter<ulvlibsh::LibShItemRaw>::format(
    const ulvlibsh::LibShItemRaw& record, fmt::format_context& ctx) const {
    // Signed fields print signed, byte arrays as unsigned decimals.
    return fmt::format_to(ctx.out(),
                          "LibShItemRaw {{ name: [{}], type_: {}, length: {}, data: [{}] }}",
                          fmt::join(record.name, ", "), static_cast<int>(record.type_),
                          record.length, fmt::join(record.data, ", "));
}
