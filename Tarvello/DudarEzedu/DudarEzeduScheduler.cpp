/*
 * Hands out a limited number of slots in two queues and sums up memory reservations by job, all
 * under one mutex. A caller takes a free slot at once or queues a waiter; releasing a slot or
 * raising a limit admits waiters from the front and then wakes the sleepers. Each successful
 * acquireSlot needs one releaseSlot for the same queue, and Gate does this pairing for the
 * inference queue of the shared instance.
 */
#include "Tarvello/DudarEzedu/DudarEzeduScheduler.h"

#include <algorithm>
#include <limits>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Log/Log.h"
#include "Platform/System/SystemInfo.h"

namespace tarvello {

void DudarEzeduScheduler::Gate::enter(std::stop_token stop) { shared().acquireSlot(Queue::inference, std::move(stop)); }

void DudarEzeduScheduler::Gate::leave() { shared().releaseSlot(Queue::inference); }

DudarEzeduScheduler& DudarEzeduScheduler::shared() {
    // Never destroyed: a job may still hold a slot while the process ends.
    static auto* scheduler = new DudarEzeduScheduler(LinuxSystemInfo().activeProcessorCount());
    return *scheduler;
}

std::int64_t DudarEzeduScheduler::pipelineLimitFor(std::int64_t activeCores) {
    if (activeCores >= 12) return 3;
    if (activeCores >= 4) return activeCores / 4;
    return 1;
}

DudarEzeduScheduler::DudarEzeduScheduler(std::int64_t activeCores) {
    inference_.limit = 1;
    pipeline_.limit = pipelineLimitFor(activeCores);
}

// Call with the mutex held. The slot is counted here for the waiter, before its thread wakes, so
// no newcomer can take it in between.
void DudarEzeduScheduler::admitWaiters(Line& line) {
    while (line.running < line.limit && !line.waiters.empty()) {
        ++line.running;
        line.waiters.front()->admitted = true;
        line.waiters.pop_front();
    }
}

void DudarEzeduScheduler::configure(const DudarEzeduModelManifest&) {
    {
        std::lock_guard lock(mutex_);
        if (inference_.limit != 1) {
            inference_.limit = 1;
            Logger("processing").info("Dudar Ezedu: 1 gleichzeitige Inferenzplätze");
            admitWaiters(inference_);
        }
        if (pipeline_.limit != inference_.limit + 2) {
            pipeline_.limit = inference_.limit + 2;
            admitWaiters(pipeline_);
        }
    }
    admitted_.notify_all();
}

void DudarEzeduScheduler::acquireSlot(Queue queue, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    Line& l = line(queue);
    // Freed slots go to waiters under the same lock, so a free slot here means that nobody is
    // queued and no one is overtaken.
    if (l.running < l.limit) {
        ++l.running;
        return;
    }
    if (stop.stop_requested()) throw CancellationError();
    // Shared ownership: admission drops the queue's reference while the waiting thread still has
    // to read the flag.
    auto waiter = std::make_shared<Waiter>();
    l.waiters.push_back(waiter);
    // The result is the flag, not the stop state: a waiter admitted just as stop fires returns
    // with its slot and must release it.
    if (admitted_.wait(lock, stop, [&] { return waiter->admitted; })) return;
    // Cancelled while waiting: it leaves without a slot, the others keep their order.
    std::erase(l.waiters, waiter);
    throw CancellationError();
}

void DudarEzeduScheduler::releaseSlot(Queue queue) {
    {
        std::lock_guard lock(mutex_);
        Line& l = line(queue);
        // A surplus release stops at 0 and so cannot create extra slots.
        l.running = std::max<std::int64_t>(l.running - 1, 0);
        admitWaiters(l);
    }
    // Both queues share this condition variable, so waking a single thread could reach one that
    // was not admitted.
    admitted_.notify_all();
}

void DudarEzeduScheduler::reserve(std::int64_t bytes, const std::string& jobID) {
    std::lock_guard lock(mutex_);
    // A second call for a job replaces its amount. Negative sizes become 0, so the sum in
    // reservedBytes can overflow only upwards.
    reservations_[jobID] = std::max<std::int64_t>(bytes, 0);
}

void DudarEzeduScheduler::removeReservation(const std::string& jobID) {
    std::lock_guard lock(mutex_);
    reservations_.erase(jobID);
}

std::int64_t DudarEzeduScheduler::reservedBytes(const std::optional<std::string>& excluding) const {
    std::lock_guard lock(mutex_);
    std::int64_t sum = 0;
    for (const auto& [job, bytes] : reservations_) {
        if (excluding && job == *excluding) continue;
        if (__builtin_add_overflow(sum, bytes, &sum)) return std::numeric_limits<std::int64_t>::max();
    }
    return sum;
}

std::int64_t DudarEzeduScheduler::running(Queue queue) const {
    std::lock_guard lock(mutex_);
    return line(queue).running;
}

std::int64_t DudarEzeduScheduler::limit(Queue queue) const {
    std::lock_guard lock(mutex_);
    return line(queue).limit;
}

std::int64_t DudarEzeduScheduler::waiting(Queue queue) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(line(queue).waiters.size());
}

}  // namespace tarvello
