/*
 * Ends the process with a message when a fuzz check fails, and tells whether bytes are well-formed
 * UTF-8 from a table of byte ranges, independently of the parser whose results are held against
 * it.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

namespace quimbrel::fuzz {

void fail(std::string_view what, std::source_location where) {
    // The precision bounds the print, because a string_view need not end in a zero byte.
    std::fprintf(stderr, "fuzz check failed at %s:%u: %.*s\n", where.file_name(), where.line(),
                 static_cast<int>(what.size()), what.data());
    std::abort();
}

QUIMBREL_FUZZ_MODEL bool well_formed_utf8(std::string_view bytes) noexcept {
    // For each first byte: how many bytes follow, and the range of the second one; every byte
    // after the second lies in 80..BF.
    struct Form {
        unsigned char first_lo, first_hi, second_lo, second_hi;
        std::size_t trailing;
    };
    // The narrowed second bytes shut out overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4). C0, C1 and F5 to FF have no row.
    static constexpr Form FORMS[] = {
        {0x00, 0x7F, 0x00, 0x00, 0}, {0xC2, 0xDF, 0x80, 0xBF, 1}, {0xE0, 0xE0, 0xA0, 0xBF, 2},
        {0xE1, 0xEC, 0x80, 0xBF, 2}, {0xED, 0xED, 0x80, 0x9F, 2}, {0xEE, 0xEF, 0x80, 0xBF, 2},
        {0xF0, 0xF0, 0x90, 0xBF, 3}, {0xF1, 0xF3, 0x80, 0xBF, 3}, {0xF4, 0xF4, 0x80, 0x8F, 3},
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const Form* form = nullptr;
        for (const Form& f : FORMS) {
            if (b >= f.first_lo && b <= f.first_hi) {
                form = &f;
                break;
            }
        }
        // Checked before the bytes are read: E2 82 at the end leaves one byte where two must
        // follow, so it is refused.
        if (form == nullptr || bytes.size() - i - 1 < form->trailing) {
            return false;
        }
        for (std::size_t k = 1; k <= form->trailing; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            const unsigned char lo = k == 1 ? form->second_lo : 0x80;
            const unsigned char hi = k == 1 ? form->second_hi : 0xBF;
            if (next < lo || next > hi) {
                return false;
            }
        }
        i += 1 + form->trailing;
    }
    return true;
}

}  // namespace quimbrel::fuzz
