// A descriptor 0, 1 or 2 that is not open would be handed to the next file the process opens.
// Each missing one is taken by /dev/null opened the other way round: reads of a missing input
// and writes to a missing output still fail with EBADF, as on a closed descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/standard_streams.h"

namespace support {

void hold_standard_streams() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int stand_in = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (stand_in >= 0 && stand_in != fd) {
            // open gives the lowest free descriptor, `fd` itself; dup2 covers anything else.
            (void)::dup2(stand_in, fd);
            ::close(stand_in);
        }
    }
}

}  // namespace support
