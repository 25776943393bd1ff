/*
 * Turns the failures of the base file layer into one-line errors that name the file. Reading
 * checks the size first, then takes the whole file into memory. Writing goes through open_output
 * and then write_all, and write_file chains the two, passing on the first error. Names are checked
 * separately: open_output does not call check_output_name, so a caller that wants the check makes
 * it beforehand.
 */
#include "support/file_io.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace support {

using quimbrel::Error;

quimbrel::Result<std::string> read_input(const std::string& path, std::uintmax_t max_bytes) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // When the size cannot be told, ec is set and the read below goes ahead, so its error gives
    // the reason.
    if (!ec && size > max_bytes) {
        return std::unexpected(
            Error(fmt::format("cannot read {}: {} bytes, more than the {} MiB read at most", path,
                              size, max_bytes >> 20)));
    }
    auto text = base::read_regular_file(path);
    if (!text) {
        return std::unexpected(Error(fmt::format("cannot read {}: {}", path, text.error().text())));
    }
    return std::move(*text);
}

quimbrel::Result<> check_output_name(std::string_view name) {
    std::size_t pos = 0;
    while (pos < name.size()) {
        // A decoded character moves pos past itself; a failed decode leaves that to the loop.
        const auto c = base::utf8::decode(name, pos);
        if (!c) {
            ++pos;  // a byte that is not UTF-8: a name may hold it, and shown() escapes it
            continue;
        }
        // The test is on characters, not bytes: C2 9B decodes to U+009B and is refused, while a
        // lone 9B fails to decode and passes.
        if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
            return std::unexpected(
                Error(fmt::format("the name \"{}\" holds a control character "
                                  "(U+{:04X})",
                                  base::utf8::shown(name), static_cast<std::uint32_t>(*c))));
        }
    }
    return {};
}

quimbrel::Result<base::OutputFile> open_output(const std::string& path,
                                               base::OutputFile::Mode mode) {
    auto file = base::OutputFile::open(path, mode);
    if (!file && file.error().kind == base::OpenFailure::Kind::os) {
        // The system's reason alone says nothing of the file it is about.
        return std::unexpected(
            Error(fmt::format("cannot open {}: {}", path, file.error().text(path))));
    }
    // The other failures name the path in their own text, so a prefix would repeat it.
    if (!file) {
        return std::unexpected(Error(file.error().text(path)));
    }
    return std::move(*file);
}

quimbrel::Result<> write_all(base::OutputFile& file, const std::string& path,
                             std::string_view text) {
    if (const base::WriteResult written = file.write(text); !written.whole()) {
        return std::unexpected(
            Error(fmt::format("cannot write to {}: {}", path, base::os_error_text(written.error))));
    }
    return {};
}

quimbrel::Result<> write_file(const std::string& path, std::string_view text,
                              base::OutputFile::Mode mode) {
    auto file = open_output(path, mode);
    if (!file) {
        return std::unexpected(file.error());
    }
    return write_all(*file, path, text);
}

}  // namespace support
