#include "Tarvello/Jobs/Manager/WorkPools.h"

#include <chrono>

#include <QtCore/QThread>
#include <QtCore/QThreadPool>

#include "Tarvello/Foundation/Resources/TaskLimiter.h"

namespace tarvello::WorkPools {
namespace {

// Made once and never destroyed: workers may still end while the program exits.
QThreadPool* madeWorkPool(const char* name, int threads = QThread::idealThreadCount()) {
    auto* pool = new QThreadPool;
    pool->setObjectName(QString::fromLatin1(name));
    pool->setMaxThreadCount(threads);
    return pool;
}

int limiterSlots() {
    int slots = 0;
    for (const TaskLimiter* limiter : TaskLimiter::all()) slots += int(limiter->baseWidth());
    return slots;
}

}  // namespace

QThreadPool& shared() {
    static QThreadPool* pool = madeWorkPool("TarvelloShared");
    return *pool;
}

QThreadPool& imports() {
    static QThreadPool* pool = madeWorkPool("TarvelloImports");
    return *pool;
}

QThreadPool& admitted() {
    static QThreadPool* pool = madeWorkPool("TarvelloAdmitted", limiterSlots());
    return *pool;
}

bool waitForDone(int msecs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(msecs < 0 ? 0 : msecs);
    auto left = [&] {
        if (msecs < 0) return -1;
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return rest > 0 ? int(rest) : 0;
    };
    // Work of one pool may queue work on another: wait until all stay idle.
    for (;;) {
        if (!imports().waitForDone(left()) || !shared().waitForDone(left()) || !admitted().waitForDone(left()))
            return false;
        if (imports().activeThreadCount() == 0 && shared().activeThreadCount() == 0 &&
            admitted().activeThreadCount() == 0)
            return true;
    }
}

}  // namespace tarvello::WorkPools
