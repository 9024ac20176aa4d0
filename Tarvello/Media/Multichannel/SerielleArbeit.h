#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace tarvello {

// Runs tasks one after another, in the order given, on a thread of its own,
// so that a downmix can spread per-channel work over cores. At most `tiefe`
// tasks wait; giving more blocks the giver. The first error of a task is kept,
// the tasks after it are dropped, and `warte` rethrows it. Without a thread (it
// could not be started) the tasks run at once on the giver's thread.
class SerielleArbeit {
public:
    explicit SerielleArbeit(std::size_t tiefe = 8);
    ~SerielleArbeit();
    SerielleArbeit(const SerielleArbeit&) = delete;
    SerielleArbeit& operator=(const SerielleArbeit&) = delete;

    void gib(std::function<void()> aufgabe);
    // Waits until every task given so far has run; rethrows the first error.
    void warte();

private:
    void laufe();

    std::size_t tiefe_;
    std::mutex mutex_;
    std::condition_variable signal_;
    std::deque<std::function<void()>> warteschlange_;
    bool beschaeftigt_ = false;
    bool ende_ = false;
    std::exception_ptr fehler_;
    std::thread faden_;
};

}  // namespace tarvello
