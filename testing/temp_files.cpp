/*
 * Gives tests their own file and folder names, and reads and writes whole files in binary mode, so
 * that bytes pass unchanged.
 */
#include "testing/temp_files.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qtest {

// For the stem "x" in test "Draws/0" of process 42, the first call gives "x-Draws_0-42-0". The
// process id separates programs running at once, the atomic counter the calls within one.
std::string unique_name(std::string_view stem) {
    static std::atomic<unsigned> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info != nullptr ? std::string(info->name()).substr(0, 40) : "none";
    // Names of parameterised tests hold '/', which no region or file name may.
    for (char& c : test) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '-') {
            c = '_';
        }
    }
    return fmt::format("{}-{}-{}-{}", stem, test, ::getpid(), counter++);
}

TempDir::TempDir(std::string_view stem)
    : path_(std::filesystem::temp_directory_path() / unique_name(stem)) {
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // An empty or unopened file inserts nothing and sets only a failure flag, which str ignores,
    // so the result is empty.
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        ADD_FAILURE() << "cannot write " << path.string();
    }
}

}  // namespace qtest
