/*
 * Decodes UTF-8 one character at a time; validation, white-space trimming and display all rest on
 * that one decoder, so they agree on what is valid. A failed decode leaves the position alone, and
 * each caller decides what follows: validation fails, trimming stops, display prints the byte and
 * moves one on. Blank trimming compares bytes and needs no valid input.
 */
#include "base/utf8.h"

#include <fmt/format.h>

namespace base::utf8 {

std::optional<char32_t> decode(std::string_view text, std::size_t& pos) noexcept {
    if (pos >= text.size()) {
        return std::nullopt;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. Continuation bytes
    // and F5 to FF match no branch and are refused.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        c = lead & 0x1Fu;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        c = lead & 0x0Fu;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        c = lead & 0x07u;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    // `pos` is below the size here, so the subtraction cannot wrap; the check keeps the loop's
    // reads inside `text`.
    if (text.size() - pos < len) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char cont = byte(pos + i);
        if ((cont & 0xC0u) != 0x80u) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: C2 B1 starts as 0x02, then (0x02 << 6) | 0x31
        // gives U+00B1.
        c = (c << 6) | (cont & 0x3Fu);
    }
    // Catches what the lead byte lets through: E0 80 AF gives 0x2F, below 0x800 (overlong); ED A0
    // 80 gives 0xD800 (surrogate); F4 90 80 80 gives 0x110000 (too high).
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return std::nullopt;
    }
    pos += len;
    return c;
}

bool is_valid(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII runs are by far the most common case in definition files.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!decode(text, pos)) {
            return false;
        }
    }
    return true;
}

bool is_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // U+200B, zero width space, lies just past this range and is not white space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_blanks(std::string_view text) noexcept {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    // Leading: decode forwards.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        const auto c = decode(text, next);
        if (!c || !is_white_space(*c)) {
            break;
        }
        begin = next;
    }
    // Trailing: step back to the start of each character.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) {
            --start;
        }
        std::size_t next = start;
        const auto c = decode(text, next);
        // The character must end exactly at `end`. For a space followed by a stray 0x80, the step
        // back reaches the space, which decodes to one byte short of `end`, so both bytes stay.
        if (!c || next != end || !is_white_space(*c)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto printable_ascii = [](char byte) {
        return static_cast<unsigned char>(byte) >= 0x20 && static_cast<unsigned char>(byte) < 0x7F;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (printable_ascii(text[pos])) {
            // Most text is printable ASCII: a run of it goes as it is, without decoding.
            while (pos < text.size() && printable_ascii(text[pos])) {
                ++pos;
            }
            out.append(text.substr(start, pos - start));
            continue;
        }
        const auto c = decode(text, pos);
        if (!c) {
            fmt::format_to(std::back_inserter(out), "0x{:02X}",
                           static_cast<unsigned char>(text[pos]));
            // Only one byte is skipped, so a cut E2 82 shows as 0xE20x82 and a valid character
            // after a bad byte is still found.
            ++pos;
        } else if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
            fmt::format_to(std::back_inserter(out), "U+{:04X}", static_cast<std::uint32_t>(*c));
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace base::utf8
