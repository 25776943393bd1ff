#include <pthread.h>

#include "base/thread.h"

namespace base::detail {

void set_os_thread_name(const std::string& name) noexcept {
    // Linux keeps at most 15 bytes of a thread's name.
    std::string shortened = name.substr(0, 15);
    (void)pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace base::detail
