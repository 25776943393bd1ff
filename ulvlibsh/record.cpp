#include "ulvlibsh/record.h"

#include <algorithm>
#include <cstring>

#include <fmt/ranges.h>

#include "base/panic.h"
#include "base/utf8.h"

namespace ulvlibsh {

std::string_view LibShItemRaw::name_text() const {
    const auto* bytes = reinterpret_cast<const char*>(name.data());
    const std::string_view text(bytes, strnlen(bytes, name.size()));
    if (!base::utf8::is_valid(text)) {
        base::panic(fmt::format("record name is not valid UTF-8: {::#04x}",
                                std::span<const std::uint8_t>(name.data(), text.size())));
    }
    return text;
}

void write_header(LibShItemRaw& record, const RecordHeader& header) noexcept {
    std::uint8_t* out = record.name.data();
    std::memcpy(out, header.prefix.data(), header.prefix.size());
    out[header.prefix.size()] = '_';
    std::memcpy(out + header.prefix.size() + 1, header.key.data(), header.key.size());
    const std::size_t size = header.name_size();
    std::memset(out + size, 0, record.name.size() - size);
    record.type_ = header.type_;
    record.length = header.length;
}

std::string render_table(std::span<const LibShItemRaw> records) {
    std::string out;
    // Each record renders to at most 1.3 kB: reserve once rather than grow a large table.
    out.reserve(records.size() * 1400 + 2);
    auto it = std::back_inserter(out);
    *it++ = '[';
    for (std::size_t k = 0; k < records.size(); ++k) {
        if (k != 0) {
            it = fmt::format_to(it, ", ");
        }
        it = fmt::format_to(it, "{}", records[k]);
    }
    *it++ = ']';
    return out;
}

}  // namespace ulvlibsh

fmt::format_context::iterator fmt::formatter<ulvlibsh::LibShItemRaw>::format(
    const ulvlibsh::LibShItemRaw& record, fmt::format_context& ctx) const {
    // Signed fields print signed, byte arrays as unsigned decimals.
    return fmt::format_to(ctx.out(),
                          "LibShItemRaw {{ name: [{}], type_: {}, length: {}, data: [{}] }}",
                          fmt::join(record.name, ", "), static_cast<int>(record.type_),
                          record.length, fmt::join(record.data, ", "));
}
