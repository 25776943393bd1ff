// The record layout of the shared variable table: records of 328 bytes lie back to back from
// the region's first byte, with no header before them and nothing after the last.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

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

/// Writes `name` (then zero bytes to 256), `type_` and `length` from `header`, in that order.
/// The reserved bytes and `data` are left as they are.
void write_header(LibShItemRaw& record, const RecordHeader& header) noexcept;

/// The trace rendering of a table: the records' renderings in brackets, comma-separated.
std::string render_table(std::span<const LibShItemRaw> records);

}  // namespace ulvlibsh

/// The trace rendering of a record:
/// `LibShItemRaw { name: [..256 bytes..], type_: 87, length: 2, data: [..64 bytes..] }`.
template <>
struct fmt::formatter<ulvlibsh::LibShItemRaw> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    fmt::format_context::iterator format(const ulvlibsh::LibShItemRaw& record,
                                         fmt::format_context& ctx) const;
};
