// What every plug-in helper process shares.
#include "InsertsHelper/HelperProcess.h"

#include <cerrno>
#include <thread>

#include <poll.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// A plug-in that crashes must end the helper with its own signal at once, not
// with a sanitizer report; and the plug-ins' own leaks are not ours.
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_abort=0:detect_leaks=0"; }
#endif

namespace tarvello::insertshelper {

void endWhenApplicationIsGone(int channel) {
    std::thread([channel] {
        for (;;) {
            // No events asked for: only a hang-up or an error wakes it, never a request.
            pollfd watched{channel, 0, 0};
            const int ready = ::poll(&watched, 1, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || (watched.revents & (POLLHUP | POLLERR | POLLNVAL))) ::_exit(0);
        }
    }).detach();
}

}  // namespace tarvello::insertshelper
