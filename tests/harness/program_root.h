// Test support: the installation that the end-to-end builds of the programs use.
//
// The end-to-end binaries are linked with settings of their own (tests/CMakeLists.txt): a root
// folder inside the build folder, holding kmvsh.mem, memsh.mem and log/quimbrel.log, and a region
// name unique to the build folder. Every test that runs them shares both, so ctest runs those
// tests one at a time (the resource lock "quimbrel_e2e") and each lays the root out afresh.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "testing/temp_files.h"

namespace quimbrel::testing {

/// The root folder and region of the end-to-end builds.
class ProgramRoot {
  public:
    /// Empties the root folder and removes a region left over by an earlier run. The root is
    /// then empty: no definition files, no log folder.
    static ProgramRoot fresh();
    /// A fresh root laid out as for a normal run: the sample definition files and the log folder.
    static ProgramRoot ready();

    /// The end-to-end build of the program (quimbrel_e2e).
    static std::string program();
    /// The project's sample definition files (data/).
    static std::string data_dir();

    const std::string& dir() const noexcept { return dir_; }
    const std::string& region() const noexcept { return region_; }
    std::string kmvsh_path() const { return dir_ + "/kmvsh.mem"; }
    std::string memsh_path() const { return dir_ + "/memsh.mem"; }
    std::string log_dir() const { return dir_ + "/log"; }
    std::string log_path() const { return dir_ + "/log/quimbrel.log"; }

    /// Copies data/kmvsh.mem and data/memsh.mem into the root.
    void use_sample_definitions() const;
    void write_kmvsh(std::string_view bytes) const;
    void write_memsh(std::string_view bytes) const;
    /// Creates the log folder (the program never creates it).
    void make_log_dir() const;
    /// Writes the log file, for a test of appending after earlier runs.
    void write_log(std::string_view bytes) const;
    /// The log file's content; empty when it does not exist.
    std::string log_text() const;

    /// True while the region exists (someone holds it).
    bool region_exists() const;
    /// Removes the region's name.
    void remove_region() const;

  private:
    ProgramRoot(std::string dir, std::string region)
        : dir_(std::move(dir)), region_(std::move(region)) {}

    std::string dir_;
    std::string region_;
};

using qtest::read_file;
using qtest::write_file;

}  // namespace quimbrel::testing
