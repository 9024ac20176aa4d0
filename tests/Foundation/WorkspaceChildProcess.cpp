/*
 * Starts `sleep 120` children whose pid is also their process group id, so that tests can probe a
 * live process, an ended one or a whole group.
 */
#include "WorkspaceChildProcess.h"

#include <csignal>
#include <stdexcept>

#include <spawn.h>
#include <unistd.h>

#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"

extern char** environ;

namespace tarvello::testing {

SleepingProcess::SleepingProcess() {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    char sleep[] = "sleep", seconds[] = "120";
    char* argv[] = {sleep, seconds, nullptr};
    int rc = ::posix_spawnp(&pid_, "sleep", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw std::runtime_error("cannot start sleep");
}

void SleepingProcess::kill(bool reap) {
    // A reaped pid may already belong to another process, and pid -1 would signal every process
    // the caller may reach.
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    if (reap) reaped_ = reapWithin(pid_, std::chrono::seconds(10));
}

std::string endedProcessIdentity() {
    SleepingProcess child;
    // Must be read while the child still runs; a missing identity is reported only after the child
    // is ended.
    auto identity = processIdentity(child.pid());
    child.end();
    if (!identity) throw std::runtime_error("no identity of a child");
    return *identity;
}

}  // namespace tarvello::testing
