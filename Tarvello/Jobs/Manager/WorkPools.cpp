#include "Tarvello/Jobs/Manager/WorkPools.h"

#include <chrono>

#include <QtCore/QThread>
#include <QtCore/QThreadPool>

namespace tarvello::WorkPools {
namespace {

// Made once and never destroyed: workers may still end while the program exits.
QThreadPool* madeWorkPool(const char* name) {
    auto* pool = new QThreadPool;
    pool->setObjectName(QString::fromLatin1(name));
    pool->setMaxThreadCount(QThread::idealThreadCount());
    return pool;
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

bool waitForDone(int msecs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(msecs < 0 ? 0 : msecs);
    auto left = [&] {
        if (msecs < 0) return -1;
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return rest > 0 ? int(rest) : 0;
    };
    // Work of one pool may queue work on the other: wait until both stay idle.
    for (;;) {
        if (!imports().waitForDone(left()) || !shared().waitForDone(left())) return false;
        if (imports().activeThreadCount() == 0 && shared().activeThreadCount() == 0) return true;
    }
}

}  // namespace tarvello::WorkPools
