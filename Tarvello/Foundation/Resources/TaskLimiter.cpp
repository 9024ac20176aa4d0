/*
 * Keeps counting gates that limit how much work runs at once. The slot count, the width and the
 * pressure generation live in one SlotPolicy inside the queue, and every change to them goes
 * through queue_.update, so a release or a wider width can admit waiters in the same step.
 * Acquiring calls ask for one unit and differ in how they wait and report. Pressure changes enter
 * through applyToAll and reach the limiters one after another.
 */
#include "Tarvello/Foundation/Resources/TaskLimiter.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "Platform/System/SystemInfo.h"

namespace tarvello {

TaskLimiter::TaskLimiter(std::int64_t baseWidth) : baseWidth_(baseWidth), queue_(SlotPolicy{baseWidth}) {
    // A width of 0 would keep every caller waiting for good.
    if (baseWidth < 1) throw std::invalid_argument("TaskLimiter: base width must be at least 1");
}

bool TaskLimiter::acquire(std::stop_token stop) {
    return queue_.wait(1, std::move(stop), Queue::StopCheck::onlyWhenQueued).grant.has_value();
}

TaskLimiter::Outcome TaskLimiter::acquireFor(std::chrono::steady_clock::duration timeout, std::stop_token stop) {
    switch (queue_.wait(1, std::move(stop), Queue::StopCheck::onlyWhenQueued, timeout).end) {
        case Queue::WaitEnd::granted: return Outcome::acquired;
        case Queue::WaitEnd::timedOut: return Outcome::timedOut;
        case Queue::WaitEnd::cancelled: break;
    }
    return Outcome::cancelled;
}

TaskLimiter::WaiterId TaskLimiter::acquireAsync(std::stop_token stop, std::function<void(bool)> completion) {
    return queue_.request(1, std::move(stop), Queue::StopCheck::onlyWhenQueued,
                          [completion = std::move(completion)](std::optional<Admitted> admitted) {
                              completion(admitted.has_value());
                          });
}

std::future<bool> TaskLimiter::acquireFuture(std::stop_token stop) {
    // std::function needs a copyable callable and std::promise can only be moved, hence the shared
    // pointer. The waiter's id is dropped here, so the caller can withdraw only through the stop
    // token.
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    acquireAsync(std::move(stop), [promise](bool acquired) { promise->set_value(acquired); });
    return future;
}

bool TaskLimiter::cancelWaiter(WaiterId id) { return queue_.cancel(id); }

void TaskLimiter::release() {
    // The floor at 0 keeps a surplus release from widening the gate: with width 2 and running at
    // -1, tryTake would admit three holders.
    queue_.update([](SlotPolicy& slots) { slots.running = std::max<std::int64_t>(slots.running - 1, 0); });
}

void TaskLimiter::apply(SystemPressure pressure, std::uint64_t generation) {
    // Scales from the base width, not the current one, so levels do not compound: base 8 gives 4
    // when elevated, 1 when critical and 8 again when nominal.
    const std::int64_t target = scaledWidth(pressure, baseWidth_);
    queue_.update([&](SlotPolicy& slots) {
        // Publications are handed out after the monitor's lock is released and may arrive out of
        // order. If 5 is applied before 4, the late 4 is dropped.
        if (slots.pressureGeneration >= generation) return;
        slots.pressureGeneration = generation;
        slots.width = target;
    });
}

void TaskLimiter::resetPressureForTesting() {
    queue_.update([&](SlotPolicy& slots) {
        // A restarted monitor counts from 1 again, which a higher stored generation would refuse.
        slots.pressureGeneration = 0;
        slots.width = baseWidth_;
    });
}

std::int64_t TaskLimiter::width() const {
    return queue_.read([](const SlotPolicy& slots) { return slots.width; });
}

std::int64_t TaskLimiter::running() const {
    return queue_.read([](const SlotPolicy& slots) { return slots.running; });
}

std::uint64_t TaskLimiter::pressureGeneration() const {
    return queue_.read([](const SlotPolicy& slots) { return slots.pressureGeneration; });
}

// Every width is at least 1, as the constructor demands. 8 processors give 4 probes, 2
// preparations and 4 AAF analyses; 2 processors give 2 of each.
TaskLimiter::BaseWidths TaskLimiter::baseWidthsFor(std::int64_t c) {
    const std::int64_t probes = std::clamp<std::int64_t>(c - 4, 2, 8);
    return {
        .analysis = probes,
        .loudnessDisplay = 1,
        .inspection = probes,
        .jobPreparation = c >= 12 ? 4 : c >= 6 ? c / 3 : 2,
        .semantic = c >= 12 ? 2 : 1,
        .aafAnalysis = c >= 12 ? 6 : c >= 4 ? c / 2 : 2,
    };
}

namespace {
TaskLimiter::BaseWidths widthsNow() { return TaskLimiter::baseWidthsFor(systemInfo()->activeProcessorCount()); }
}  // namespace

TaskLimiter& TaskLimiter::analysis() {
    static TaskLimiter limiter(widthsNow().analysis);
    return limiter;
}

TaskLimiter& TaskLimiter::loudnessDisplay() {
    static TaskLimiter limiter(widthsNow().loudnessDisplay);
    return limiter;
}

TaskLimiter& TaskLimiter::inspection() {
    static TaskLimiter limiter(widthsNow().inspection);
    return limiter;
}

TaskLimiter& TaskLimiter::jobPreparation() {
    static TaskLimiter limiter(widthsNow().jobPreparation);
    return limiter;
}

TaskLimiter& TaskLimiter::semantic() {
    static TaskLimiter limiter(widthsNow().semantic);
    return limiter;
}

TaskLimiter& TaskLimiter::aafAnalysis() {
    static TaskLimiter limiter(widthsNow().aafAnalysis);
    return limiter;
}

std::array<TaskLimiter*, 6> TaskLimiter::all() {
    // Taking the addresses also creates limiters that nobody has used yet, so they receive the
    // level too.
    return {&analysis(), &loudnessDisplay(), &inspection(), &jobPreparation(), &semantic(), &aafAnalysis()};
}

void TaskLimiter::applyToAll(SystemPressure pressure, std::uint64_t generation) {
    for (TaskLimiter* limiter : all()) limiter->apply(pressure, generation);
}

}  // namespace tarvello
