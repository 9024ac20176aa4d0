#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "Tarvello/DudarEzedu/DudarEzeduModelManifest.h"
#include "Tarvello/DudarEzedu/DudarEzeduProgress.h"

namespace tarvello {

// One job of a separation batch.
struct DudarEzeduJobDescriptor {
    std::string id;  // also the job folder and the reservation key
    std::string batchID;
    std::filesystem::path sourceURL;
    std::string assetID;
    DudarEzeduMode mode = DudarEzeduMode::vocalsAndInstrumental;
};

// What the engine passes through before and after each separation pass.
class DudarEzeduInferenceGate {
public:
    virtual ~DudarEzeduInferenceGate() = default;
    // Returns when the caller may run inference; throws CancellationError.
    virtual void enter(std::stop_token stop) = 0;
    virtual void leave() = 0;
};

// The gate of an engine with nothing to ration.
class DudarEzeduOpenGate final : public DudarEzeduInferenceGate {
public:
    void enter(std::stop_token) override {}
    void leave() override {}
};

// Rations the inference of the network and whole separation jobs, first come
// first served, and keeps the memory the running jobs reserved. A cancelled
// waiter leaves its queue without taking a slot; cancelling a holder takes
// nothing from it.
class DudarEzeduScheduler {
public:
    enum class Queue { inference, pipeline };

    // The inference gate of the shared scheduler.
    class Gate final : public DudarEzeduInferenceGate {
    public:
        void enter(std::stop_token stop) override;
        void leave() override;
    };

    // The one instance, with limits from the machine's active processors.
    static DudarEzeduScheduler& shared();
    // 1 to 3 cores: 1 job; 4 to 11: cores / 4; 12 or more: 3.
    static std::int64_t pipelineLimitFor(std::int64_t activeCores);

    explicit DudarEzeduScheduler(std::int64_t activeCores);
    DudarEzeduScheduler(const DudarEzeduScheduler&) = delete;
    DudarEzeduScheduler& operator=(const DudarEzeduScheduler&) = delete;

    // One inference slot and two more jobs than that; waiters a raise frees go at once.
    void configure(const DudarEzeduModelManifest& manifest);
    // Blocks until the queue has a slot for the caller; throws CancellationError
    // when `stop` fires first (or had fired when it would wait).
    void acquireSlot(Queue queue, std::stop_token stop = {});
    void releaseSlot(Queue queue);

    void reserve(std::int64_t bytes, const std::string& jobID);
    void removeReservation(const std::string& jobID);
    // Saturates at the largest 64-bit value.
    std::int64_t reservedBytes(const std::optional<std::string>& excluding = std::nullopt) const;

    std::int64_t running(Queue queue) const;
    std::int64_t limit(Queue queue) const;
    std::int64_t waiting(Queue queue) const;

private:
    struct Waiter {
        bool admitted = false;
    };
    struct Line {
        std::int64_t running = 0;
        std::int64_t limit = 1;
        std::deque<std::shared_ptr<Waiter>> waiters;
    };

    Line& line(Queue queue) { return queue == Queue::inference ? inference_ : pipeline_; }
    const Line& line(Queue queue) const { return queue == Queue::inference ? inference_ : pipeline_; }
    // Hands free slots to the oldest waiters; the caller notifies.
    static void admitWaiters(Line& line);

    mutable std::mutex mutex_;
    std::condition_variable_any admitted_;
    Line inference_;
    Line pipeline_;
    std::map<std::string, std::int64_t> reservations_;
};

}  // namespace tarvello
