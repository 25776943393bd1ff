#include "tools/common/fine_sleep.h"

namespace tools {

// Sleeps here end within tens of microseconds of their deadline.
FineSleep::FineSleep() noexcept = default;
FineSleep::~FineSleep() = default;

}  // namespace tools
