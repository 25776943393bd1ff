// The table's records as JSON, as the tools write them. A library of its own beside ulvlibsh,
// so that a driver built against the installed ulvlibsh needs no JSON library; its interface is
// JSON text, so that no caller includes one either.
#pragma once

#include <string>
#include <string_view>

#include "ulvlibsh/allocation.h"

namespace ulvlibsh::json {

/// `text` as one JSON string: quoted, with what JSON requires escaped; bytes that are not UTF-8
/// (a text of the table need not be) become U+FFFD.
std::string json_string(std::string_view text);

/// The value of `item` now as one JSON value: a number for a number type (a double only when
/// it is finite), a string otherwise, or the hex of its bytes with `raw` (see value_text).
std::string value_json(const LibShItem& item, bool raw);

/// The record of `item` as one JSON object without spaces, its members in this order: index,
/// name, type (see type_text), size (the record's length), value (see value_json).
std::string variable_json(const LibShItem& item, bool raw);

}  // namespace ulvlibsh::json
