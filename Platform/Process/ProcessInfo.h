#pragma once

#include <cstdint>
#include <optional>

#include <sys/types.h>

namespace tarvello {

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat).
// With the pid it names one process for good: a reused pid has another start.
std::optional<std::uint64_t> processStartTicks(pid_t pid);

// Clock ticks per second (for showing a start time; never for comparing).
long clockTicksPerSecond();

// Whether a process with this pid exists now (signal 0; EPERM counts as existing).
bool processExists(pid_t pid);

// Whether a process group exists now.
bool processGroupExists(pid_t pgid);

// A zombie has ended but was not reaped yet: it counts as gone.
bool processIsZombie(pid_t pid);

}  // namespace tarvello
