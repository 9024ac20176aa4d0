#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <QtCore/QMetaObject>
#include <QtCore/QThreadPool>

#include "Tarvello/App/State/TaskHandle.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "Tarvello/Media/MediaFile.h"

// The steps of the edge probes: measuring stages that each hold one limiter
// slot only while they measure, and bulk findings handed back in list order.
namespace tarvello::EdgeProbeStages {

// Whether a file of the list has this URL.
inline bool listsURL(const std::vector<MediaFile>& files, const std::filesystem::path& url) {
    return std::any_of(files.begin(), files.end(), [&](const MediaFile& file) { return file.url() == url; });
}

// Stop check, a slot of `limiter`, stop check, `measure` on a worker, the slot
// back; then `next` runs on that worker with the value (none when stopped,
// refused or failed). No worker is taken while the slot is awaited.
template <class T>
void stage(TaskLimiter& limiter, std::stop_token stop, std::function<std::optional<T>(std::stop_token)> measure,
           std::function<void(std::optional<T>)> next) {
    if (stop.stop_requested()) return next(std::nullopt);
    limiter.acquireAsync(stop, [&limiter, stop, measure = std::move(measure), next = std::move(next)](bool admitted) {
        if (!admitted) return next(std::nullopt);
        if (stop.stop_requested()) {
            limiter.release();
            return next(std::nullopt);
        }
        WorkPools::admitted().start([&limiter, stop, measure, next] {
            std::optional<T> value;
            try {
                value = measure(stop);
            } catch (...) {
                value.reset();
            }
            limiter.release();
            next(stop.stop_requested() ? std::nullopt : std::move(value));
        });
    });
}

// Runs `step` on the main thread in the context of `task` (dropped with it).
inline void onMainThread(const TaskHandlePtr& task, std::function<void()> step) {
    TaskHandle* context = task.get();
    QMetaObject::invokeMethod(
        context, [task, step = std::move(step)] { step(); }, Qt::QueuedConnection);
}

// Findings of a bulk task's children, which arrive in any order, applied in
// list order on the main thread; `ended` runs once every child has reported.
// A cancelled task applies nothing more.
template <class Befund>
class OrderedDelivery {
public:
    OrderedDelivery(std::size_t count, TaskHandlePtr task, std::function<void(Befund)> apply,
                    std::function<void()> ended)
        : count_(count), task_(std::move(task)), apply_(std::move(apply)), ended_(std::move(ended)) {}

    // Main thread.
    void arrive(std::size_t index, Befund befund) {
        ++arrived_;
        waiting_.emplace(index, std::move(befund));
        while (!stopped_) {
            auto next = waiting_.find(next_);
            if (next == waiting_.end()) break;
            if (task_->isCancelled()) {
                stopped_ = true;
                waiting_.clear();
                break;
            }
            Befund befund = std::move(next->second);
            waiting_.erase(next);
            ++next_;
            apply_(std::move(befund));
        }
        if (arrived_ == count_) ended_();
    }

private:
    std::size_t count_;
    TaskHandlePtr task_;
    std::function<void(Befund)> apply_;
    std::function<void()> ended_;
    std::map<std::size_t, Befund> waiting_;
    std::size_t next_ = 0;
    std::size_t arrived_ = 0;
    bool stopped_ = false;
};

// Starts one child per item, each on the main thread after the caller's turn,
// and applies what they report in list order; `report` may be called from any
// thread, once per child. `ended` runs after the last report.
template <class Item, class Befund>
void runInListOrder(const TaskHandlePtr& task, const std::vector<Item>& items,
                    std::function<void(const Item&, std::function<void(Befund)> report)> child,
                    std::function<void(Befund)> apply, std::function<void()> ended) {
    auto delivery = std::make_shared<OrderedDelivery<Befund>>(items.size(), task, std::move(apply), std::move(ended));
    for (std::size_t index = 0; index < items.size(); ++index) {
        std::function<void(Befund)> report = [task, delivery, index](Befund befund) {
            onMainThread(task, [delivery, index, befund = std::move(befund)]() mutable {
                delivery->arrive(index, std::move(befund));
            });
        };
        onMainThread(task, [child, item = items[index], report] { child(item, report); });
    }
}

}  // namespace tarvello::EdgeProbeStages
