// Test support: another process's hold on a region, made by the test itself, as a driver that
// keeps the region locked, or has created it and not yet sized it, would hold it.
#pragma once

#include <cstdint>
#include <string>

namespace ulvlibsh::testing {

/// True while a region named `name` exists (some process holds it, or left it behind).
bool region_exists(const std::string& name);

/// The region `name` planted with `size` bytes of `fill` and held with a lock on its byte 0,
/// exclusive or shared, through an open description of the test's own. The region is removed
/// when the hold goes. Fails the test when it cannot be made.
class ForeignHold {
  public:
    enum class Lock { exclusive, shared };

    ForeignHold(const std::string& name, std::uint64_t size, Lock lock, char fill = 0x42);
    ForeignHold(const ForeignHold&) = delete;
    ForeignHold& operator=(const ForeignHold&) = delete;
    ~ForeignHold();

    /// The region's bytes as they are now.
    std::string content() const;
    /// True while the region holds exactly what was planted.
    bool untouched() const { return content() == planted_; }

  private:
    std::string path_;
    std::string planted_;
    int fd_ = -1;
};

}  // namespace ulvlibsh::testing
