#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtCore/QFuture>
#include <QtCore/QPromise>
#include <QtCore/QThreadPool>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "Tarvello/Media/MediaIO.h"

// Blocking work handed off the main thread as a QFuture that a coroutine on
// the main thread awaits. Every promise ends with a value or an exception:
// awaiting a future that ended without a result crashes.
namespace tarvello::AsyncBridge {

// Queued onto the main thread; the work must check for itself what still exists.
inline void postToMainThread(std::function<void()> work) {
    if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// Runs `work` with `target` on the main thread while `target` stands: at once
// when called there (unless `queued`), else handed to the application object,
// and whether `target` stands is asked inside the call. Asked on another
// thread, a window may go before the call is queued for it, which leaves the
// call queued for a window that is gone.
template <class Target, class Work>
void whileStanding(QPointer<Target> target, Work work, bool queued = false) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    if (!queued && QThread::currentThread() == app->thread()) {
        if (target) work(*target);
        return;
    }
    postToMainThread([target, work = std::move(work)]() mutable {
        if (target) work(*target);
    });
}

namespace detail {

template <class R, class Work>
void settle(QPromise<R>& promise, Work& work, const std::stop_token& stop) {
    try {
        throwIfCancelled(stop);
        promise.addResult(work());
    } catch (...) {
        promise.setException(std::current_exception());
    }
    promise.finish();
}

template <class R>
void fail(QPromise<R>& promise, std::exception_ptr error) {
    promise.setException(std::move(error));
    promise.finish();
}

// Hands the work, wrapped to settle its future, to `start`, which runs it somewhere off this thread.
template <class R, class Work, class Start>
QFuture<R> startSettling(Work work, Start start, std::stop_token stop = {}) {
    static_assert(!std::is_void_v<R>, "background work answers a value");
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    start([promise, work = std::move(work), stop = std::move(stop)]() mutable { settle(*promise, work, stop); });
    return future;
}

}  // namespace detail

// Runs the work on one media I/O lane. CancellationError when stopped before
// the work starts; the work's own value or error otherwise. The lane is back
// in the pool before the future is ready.
template <class Work, class R = std::invoke_result_t<Work&>>
QFuture<R> onLane(std::stop_token stop, Work work, MediaIO::Pool& pool = MediaIO::pool()) {
    static_assert(!std::is_void_v<R>, "lane work answers a value");
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    if (stop.stop_requested()) {
        detail::fail(*promise, std::make_exception_ptr(CancellationError()));
        return future;
    }
    auto job = std::make_shared<Work>(std::move(work));
    pool.acquireAsync(1, stop, [&pool, stop, promise, job](std::optional<MediaIO::Lanes> lanes) {
        if (!lanes) {
            detail::fail(*promise, std::make_exception_ptr(CancellationError()));
            return;
        }
        MediaIO::Lane* lane = lanes->front();
        lane->submit([&pool, stop, promise, job, lane] {
            std::optional<R> value;
            std::exception_ptr error;
            try {
                throwIfCancelled(stop);
                value.emplace((*job)());
            } catch (...) {
                error = std::current_exception();
            }
            pool.release({lane});
            if (error) {
                detail::fail(*promise, error);
            } else {
                promise->addResult(std::move(*value));
                promise->finish();
            }
        });
    });
    return future;
}

// Runs blocking store and file work on the shared thread pool.
template <class Work, class R = std::invoke_result_t<Work&>>
QFuture<R> inBackground(Work work) {
    return detail::startSettling<R>(std::move(work),
                                    [](auto task) { WorkPools::shared().start(std::move(task)); });
}

// The same for work that looks at `stop` itself: CancellationError when
// stopped before it starts, so that work queued behind others is dropped.
template <class Work, class R = std::invoke_result_t<Work&>>
QFuture<R> inBackground(std::stop_token stop, Work work) {
    return detail::startSettling<R>(
        std::move(work), [](auto task) { WorkPools::shared().start(std::move(task)); }, std::move(stop));
}

// Runs blocking work that may wait long (on a slow plug-in, say) on a thread
// of its own, so that it holds none of the shared pool's threads meanwhile.
template <class Work, class R = std::invoke_result_t<Work&>>
QFuture<R> onOwnThread(Work work) {
    return detail::startSettling<R>(std::move(work), [](auto task) { std::thread(std::move(task)).detach(); });
}

}  // namespace tarvello::AsyncBridge
