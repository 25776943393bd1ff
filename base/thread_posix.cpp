#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/thread.h"

namespace base::detail {

void set_os_thread_name(const std::string& name) noexcept {
    // The main thread's system name is the process's: `ps` and `pgrep` show it. It keeps the
    // program's name; "main" stays the program's own name for the thread.
    if (::syscall(SYS_gettid) == ::getpid()) {
        return;
    }
    // Linux keeps at most 15 bytes of a thread's name.
    std::string shortened = name.substr(0, 15);
    (void)pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace base::detail
