/*
 * Wraps the raw futex system call, so that threads or processes can sleep on a 32-bit word until
 * another one changes it and wakes them.
 */
#include "Platform/Ipc/Futex.h"

#include <cerrno>
#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace tarvello::Futex {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

bool wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::microseconds timeout) {
    // The kernel refuses a negative time with EINVAL, which would return true below like a
    // wake-up.
    if (timeout.count() < 0) timeout = std::chrono::microseconds(0);
    timespec relative{};
    relative.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    // 1500000 microseconds become 1 second and 500000000 nanoseconds.
    relative.tv_nsec = static_cast<long>((timeout.count() % 1000000) * 1000);
    const long result =
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, expected, &relative, nullptr, 0);
    return !(result == -1 && errno == ETIMEDOUT);
}

void wakeAll(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace tarvello::Futex
