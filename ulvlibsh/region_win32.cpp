// The Win32 page-file mapping: CreateFileMappingA on INVALID_HANDLE_VALUE creates the named region
// zero-filled or opens the existing one (whose size then applies), and the region lives while some
// process holds a handle to it. The name carries no namespace prefix, so it is looked up in the
// caller's session namespace: the driver must run in the same session.
#include <fmt/format.h>

#include "base/os_error.h"
#include "base/panic.h"
#include "base/support_win32.h"
#include "ulvlibsh/region.h"

namespace ulvlibsh::detail {
namespace {

using base::win32::UniqueHandle;

// Unmaps a view when the attempt is abandoned by a fatal error.
class UniqueView {
  public:
    explicit UniqueView(void* base) noexcept : base_(base) {}
    UniqueView(const UniqueView&) = delete;
    UniqueView& operator=(const UniqueView&) = delete;
    ~UniqueView() {
        if (base_ != nullptr) {
            (void)UnmapViewOfFile(base_);
        }
    }
    void* get() const noexcept { return base_; }
    void* release() noexcept { return std::exchange(base_, nullptr); }

  private:
    void* base_;
};

// `error` is taken by the caller right after the failed call, before anything can change it.
[[noreturn]] void fail(const std::string& what, DWORD error) {
    base::panic(fmt::format("{}: {}", what, base::os_error_text(static_cast<int>(error))));
}

}  // namespace

Region Region::open(const std::string& name, std::uint64_t size) {
    return *open(name, size, StopRequested());
}

// CreateFileMappingA neither waits nor leaves a region unsized: there is nothing to wait for,
// and so no stop request to watch.
std::optional<Region> Region::open(const std::string& name, std::uint64_t size,
                                   const StopRequested& /*stop_requested*/,
                                   std::chrono::milliseconds /*wait_limit*/) {
    // The size is asked for in 32 bits; a larger one would create a truncated region.
    if (size > 0xFFFF'FFFFu) {
        base::panic(fmt::format("shared region {}: {} bytes do not fit in 32 bits", name, size));
    }
    UniqueHandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            static_cast<DWORD>(size), name.c_str()));
    if (!mapping) {
        const DWORD error = GetLastError();
        fail(fmt::format("cannot create or open shared region {}", name), error);
    }
    // Taken before any other call can change it: an existing region is opened, not created.
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    // Declared after the mapping, so that a fatal error unmaps the view before the handle closes.
    UniqueView view(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (view.get() == nullptr) {
        const DWORD error = GetLastError();
        fail(fmt::format("cannot map shared region {}", name), error);
    }
    // The view spans the whole region, whose size is the creator's: an existing region may be
    // smaller than this table. The view is reported in whole pages.
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(view.get(), &info, sizeof info) == 0) {
        const DWORD error = GetLastError();
        fail(fmt::format("cannot inspect shared region {}", name), error);
    }
    const auto actual = static_cast<std::uint64_t>(info.RegionSize);
    if (actual < size) {
        base::panic(
            fmt::format("shared region {} holds {} bytes, fewer than the {} bytes of this table "
                        "(another process attached with other definition files)",
                        name, actual, size));
    }
    return Region(name, reinterpret_cast<std::uintptr_t>(mapping.release()),
                  static_cast<std::byte*>(view.release()), actual, -1, created);
}

// A mapping's name lives as long as any handle to it, and its size never changes.
LibShRegionName Region::name_state() const {
    return LibShRegionName::ours;
}

std::uint64_t Region::current_size() const {
    return size_;
}

void Region::release() noexcept {
    if (base_ == nullptr) {
        return;
    }
    (void)UnmapViewOfFile(base_);
    base_ = nullptr;
    (void)CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// The system closes a process's handles when it ends, and the region goes with the last of them:
// nothing is left to do before a forced end.
void release_regions_for_exit() noexcept {}

}  // namespace ulvlibsh::detail
