#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Tarvello/Inserts/InsertAlignment.h"
#include "Tarvello/Inserts/InsertComparison.h"
#include "Tarvello/Inserts/InsertRenderLane.h"
#include "Tarvello/Inserts/PostInsertsPlayerSource.h"

namespace tarvello {

// Reads a lane's output back shifted by the lane's reported latency (whole
// frames by position, the fraction through a kernel), so that chains and a
// chain and its bypass line up sample for sample. A lane that processes
// renders from the loop's start (or the source's) up to the play position.
// A renderer asked first for position `from` (from the clock's origin) with
// a warm-up from absolute frame `warmUpFrom` starts a lane that processes no
// later than that frame, on the same source instants as from the loop's
// start, and any other lane at `from`.
class InsertAlignedRenderer {
public:
    using AdmissionStep = std::function<void()>;

    // Throws what opening a source file throws.
    InsertAlignedRenderer(InsertRenderLane& lane, const PostInsertsPlayerAuditionInput& input,
                          const InsertComparisonClock& clock, std::int64_t from = 0,
                          std::optional<std::int64_t> warmUpFrom = std::nullopt);

    // `count` (1...512) frames at `position` (from the clock's origin) into
    // `destination` (one pointer per channel). Throws the lane's, the
    // reader's and the admission step's errors, CancellationError.
    void render(const std::vector<float*>& destination, std::int64_t position, std::int64_t count,
                const AdmissionStep& admission, std::stop_token stop = {});

    std::uint64_t lastParameterGeneration() const { return lastParameterGeneration_; }
    std::int64_t rendered() const { return rendered_; }
    std::int64_t history() const { return history_; }
    std::int64_t origin() const { return origin_; }

private:
    void takeLatency(double latency);

    InsertRenderLane& lane_;
    std::unique_ptr<InsertSourceReader> main_;
    std::unique_ptr<InsertSourceReader> extra_;
    std::int64_t origin_ = 0;
    std::optional<InsertSourceRange> loop_;
    std::int64_t history_ = 0;
    std::int64_t rendered_ = 0;
    InsertAlignmentBuffer buffer_;
    double latency_ = 0;
    std::int64_t integralLatency_ = 0;
    std::optional<InsertFractionalKernel> kernel_;
    std::uint64_t lastParameterGeneration_ = 0;
};

// Keeps one chain's ring filled ahead of the play position from a thread of
// its own: the wet lane and the bypass lane through aligned renderers, 512
// frames at a time, with the limiter's reduction and the parameter generation.
class InsertComparisonProducer {
public:
    // `tailSlots`: the active slots the lane runs, whose tail the delivery
    // keeps; the player plays it as the delivery does.
    InsertComparisonProducer(std::shared_ptr<InsertRenderLane> lane, std::shared_ptr<InsertRenderLane> bypassLane,
                             std::shared_ptr<InsertComparisonClock> clock, PostInsertsPlayerAuditionInput input,
                             std::vector<AudioEffectSlotConfig> tailSlots);
    ~InsertComparisonProducer();
    InsertComparisonProducer(const InsertComparisonProducer&) = delete;
    InsertComparisonProducer& operator=(const InsertComparisonProducer&) = delete;

    void start();
    // Before start(): for a chain prepared while another plays, begin near the
    // cursor found then, rendering `warmUp` frames before it that are not
    // played, so that the chain's memory holds what led there. From the
    // clock's origin otherwise.
    void startNearCursor(std::int64_t warmUp);
    // Makes a paused producer look at the clock again.
    void wake();
    // Returns once the render thread has ended; harmless twice.
    void stop();

    const std::shared_ptr<InsertComparisonBuffer>& buffer() const { return buffer_; }
    const std::shared_ptr<InsertRenderLane>& lane() const { return lane_; }
    const std::shared_ptr<InsertRenderLane>& bypassLane() const { return bypassLane_; }
    const std::shared_ptr<InsertComparisonClock>& clock() const { return clock_; }
    const std::vector<AudioEffectSlotConfig>& tailSlots() const { return tailSlots_; }
    // Why the producer stopped, when it failed.
    std::optional<std::string> error() const;
    // Marks the buffer failed with this account, from the owner's side.
    void fail(std::string message);

private:
    void runRenderLoop(std::stop_token stop);
    void writeBlock(std::int64_t position, const std::vector<std::vector<float>>& wet,
                    const std::vector<std::vector<float>>& dry, float reduction, std::uint64_t generation);

    std::shared_ptr<InsertRenderLane> lane_;
    std::shared_ptr<InsertRenderLane> bypassLane_;
    std::shared_ptr<InsertComparisonBuffer> buffer_;
    std::shared_ptr<InsertComparisonClock> clock_;
    PostInsertsPlayerAuditionInput input_;
    std::vector<AudioEffectSlotConfig> tailSlots_;
    std::optional<std::int64_t> warmUp_;
    std::jthread thread_;
    std::mutex wakeMutex_;
    std::condition_variable_any woken_;
    bool wakePending_ = false;
    mutable std::mutex errorMutex_;
    std::optional<std::string> error_;
};

}  // namespace tarvello
