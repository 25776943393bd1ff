/*
 * Turns a run's record into JSON text and back, and carries that text to and from its file.
 * Writing goes through record_text to the platform's durable replace; reading checks that the file
 * exists, reads it whole and hands it to parse_record, where the JSON library's exceptions become
 * error results. The functions share no state, so the file is the only link between the run that
 * wrote a record and the one that reads it.
 */
#include "support/table_claim.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/utf8.h"

namespace support {

// The holder is set even when `pid` is none, so held() is true either way and only the message
// differs.
ClaimFailure ClaimFailure::held_by(std::optional<std::int64_t> pid, const std::string& lock_path) {
    return ClaimFailure{ClaimHolder{pid}, pid ? fmt::format("process {} holds {}", *pid, lock_path)
                                              : fmt::format("another process holds {}", lock_path)};
}
namespace {

using nlohmann::json;
using quimbrel::Error;

// The version of the record's layout; a record of another is refused, never guessed at.
constexpr int RECORD_VERSION = 1;

// The ranges are spelled out because std::isalnum would depend on the locale.
bool plain_name_byte(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// The region's name as a part of a file name: bytes other than plain ones as %XX, so that no
// name leads out of the folder or holds what a file system refuses.
std::string file_name_part(std::string_view region) {
    std::string out;
    for (const char c : region) {
        // Where char is signed, the byte C3 would otherwise be formatted as -3D.
        const auto byte = static_cast<unsigned char>(c);
        if (plain_name_byte(byte)) {
            out += c;
        } else {
            // '%' is not a plain byte and becomes %25 itself, so different regions give different
            // strings: "A/B" gives "A%2FB", while "A%2FB" gives "A%252FB".
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

// Written with its keys in this order, for a reader at the bench.
using ordered = nlohmann::ordered_json;

ordered value_json(const HeldValue& v) {
    // The type goes out as a string of one character, since the library would write a bare char as
    // a number.
    return ordered{{"index", v.index},
                   {"name", v.name},
                   {"type", std::string(1, v.type)},
                   {"length", v.length},
                   {"value", v.value}};
}

// A missing key or a value of the wrong kind throws here; parse_record catches it.
HeldValue held_value(const json& j) {
    HeldValue v;
    v.index = j.at("index").get<std::size_t>();
    v.name = j.at("name").get<std::string>();
    const std::string type = j.at("type").get<std::string>();
    // The size counts bytes, so an empty string and a letter of several UTF-8 bytes are both
    // refused.
    if (type.size() != 1) {
        throw std::invalid_argument("a type is one letter");
    }
    v.type = type.front();
    v.length = j.at("length").get<std::int32_t>();
    v.value = j.at("value").get<std::int64_t>();
    return v;
}

}  // namespace

ClaimFiles claim_files(const std::string& root, const std::string& region) {
    const std::filesystem::path folder(root);
    // The prefix keeps a region such as ".." an ordinary file name: "kmvcal-...lock".
    const std::string stem = "kmvcal-" + file_name_part(region);
    return {(folder / (stem + ".lock")).string(), (folder / (stem + ".run")).string()};
}

// Index and name must both match, so a record that has moved in the table gives null and not its
// neighbour's value. The pointer is good only while `values` is unchanged.
const HeldValue* RunInProgress::find(std::size_t index, std::string_view name) const noexcept {
    for (const HeldValue& v : values) {
        if (v.index == index && v.name == name) {
            return &v;
        }
    }
    return nullptr;
}

std::string record_text(const RunInProgress& record) {
    // Starting from an array makes a record without values hold [] and not null.
    ordered values = ordered::array();
    for (const HeldValue& v : record.values) {
        values.push_back(value_json(v));
    }
    const ordered j{{"run_in_progress", RECORD_VERSION}, {"pid", record.pid},
                    {"started", record.started},         {"root", record.root},
                    {"region", record.region},           {"values", std::move(values)}};
    // Names are UTF-8 (the table's rule); a byte that is not is replaced rather than refused.
    return j.dump(2, ' ', false, ordered::error_handler_t::replace) + "\n";
}

quimbrel::Result<RunInProgress> parse_record(std::string_view text) {
    try {
        const json j = json::parse(text);
        // Checked before the other fields, so that another layout is reported as such and not as a
        // missing key.
        if (j.at("run_in_progress").get<int>() != RECORD_VERSION) {
            return std::unexpected(Error(
                fmt::format("a record of another version ({})", j.at("run_in_progress").dump())));
        }
        RunInProgress record;
        record.pid = j.at("pid").get<std::int64_t>();
        record.started = j.at("started").get<std::string>();
        record.root = j.at("root").get<std::string>();
        record.region = j.at("region").get<std::string>();
        for (const json& v : j.at("values")) {
            record.values.push_back(held_value(v));
        }
        return record;
    } catch (const std::exception& e) {
        return std::unexpected(Error(
            fmt::format("not a record of a run in progress: {}", base::utf8::shown(e.what()))));
    }
}

quimbrel::Result<> write_record(const std::string& path, const RunInProgress& record) {
    // The temporary file lies in the same folder, as a rename replaces a file in one step only
    // within one file system.
    return replace_durably(path, path + ".tmp", record_text(record));
}

quimbrel::Result<std::optional<RunInProgress>> read_record(const std::string& path) {
    std::error_code ignored;
    // exists() also gives false when the look itself fails; only a false without an error means no
    // record. After an error the read below is tried.
    if (!std::filesystem::exists(std::filesystem::path(path), ignored) && !ignored) {
        return std::optional<RunInProgress>();
    }
    const auto text = base::read_regular_file(path);
    if (!text) {
        if (text.error().kind == base::FileError::Kind::os) {
            // Gone between the look and the read: removed by the run that finished.
            std::error_code gone;
            if (!std::filesystem::exists(std::filesystem::path(path), gone) && !gone) {
                return std::optional<RunInProgress>();
            }
        }
        return std::unexpected(Error(fmt::format("cannot read {}: {}", path, text.error().text())));
    }
    auto record = parse_record(*text);
    if (!record) {
        return std::unexpected(Error(fmt::format("{}: {}", path, record.error().text())));
    }
    return std::optional<RunInProgress>(std::move(*record));
}

quimbrel::Result<> remove_record(const std::string& path) {
    return remove_durably(path);
}

}  // namespace support
