// Definition files of a large table for the benchmarks, in a folder and a region of their own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "ulvlibsh/allocation.h"

namespace bench {

/// A folder with definition files of `count` records: the required variables, 16 AI, 8 AO, then
/// numbered fillers whose type letters are `filler_types` in turn. Removed with the object.
class BenchTable {
  public:
    explicit BenchTable(std::size_t count, std::string_view filler_types = "L");
    BenchTable(const BenchTable&) = delete;
    BenchTable& operator=(const BenchTable&) = delete;
    ~BenchTable();

    const ulvlibsh::LibShSettings& settings() const { return settings_; }

  private:
    std::filesystem::path dir_;
    ulvlibsh::LibShSettings settings_;
};

}  // namespace bench
