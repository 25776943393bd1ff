// Test support: names no other test uses, folders of a test's own, and whole files read and
// written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qtest {

/// A unique name for a test's region or folder.
std::string unique_name(std::string_view stem);

/// A folder of the test's own under the system's temporary folder, removed when this goes.
class TempDir {
  public:
    explicit TempDir(std::string_view stem = "quimbrel-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

/// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
/// Writes (replaces) a file; fails the test when it cannot.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qtest
