#include "ulvlibsh/json/variable_json.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "ulvlibsh/value.h"

namespace ulvlibsh::json {
namespace {

// Texts from the table need not be UTF-8: their stray bytes become U+FFFD.
std::string dumped(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string json_string(std::string_view text) {
    // Printable ASCII without a quote or a backslash, which most names are, needs no escape: it
    // goes between quotes as it is, in the bytes the dump would give.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F &&
               c != '"' && c != '\\';
    });
    if (!plain) {
        return dumped(nlohmann::ordered_json(text));
    }
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

std::string value_json(const LibShItem& item, bool raw) {
    const LibShReading reading = read_now(item);
    std::string text = reading.text(raw);
    if (raw || !reading.type) {
        return json_string(text);
    }
    switch (reading.type->kind) {
        case LibShValueKind::unsigned_integer:
        case LibShValueKind::signed_integer:
            return text;  // a decimal integer is its own JSON
        case LibShValueKind::real: {
            const double number = std::stod(text);
            if (std::isfinite(number)) {
                return dumped(nlohmann::ordered_json(number));
            }
            return json_string(text);
        }
        case LibShValueKind::text:
            break;
    }
    return json_string(text);
}

std::string variable_json(const LibShItem& item, bool raw) {
    const LibShItemRaw& record = item.raw();
    std::string out = "{\"index\":";
    out += std::to_string(item.index());
    out += ",\"name\":";
    out += json_string(record.name_text());
    out += ",\"type\":";
    out += json_string(type_text(record.type_));
    out += ",\"size\":";
    out += std::to_string(record.length);
    out += ",\"value\":";
    out += value_json(item, raw);
    out += '}';
    return out;
}

}  // namespace ulvlibsh::json
