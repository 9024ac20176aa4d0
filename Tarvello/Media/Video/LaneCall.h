#pragma once

#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "Tarvello/Media/MediaIO.h"

namespace tarvello {

// Runs `work` on a lane the caller already holds and waits for its value or
// error. Never call it from that lane itself.
template <class Work>
auto callOnLane(MediaIO::Lane& lane, Work&& work) -> std::invoke_result_t<Work&> {
    using T = std::invoke_result_t<Work&>;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    lane.submit([promise, &work] {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                promise->set_value();
            } else {
                promise->set_value(work());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future.get();
}

}  // namespace tarvello
