// What the fuzz targets share: a check that turns a broken expectation into a crash libFuzzer
// records, and a plain reading of UTF-8 well-formedness to hold the library's own against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string_view>

/// Marks a function of a target's own reading of the rules: it is not instrumented for
/// coverage, which the code under test gives the fuzzer, so that it costs little per input.
#define QUIMBREL_FUZZ_MODEL __attribute__((no_sanitize("coverage")))

namespace quimbrel::fuzz {

/// Reports `what` with the input's position in the target and aborts, so that libFuzzer saves
/// the input as a crash.
[[noreturn]] void fail(std::string_view what,
                       std::source_location where = std::source_location::current());

/// Fails with `what` unless `condition` holds.
inline void check(bool condition, std::string_view what,
                  std::source_location where = std::source_location::current()) {
    if (!condition) {
        fail(what, where);
    }
}

/// True when `bytes` is well-formed UTF-8, read straight from the table of well-formed byte
/// sequences: the ranges of the first byte decide the ranges of the ones after it.
QUIMBREL_FUZZ_MODEL bool well_formed_utf8(std::string_view bytes) noexcept;

/// The input of a fuzz run as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) noexcept {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quimbrel::fuzz
