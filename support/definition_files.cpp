#include "support/definition_files.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "base/file.h"
#include "base/os_error.h"

#ifndef QUIMBREL_SOURCE_SAMPLE_DIR
#error "QUIMBREL_SOURCE_SAMPLE_DIR must be defined by the support library's build"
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

// The folder whose sample files the commands copy: the installed samples, or, in a build that
// was never installed, the source tree's own.
std::string samples_to_copy() {
    std::string installed = sample_definitions_dir();
    std::error_code error;
    if (!std::filesystem::exists(installed + "/kmvsh.mem", error) &&
        std::filesystem::exists(QUIMBREL_SOURCE_SAMPLE_DIR "/kmvsh.mem", error)) {
        return QUIMBREL_SOURCE_SAMPLE_DIR;
    }
    return installed;
}

// The user the commands run sudo for, when this user cannot make `root` itself: nothing for
// root, or when the nearest folder that exists on the way to `root` is writable.
std::optional<std::string> sudo_user_for(std::string_view root) {
#ifdef _WIN32
    (void)root;
    return std::nullopt;
#else
    if (::geteuid() == 0) {
        return std::nullopt;
    }
    std::filesystem::path folder(root);
    std::error_code error;
    while (!folder.empty() && !std::filesystem::exists(folder, error) &&
           folder != folder.parent_path()) {
        folder = folder.parent_path();
    }
    if (!folder.empty() && ::access(folder.c_str(), W_OK) == 0) {
        return std::nullopt;
    }
    if (const passwd* user = ::getpwuid(::geteuid()); user != nullptr && user->pw_name != nullptr) {
        return std::string(user->pw_name);
    }
    return std::to_string(::geteuid());
#endif
}

}  // namespace

std::string setup_commands(std::string_view root, std::string_view samples_dir,
                           const std::optional<std::string>& sudo_for_user) {
    const std::string samples(samples_dir);
    const std::string folder(root);
#ifdef _WIN32
    (void)sudo_for_user;
    return fmt::format("mkdir {} && copy {} {} && copy {} {}", shell_word(folder + "\\log"),
                       shell_word(samples + "\\kmvsh.mem"), shell_word(folder),
                       shell_word(samples + "\\memsh.mem"), shell_word(folder));
#else
    const std::string log = shell_word(folder + "/log");
    const std::string copy =
        fmt::format("cp {} {} {}", shell_word(samples + "/kmvsh.mem"),
                    shell_word(samples + "/memsh.mem"), shell_word(folder + "/"));
    if (!sudo_for_user) {
        return fmt::format("mkdir -p {} && {}", log, copy);
    }
    return fmt::format("sudo mkdir -p {} && sudo chown {} {} && sudo {}", log,
                       shell_word(*sudo_for_user), log, copy);
#endif
}

std::string setup_commands(std::string_view root) {
    return setup_commands(root, samples_to_copy(), sudo_user_for(root));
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
