#pragma once

#include <string>

#include <sys/types.h>

#include "support/TestRoles.h"

namespace tarvello::testing {

// A `sleep` child in a process group of its own; killed and reaped when it goes.
class SleepingProcess {
public:
    SleepingProcess();
    ~SleepingProcess() { end(); }
    SleepingProcess(const SleepingProcess&) = delete;
    SleepingProcess& operator=(const SleepingProcess&) = delete;
    pid_t pid() const { return pid_; }
    // Kills it; with `reap` false it stays a zombie.
    void kill(bool reap = true);
    void end() { kill(true); }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The identity of a process that ran and has ended.
std::string endedProcessIdentity();

}  // namespace tarvello::testing
