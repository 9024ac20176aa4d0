#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/DudarEzedu/DudarEzeduScheduler.h"

namespace tarvello {
namespace {

using Queue = DudarEzeduScheduler::Queue;
using namespace std::chrono_literals;

// Callers of one queue, each on a thread of its own, driven by a script.
class SchedulerScript {
public:
    SchedulerScript(DudarEzeduScheduler& scheduler, Queue queue) : scheduler_(scheduler), queue_(queue) {}
    ~SchedulerScript() {
        for (auto& [name, caller] : callers_) caller.stop.request_stop();
    }

    // "+a" a starts waiting, "!a" a starts already cancelled, "-a" a is cancelled,
    // "r" one slot is released, "g" the scheduler is configured for a batch.
    void run(const std::string& script) {
        std::istringstream words(script);
        for (std::string word; words >> word;) {
            const char name = word.size() > 1 ? word[1] : ' ';
            if (word[0] == '+' || word[0] == '!') {
                auto& caller = callers_[name];
                if (word[0] == '!') caller.stop.request_stop();
                caller.done = std::async(std::launch::async, [this, name, token = caller.stop.get_token()] {
                    try {
                        scheduler_.acquireSlot(queue_, token);
                        record(step_, name);
                    } catch (const CancellationError&) {
                        record(cancelled_, name);
                    }
                });
            } else if (word[0] == '-') {
                auto& caller = callers_.at(name);
                caller.stop.request_stop();
                ASSERT_EQ(caller.done.wait_for(20s), std::future_status::ready) << "a cancelled caller never answered";
            } else if (word == "r") {
                scheduler_.releaseSlot(queue_);
            } else if (word == "g") {
                scheduler_.configure(DudarEzeduModelManifest::vocalModel());
            }
            settle();
            // Callers admitted by one step answer in any order.
            std::lock_guard lock(mutex_);
            std::sort(step_.begin(), step_.end());
            admitted_ += std::exchange(step_, {});
        }
    }
    std::string admitted() {
        std::lock_guard lock(mutex_);
        return admitted_;
    }
    std::string cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    struct ScriptCaller {
        std::stop_source stop;
        std::future<void> done;
    };
    void record(std::string& into, char name) {
        std::lock_guard lock(mutex_);
        into += name;
    }
    // Every caller is either in the queue or has its answer.
    void settle() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            std::int64_t answered = 0;
            for (auto& [name, caller] : callers_) answered += caller.done.wait_for(0s) == std::future_status::ready;
            if (answered + scheduler_.waiting(queue_) == static_cast<std::int64_t>(callers_.size())) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a caller never settled";
            std::this_thread::sleep_for(1ms);
        }
    }

    DudarEzeduScheduler& scheduler_;
    Queue queue_;
    std::map<char, ScriptCaller> callers_;
    std::mutex mutex_;
    std::string admitted_, cancelled_, step_;
};

TEST(StemScheduler, SlotsGoFirstComeFirstServed) {
    struct Case {
        const char* what;
        std::int64_t cores;
        Queue queue;
        std::string script;
        std::string admitted;
        std::string cancelled;
        std::int64_t running;
        std::int64_t waiting;
    };
    const std::vector<Case> cases{
        {"three waiters in their order", 8, Queue::inference, "+a +b +c r r", "abc", "", 1, 0},
        {"a cancelled waiter leaves the order", 8, Queue::inference, "+a +b +c +d -c r r", "abd", "c", 1, 0},
        {"cancelled after admission keeps the slot", 8, Queue::inference, "+a +b r -b +c", "ab", "", 1, 1},
        {"the next goes only when that holder releases", 8, Queue::inference, "+a +b r -b +c r", "abc", "", 1, 0},
        {"a release without a holder stays at 0", 8, Queue::inference, "r r +a", "a", "", 1, 0},
        {"an already cancelled caller never queues", 8, Queue::inference, "+a !b r", "a", "b", 0, 0},
        {"a free slot is taken even when cancelled", 8, Queue::inference, "!a", "a", "", 1, 0},
        {"a batch raises 1 job to 3 at once", 4, Queue::pipeline, "+a +b +c +d g", "abc", "", 3, 1},
        {"the fourth job follows any release", 4, Queue::pipeline, "+a +b +c +d g r", "abcd", "", 3, 0},
        {"twelve cores run three jobs", 12, Queue::pipeline, "+a +b +c +d", "abc", "", 3, 1},
    };
    for (const auto& c : cases) {
        DudarEzeduScheduler scheduler(c.cores);
        {
            SchedulerScript script(scheduler, c.queue);
            script.run(c.script);
            EXPECT_EQ(script.admitted(), c.admitted) << c.what;
            EXPECT_EQ(script.cancelled(), c.cancelled) << c.what;
            EXPECT_EQ(scheduler.running(c.queue), c.running) << c.what;
            EXPECT_EQ(scheduler.waiting(c.queue), c.waiting) << c.what;
        }
    }
}

TEST(StemScheduler, LimitsAndReservations) {
    for (const auto& [cores, jobs] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {1, 1}, {3, 1}, {4, 1}, {7, 1}, {8, 2}, {11, 2}, {12, 3}, {128, 3}}) {
        DudarEzeduScheduler scheduler(cores);
        EXPECT_EQ(scheduler.limit(Queue::pipeline), jobs) << cores;
        EXPECT_EQ(scheduler.limit(Queue::inference), 1);
        scheduler.configure(DudarEzeduModelManifest::vocalModel());
        EXPECT_EQ(scheduler.limit(Queue::pipeline), 3) << cores;
        EXPECT_EQ(scheduler.limit(Queue::inference), 1);
    }

    DudarEzeduScheduler scheduler(8);
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(scheduler.reservedBytes(), 0);
    scheduler.reserve(300, "A");
    scheduler.reserve(-5, "B");  // stored as nothing
    scheduler.reserve(100, "C");
    scheduler.reserve(200, "C");  // replaces
    EXPECT_EQ(scheduler.reservedBytes(), 500);
    EXPECT_EQ(scheduler.reservedBytes("A"), 200);
    EXPECT_EQ(scheduler.reservedBytes("nobody"), 500);
    scheduler.reserve(most - 100, "D");
    EXPECT_EQ(scheduler.reservedBytes(), most) << "saturates";
    EXPECT_EQ(scheduler.reservedBytes("D"), 500);
    scheduler.removeReservation("D");
    scheduler.removeReservation("A");
    EXPECT_EQ(scheduler.reservedBytes(), 200);

    std::stop_source cancelled;
    cancelled.request_stop();
    DudarEzeduOpenGate open;
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(open.enter(cancelled.get_token()));
    open.leave();
}

}  // namespace
}  // namespace tarvello
