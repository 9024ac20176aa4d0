#pragma once

#include <chrono>
#include <functional>

// Work that no caller waits for (a released folder's removal), each on a
// thread of its own at a lower priority, counted so that the end of the
// process can wait for it: a thread still running while the program's static
// data is torn down reads it after it is gone.
namespace tarvello::BackgroundThreads {

// Runs `work` on a thread of its own; on the caller's where none can be started.
void start(std::function<void()> work);

// Waits until every thread `start` began has ended; false when some still run
// after `timeout` (none: no bound).
bool waitForAll(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

}  // namespace tarvello::BackgroundThreads
