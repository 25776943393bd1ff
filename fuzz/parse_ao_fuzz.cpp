// Arbitrary bytes as the operator's answer to the AO prompt. Every outcome of parse_ao is held
// against a plain reading of the accepted form: white space cut from both ends, then an optional
// sign and ASCII digits only, within -32768 to 32767.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "src/calib/ao_input.h"

namespace quimbrel::fuzz {
namespace {

// The characters with the Unicode White_Space property, as UTF-8 bytes.
std::vector<std::string> white_space_encodings() {
    std::vector<char32_t> characters = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                        0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c = 0x2000; c <= 0x200A; ++c) {
        characters.push_back(c);
    }
    std::vector<std::string> encodings;
    for (const char32_t c : characters) {
        std::string bytes;
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | (c >> 6));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes += static_cast<char>(0xE0 | (c >> 12));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        }
        encodings.push_back(bytes);
    }
    return encodings;
}

// `text` without white space at either end. UTF-8 is self-synchronising, so a white-space
// character's bytes at an end are that character wherever the bytes around them come from.
std::string_view trimmed(std::string_view text) {
    static const std::vector<std::string> white = white_space_encodings();
    for (bool cut = true; cut;) {
        cut = false;
        for (const std::string& w : white) {
            if (text.starts_with(w)) {
                text.remove_prefix(w.size());
                cut = true;
            }
        }
    }
    for (bool cut = true; cut;) {
        cut = false;
        for (const std::string& w : white) {
            if (text.ends_with(w)) {
                text.remove_suffix(w.size());
                cut = true;
            }
        }
    }
    return text;
}

std::optional<std::int16_t> accepted_form(std::string_view text) {
    std::string_view rest = trimmed(text);
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // Leading zeros carry no value, and six significant digits are out of range already.
    rest.remove_prefix(std::min(rest.find_first_not_of('0'), rest.size()));
    if (rest.size() > 5) {
        return std::nullopt;
    }
    std::int32_t magnitude = 0;
    for (const char c : rest) {
        magnitude = magnitude * 10 + (c - '0');
    }
    const std::int32_t value = negative ? -magnitude : magnitude;
    if (value < -32768 || value > 32767) {
        return std::nullopt;
    }
    return static_cast<std::int16_t>(value);
}

}  // namespace
}  // namespace quimbrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quimbrel::fuzz;
    const std::string_view text = as_text(data, size);
    const std::optional<std::int16_t> parsed = quimbrel::calib::parse_ao(text);
    const std::optional<std::int16_t> wanted = accepted_form(text);
    if (parsed != wanted) {
        fail(fmt::format("parse_ao gives {}, the accepted form {}",
                         parsed ? std::to_string(*parsed) : "nothing",
                         wanted ? std::to_string(*wanted) : "nothing"));
    }
    if (parsed) {
        // The value's own decimal form reads back as the value.
        check(quimbrel::calib::parse_ao(fmt::format("{}", *parsed)) == parsed, "round trip");
    }
    return 0;
}
