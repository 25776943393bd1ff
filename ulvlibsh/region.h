// The named shared-memory region that holds the table, behind one small platform seam.
//
// The region exists while some process holds it. A process that attaches first gets a zero-filled
// region of the requested size; later processes open it as it is, and its existing size applies.
// Every failure is a fatal error: attachment has no error result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace ulvlibsh::detail {

class Region {
  public:
    /// Creates or opens the region `name` and maps it whole, read-write. `size` is THE_SIZE, the
    /// size a new region gets; an existing region smaller than it is refused.
    static Region open(const std::string& name, std::uint64_t size);

    Region(Region&& other) noexcept
        : name_(std::move(other.name_)),
          handle_(other.handle_),
          base_(std::exchange(other.base_, nullptr)),
          size_(other.size_) {}
    Region& operator=(Region&&) = delete;
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    /// Unmaps the view, then closes the handle (results ignored).
    ~Region() { release(); }

    /// Base address of the view (page-aligned).
    std::byte* base() const noexcept { return base_; }
    /// Size of the view in bytes (at least the size asked for).
    std::uint64_t size() const noexcept { return size_; }
    /// The platform handle's value, for the trace message.
    std::uintptr_t handle() const noexcept { return handle_; }

  private:
    Region(std::string name, std::uintptr_t handle, std::byte* base, std::uint64_t size) noexcept
        : name_(std::move(name)), handle_(handle), base_(base), size_(size) {}
    /// Unmaps and closes (the platform's part); nothing for a moved-from region.
    void release() noexcept;

    std::string name_;
    std::uintptr_t handle_;
    std::byte* base_;
    std::uint64_t size_;
};

}  // namespace ulvlibsh::detail
