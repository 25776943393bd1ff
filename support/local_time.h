// The operating system's local time zone, as the logger's time stamps need it.
#pragma once

#include <chrono>
#include <optional>

namespace support {

/// Local time minus UTC at the moment `at`, in whole seconds; nothing when the operating system
/// cannot convert that moment to local time.
std::optional<std::chrono::seconds> local_offset_at(std::chrono::sys_seconds at) noexcept;

}  // namespace support
