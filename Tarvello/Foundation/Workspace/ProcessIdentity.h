#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tarvello {

// The identity of a running process: "pid.seconds.microseconds", the start time
// being the kernel's start of the process counted from boot (clock ticks of
// /proc/<pid>/stat). The boot time is never added: it drifts, and a live process
// would seem to have changed. A reused pid starts later and so differs.
// None when the process does not exist or cannot be read.
std::optional<std::string> processIdentity(pid_t pid);

// The identity of this process (none only when /proc cannot be read).
std::optional<std::string> currentProcessIdentity();

// Whether the process named by `owner` runs now. A zombie no longer runs.
bool isProcessIdentityAlive(std::string_view owner);

// Whether the process named by `owner` has provably ended. A malformed identity
// is never gone: nobody can tell.
bool isProcessIdentityGone(std::string_view owner);

}  // namespace tarvello
