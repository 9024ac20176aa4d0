#include "Platform/System/StandardStreams.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tarvello {

void reserveStandardStreams() {
    for (int stream = 0; stream <= 2; ++stream) {
        if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is the closed stream's: the ones below it are open.
        int fd = ::open("/dev/null", O_RDWR);
        if (fd < 0) fd = ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
        // Without /dev/null (a bare sandbox), any descriptor holds the number.
        if (fd < 0) fd = ::open("/", O_RDONLY | O_DIRECTORY);
        if (fd >= 0 && fd != stream) {
            ::dup2(fd, stream);
            ::close(fd);
        }
    }
}

}  // namespace tarvello
