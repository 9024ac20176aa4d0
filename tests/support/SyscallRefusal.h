#pragma once

#include <functional>
#include <optional>
#include <vector>

namespace tarvello::testing {

// One system call that the kernel answers with an error, as a volume without
// some feature answers it: always, or only when an argument has certain flags.
struct SyscallRefusal {
    SyscallRefusal(long number, int error) : number(number), error(error) {}
    // Refused only when argument `argument` (by index) has any of `flags`.
    SyscallRefusal(long number, int error, unsigned argument, unsigned long flags)
        : number(number), error(error), argument(argument), flags(flags) {}

    long number;
    int error;
    std::optional<unsigned> argument;
    unsigned long flags = 0;
};

// Whether refusals can be installed on this machine (a seccomp filter on this
// architecture).
bool syscallRefusalsAvailable();

// Runs `body` on a thread of its own under a seccomp filter that refuses the
// given calls; the rest of the process is not affected. Rethrows what `body`
// throws.
void runWithRefusals(const std::vector<SyscallRefusal>& refusals, const std::function<void()>& body);

}  // namespace tarvello::testing
