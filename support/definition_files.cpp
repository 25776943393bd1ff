#include "support/definition_files.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/os_error.h"

#ifndef QUIMBREL_SAMPLE_DIR
#error "QUIMBREL_SAMPLE_DIR must be defined by the support library's build"
#endif

namespace support {
namespace {

// `path` as a shell reads it back: as it is when it holds only characters no shell treats
// specially, otherwise quoted: in single quotes for a POSIX shell (a quote inside closed,
// escaped and opened again), in double quotes for cmd.exe.
std::string shell_word(std::string_view path) {
#ifdef _WIN32
    constexpr std::string_view separators = "/\\";
#else
    constexpr std::string_view separators = "/";
#endif
    const bool plain =
        !path.empty() &&
        path.find_first_not_of(
            fmt::format("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+,:@={}",
                        separators)) == std::string_view::npos;
    if (plain) {
        return std::string(path);
    }
#ifdef _WIN32
    return fmt::format("\"{}\"", path);
#else
    std::string out = "'";
    for (const char c : path) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
#endif
}

// Why `path` could not be read, without the error's number: the operator reads the message.
std::string cause(const base::FileError& error) {
    return error.kind == base::FileError::Kind::os ? base::os_error_message(error.code)
                                                   : error.text();
}

}  // namespace

std::string_view sample_definitions_dir() noexcept {
    return QUIMBREL_SAMPLE_DIR;
}

std::string setup_commands(std::string_view root) {
    const std::string samples(sample_definitions_dir());
    const std::string folder(root);
#ifdef _WIN32
    return fmt::format("mkdir {} && copy {} {} && copy {} {}", shell_word(folder + "\\log"),
                       shell_word(samples + "\\kmvsh.mem"), shell_word(folder),
                       shell_word(samples + "\\memsh.mem"), shell_word(folder));
#else
    return fmt::format("sudo mkdir -p {} && sudo cp {} {} {}", shell_word(folder + "/log"),
                       shell_word(samples + "/kmvsh.mem"), shell_word(samples + "/memsh.mem"),
                       shell_word(folder + "/"));
#endif
}

quimbrel::Result<> check_definition_files(std::string_view root) {
    for (const char* name : {"kmvsh.mem", "memsh.mem"}) {
        const std::string path = fmt::format("{}/{}", root, name);
        if (const auto bytes = base::read_regular_file(path); !bytes) {
            return std::unexpected(quimbrel::Error(
                fmt::format("cannot read definition file {}: {}; set up {} with: {}", path,
                            cause(bytes.error()), root, setup_commands(root))));
        }
    }
    return {};
}

}  // namespace support
