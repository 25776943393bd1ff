/*
 * Works out the sample folder from the running program's own path, up two folders and down again,
 * and returns it as UTF-8.
 */
#include "support/definition_files.h"

#include <filesystem>
#include <system_error>

#include <windows.h>

namespace support {

std::string sample_definitions_dir() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return "share\\quimbrel";
        }
        // A result equal to the buffer's size means a path cut short, so the buffer doubles, from
        // 260 to 520, and the call repeats.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    // PREFIX\bin\program.exe: the samples are in PREFIX\share\quimbrel.
    const std::filesystem::path prefix = std::filesystem::path(path).parent_path().parent_path();
    std::error_code error;
    std::filesystem::path samples =
        std::filesystem::weakly_canonical(prefix / "share" / "quimbrel", error);
    if (error) {
        samples = prefix / "share" / "quimbrel";
    }
    const std::u8string text = samples.make_preferred().u8string();
    return {text.begin(), text.end()};
}

}  // namespace support
