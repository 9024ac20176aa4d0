#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/MediaIO.h"

namespace tarvello {

namespace detail {

// Runs the work unless stopped and hands its value or error to the promise.
template <class T, class Work>
void settleOnLane(std::promise<T>& promise, Work& work, const std::stop_token& stop, const std::function<void()>& before) {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    try {
        throwIfCancelled(stop);
        if constexpr (std::is_void_v<T>) {
            work();
            value = true;
        } else {
            value.emplace(work());
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (before) before();
    if (error) promise.set_exception(error);
    else if constexpr (std::is_void_v<T>) promise.set_value();
    else promise.set_value(std::move(*value));
}

}  // namespace detail

// Runs one piece of blocking media work on one lane of the pool, never on the
// caller's thread. Never blocks the caller: the future holds the work's value,
// the work's own error unchanged, or CancellationError when the stop came before
// the work started (before the lane was granted, while waiting, or on the lane).
// A stop while the work runs does not stop it; its value is delivered. The lane
// is back in the pool, and the waiters behind it served, before the future is ready.
//
// Called from work that already runs on a lane, the work runs at once on that
// lane, which is held for the caller anyway: asking the pool for another lane
// would wait forever on a pool of one lane (a machine of up to three processors).
template <class Work>
auto runOnMediaIOLaneAsync(MediaIO::Pool& pool, std::stop_token stop, Work work)
    -> std::future<std::invoke_result_t<Work&>> {
    using T = std::invoke_result_t<Work&>;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if (MediaIO::Lane::current()) {
        detail::settleOnLane(*promise, work, stop, {});
        return future;
    }
    if (stop.stop_requested()) {
        promise->set_exception(std::make_exception_ptr(CancellationError()));
        return future;
    }
    auto job = std::make_shared<Work>(std::move(work));
    pool.acquireAsync(1, stop, [&pool, stop, promise, job](std::optional<MediaIO::Lanes> lanes) {
        if (!lanes) {
            promise->set_exception(std::make_exception_ptr(CancellationError()));
            return;
        }
        MediaIO::Lane* lane = lanes->front();
        lane->submit([&pool, stop, promise, job, lane] {
            detail::settleOnLane(*promise, *job, stop, [&pool, lane] { pool.release({lane}); });
        });
    });
    return future;
}

template <class Work>
auto runOnMediaIOLaneAsync(std::stop_token stop, Work work) {
    return runOnMediaIOLaneAsync(MediaIO::pool(), std::move(stop), std::move(work));
}

// The blocking form, for worker threads: waits for the work's value or error.
template <class Work>
auto runOnMediaIOLane(MediaIO::Pool& pool, std::stop_token stop, Work&& work) -> std::invoke_result_t<Work&> {
    // The work stays the caller's: this call returns only after it has run.
    return runOnMediaIOLaneAsync(pool, std::move(stop), [&work]() -> decltype(auto) { return work(); }).get();
}

template <class Work>
auto runOnMediaIOLane(std::stop_token stop, Work&& work) -> std::invoke_result_t<Work&> {
    return runOnMediaIOLane(MediaIO::pool(), std::move(stop), std::forward<Work>(work));
}

}  // namespace tarvello
