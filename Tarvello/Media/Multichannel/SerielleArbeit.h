#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvello {

// Runs tasks one after another, in the order given, on a thread of its own,
// so that a downmix can spread per-channel work over cores. At most `tiefe`
// tasks wait; giving more blocks the giver. The first error of a task is kept,
// the tasks after it are dropped, and `warte` rethrows it. Without a thread (it
// could not be started) the tasks run at once on the giver's thread.
class SerielleArbeit {
public:
    explicit SerielleArbeit(std::size_t tiefe = 8);
    // Waits for the task running, unless `beende` let it go.
    ~SerielleArbeit();
    SerielleArbeit(const SerielleArbeit&) = delete;
    SerielleArbeit& operator=(const SerielleArbeit&) = delete;

    void gib(std::function<void()> aufgabe);
    // Waits until every task given so far has run; rethrows the first error.
    void warte();
    // The same, asking `angehalten` every 50 ms: false when the job stopped first.
    bool warte(const std::function<bool()>& angehalten);
    // Drops the tasks waiting and waits up to `frist` for the one running. A
    // task still running then (a write stalled on its volume) is left to end
    // on its own thread, which ends with it: such a task must hold what it
    // uses itself. True when no task was left running. Nothing is given after.
    bool beende(std::chrono::milliseconds frist);

private:
    // Shared with the thread, which may outlive the object after `beende`.
    struct Zustand {
        explicit Zustand(std::size_t t) : tiefe(t) {}
        std::size_t tiefe;
        std::mutex mutex;
        std::condition_variable signal;
        std::deque<std::function<void()>> warteschlange;
        bool beschaeftigt = false;
        bool ende = false;
        bool fadenZuEnde = false;
        std::exception_ptr fehler;
    };
    static void laufe(Zustand& z);

    std::shared_ptr<Zustand> z_;
    std::thread faden_;
};

// Copies of blocks for tasks on other threads, each buffer coming back here
// when the task's last pointer to it goes: a stream of equal blocks goes round
// the few buffers in flight instead of taking a block of many KiB from the
// allocator for each one, whose one arena every thread of the program shares.
// Any thread may give a buffer back; the store may end before its buffers do.
class Puffervorrat {
public:
    std::shared_ptr<const std::vector<float>> kopie(const float* samples, std::size_t count);
    // Frees the buffers back in the store, for the work after the stream to use.
    void freigeben();

private:
    struct Lager {
        std::mutex mutex;
        std::vector<std::unique_ptr<std::vector<float>>> frei;
    };
    std::shared_ptr<Lager> lager_ = std::make_shared<Lager>();
};

}  // namespace tarvello
