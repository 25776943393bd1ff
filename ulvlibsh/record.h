// The record layout of the shared variable table: records of 328 bytes lie back to back from
// the region's first byte, with no header before them and nothing after the last.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "ulvlibsh/definitions.h"

namespace ulvlibsh {

/// One record of the table. Multi-byte fields are little-endian. Attachment writes `name`,
/// `type_` and `length`; `data` belongs to the processes that exchange values.
struct LibShItemRaw {
    std::array<std::uint8_t, NAME_LEN> name;  // UTF-8, zero bytes to the end of the field
    std::int8_t type_;                        // character code of the type letter
    std::array<std::uint8_t, 3> reserved;     // alignment gap, never written
    std::int32_t length;                      // value size in bytes for the type letter
    std::array<std::uint8_t, 64> data;        // the variable's value, from its first byte

    /// The record's name as text: the bytes of `name` up to the first zero byte (all 256 when
    /// there is none). A view into the region; stops the program when it is not valid UTF-8.
    std::string_view name_text() const;
};

/// Size of one record in bytes.
inline constexpr std::size_t ITEM_SIZE = 328;

static_assert(std::is_standard_layout_v<LibShItemRaw>);
static_assert(std::is_trivially_copyable_v<LibShItemRaw>);
static_assert(offsetof(LibShItemRaw, name) == 0);
static_assert(offsetof(LibShItemRaw, type_) == 256);
static_assert(offsetof(LibShItemRaw, reserved) == 257);
static_assert(offsetof(LibShItemRaw, length) == 260);
static_assert(offsetof(LibShItemRaw, data) == 264);
static_assert(sizeof(LibShItemRaw) == ITEM_SIZE);
// Records start on 8-byte boundaries in a page-aligned region, and so do their `data` fields.
static_assert(ITEM_SIZE % 8 == 0 && offsetof(LibShItemRaw, data) % 8 == 0);

/// A record's header as it stands at one moment: the fields attachment writes, without the
/// reserved bytes. Two processes that derive the table from the same definition files write
/// equal headers.
struct LibShHeader {
    std::array<std::uint8_t, NAME_LEN> name{};
    std::int8_t type_ = 0;
    std::int32_t length = 0;

    /// A copy of `record`'s header.
    static LibShHeader of(const LibShItemRaw& record) noexcept;
    /// The header write_header() gives a record.
    static LibShHeader of(const RecordHeader& header) noexcept;

    /// True for a record no process has written a header into.
    bool is_zero() const noexcept;
    /// "\"KMVSH_AI_00\" (type W, length 2)" for messages: control characters and bytes that are not
    /// UTF-8 are shown by their code, a type letter outside printable ASCII by its number.
    std::string text() const;

    friend bool operator==(const LibShHeader&, const LibShHeader&) = default;
};

/// True when no process has written a header into `record`: name, type letter and length zero.
bool header_is_zero(const LibShItemRaw& record) noexcept;

/// True when `record` carries exactly the header write_header() gives it from `header`.
bool header_equals(const LibShItemRaw& record, const RecordHeader& header) noexcept;

/// Writes `name` (then zero bytes to 256), `type_` and `length` from `header`, in that order.
/// The reserved bytes and `data` are left as they are.
void write_header(LibShItemRaw& record, const RecordHeader& header) noexcept;

/// The trace rendering of a table: the records' renderings in brackets, comma-separated,
/// handed to `out` a record at a time, so that a table of millions is never held whole.
void render_table(std::span<const LibShItemRaw> records,
                  const std::function<void(std::string_view)>& out);
/// The same rendering as one text.
std::string render_table(std::span<const LibShItemRaw> records);

}  // namespace ulvlibsh

/// The trace rendering of a record:
/// `LibShItemRaw { name: [..256 bytes..], type_: 87, length: 2, data: [..64 bytes..] }`.
template <>
struct fmt::formatter<ulvlibsh::LibShItemRaw> {
    // NOLINTNEXTLINE(readability-convert-member-functions-to-static): fmt calls it on a formatter
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    fmt::format_context::iterator format(const ulvlibsh::LibShItemRaw& record,
                                         fmt::format_context& ctx) const;
};
