#include "Platform/System/BackgroundThreads.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace tarvello::BackgroundThreads {
namespace {

struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};

// Never destroyed: the threads end against it while the process's own static
// data goes.
Running& running() {
    static Running* const state = new Running;
    return *state;
}

}  // namespace

void start(std::function<void()> work) {
    Running& state = running();
    {
        std::lock_guard lock(state.mutex);
        ++state.count;
    }
    auto run = [&state, work = std::move(work)] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        try {
            work();
        } catch (...) {
        }
        std::lock_guard lock(state.mutex);
        if (--state.count == 0) state.ended.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        run();
    }
}

bool waitForAll(std::chrono::milliseconds timeout) {
    Running& state = running();
    std::unique_lock lock(state.mutex);
    const auto done = [&] { return state.count == 0; };
    if (timeout.count() < 0) {
        state.ended.wait(lock, done);
        return true;
    }
    return state.ended.wait_for(lock, timeout, done);
}

}  // namespace tarvello::BackgroundThreads
