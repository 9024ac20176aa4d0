/*
 * Renders a chain and its bypass ahead of the play cursor and puts both, lined up in time, into a
 * ring buffer. A render thread asks two aligned renderers for the same position, queues the
 * blocks, and writes them to the ring once they fall within the clock's lead. Where the clock
 * follows the tail, it renders further ahead to learn where the sound ends, and fades the queued
 * blocks before they are written. The warm-up has to be set before the thread starts, and stopping
 * joins the thread. A failure is kept as a message under a mutex and flagged on the buffer.
 */
#include "Tarvello/Inserts/InsertComparisonProducer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <numeric>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsTailRule.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello {

namespace {

// Render frames between origins from which a rate-converting lane reads the
// same source instants: a whole number of source frames apart. None where a
// rate is not a whole number.
std::optional<std::int64_t> sameInstantStep(double sourceRate, double renderRate) {
    // At equal rates every render frame falls on a source frame, even if the rate is not a whole
    // number.
    if (sourceRate == renderRate) return 1;
    if (!(sourceRate >= 1 && renderRate >= 1) || sourceRate != std::floor(sourceRate) ||
        renderRate != std::floor(renderRate) || renderRate > 1e9)
        return std::nullopt;
    const auto source = std::int64_t(sourceRate);
    const auto render = std::int64_t(renderRate);
    // From 44100 to 48000 the divisor is 300, so the step is 160 render frames, which span exactly
    // 147 source frames.
    return render / std::gcd(source, render);
}

}  // namespace

InsertAlignedRenderer::InsertAlignedRenderer(InsertRenderLane& lane, const PostInsertsPlayerAuditionInput& input,
                                             const InsertComparisonClock& clock, std::int64_t from,
                                             std::optional<std::int64_t> warmUpFrom)
    : lane_(lane), buffer_(lane.channels()) {
    main_ = std::make_unique<InsertSourceReader>(input.mainURL);
    if (input.dryURL) extra_ = std::make_unique<InsertSourceReader>(*input.dryURL);
    const std::int64_t base = clock.loop ? clock.loop->lower : 0;
    // A lane that processes starts at the loop's start so that its memory builds up from there.
    // With a loop from 1000 and a clock origin of 5000, history_ is 4000, and position 0 is the
    // lane's frame 4000 before latency.
    origin_ = lane.processes() ? base : clock.origin;
    loop_ = clock.loop;
    history_ = std::max<std::int64_t>(0, clock.origin - origin_);
    from = std::max<std::int64_t>(0, from);
    if (!lane.processes()) {
        // Such a lane needs no run-up. The negative history_ maps position `from` to its frame 0.
        origin_ = clock.origin + from;
        history_ = -from;
    } else if (const auto step = sameInstantStep(lane.sourceRate(), lane.renderRate());
               warmUpFrom && step && clock.origin >= base) {
        // Unwrapped: the reader wraps a position past the loop as the clock does.
        const auto start = std::min(*warmUpFrom, clock.origin + from);
        // Moves the origin forward by whole steps only, never past the warm-up's start. With base
        // 0, step 160 and start 100100 it becomes 100000; with the clock's origin at 96000,
        // history_ is then -4000. A start less than one step in keeps the base.
        if (start - base >= *step) {
            origin_ = base + (start - base) / *step * *step;
            history_ = clock.origin - origin_;
        }
    }
    const double latency = lane.reportedLatency.load();
    latency_ = latency;
    const auto [whole, fraction] = splitLatency(latency);
    integralLatency_ = whole;
    if (fraction != 0) kernel_.emplace(fraction);
}

void InsertAlignedRenderer::takeLatency(double latency) {
    const auto [whole, fraction] = splitLatency(latency);
    // The kernel carries the fraction alone, so a whole-frame latency runs without one.
    integralLatency_ = whole;
    kernel_.reset();
    if (fraction != 0) kernel_.emplace(fraction);
    latency_ = latency;
}

void InsertAlignedRenderer::render(const std::vector<float*>& destination, std::int64_t position, std::int64_t count,
                                   const AdmissionStep& admission, std::stop_token stop) {
    if (count < 1 || count > InsertRenderLane::maxFrames) throw AudioExportError::cannotCreateReader();
    // Read once per call: a latency that changes while the lane renders below is taken up by the
    // next call.
    const double latency = lane_.reportedLatency.load();
    if (latency != latency_) {
        takeLatency(latency);
        // Uses the new kernel, so takeLatency has to come first.
        const std::int64_t h = kernel_ ? InsertFractionalKernel::half : 0;
        const auto g = std::max<std::int64_t>(0, position + history_ + integralLatency_ - h);
        // The new latency may need frames the lane has already passed. With 1536 rendered and the
        // window now beginning at 1124, the lane goes back by 412 and counts on from 1124. If the
        // window begins later, the loop below renders the gap.
        if (g < rendered_) {
            lane_.rewind(g - rendered_);
            rendered_ = g;
        }
        // The lane's next block begins at rendered_, and the buffer has to continue from the same
        // frame.
        buffer_.reset(rendered_);
    }
    // Turns the play position into an index in the lane's output. The kernel reads h frames on
    // both sides, so the window is wider by that much, but never begins before frame 0.
    const auto start = position + history_ + integralLatency_;
    const std::int64_t h = kernel_ ? InsertFractionalKernel::half : 0;
    const auto from = std::max<std::int64_t>(0, start - h);
    std::vector<const float*> block(lane_.channels());
    while (rendered_ < start + count + h) {
        throwIfCancelled(stop);
        if (admission) admission();
        const auto& out = lane_.render(main_.get(), extra_.get(), InsertRenderLane::maxFrames, origin_, loop_);
        // Blocks that end before the window are rendered only for the lane's memory. With `from`
        // at 1000, the block 0 to 511 is dropped and 512 to 1023 is kept.
        if (rendered_ + InsertRenderLane::maxFrames > from) {
            for (std::uint32_t c = 0; c < lane_.channels(); ++c) block[c] = out[c].data();
            // A window moved past what was held starts the buffer afresh.
            if (buffer_.upper() != rendered_) buffer_.reset(rendered_);
            buffer_.append(block, InsertRenderLane::maxFrames, rendered_, lane_.renderedParameterGeneration);
        } else {
            buffer_.reset(rendered_ + InsertRenderLane::maxFrames);
        }
        rendered_ += InsertRenderLane::maxFrames;
    }
    lastParameterGeneration_ = buffer_.read(destination, start, count, kernel_ ? &*kernel_ : nullptr);
}

// buffer_ reads the channel count from the member lane_, as the parameter has been moved from by
// then; this relies on lane_ being declared first.
InsertComparisonProducer::InsertComparisonProducer(std::shared_ptr<InsertRenderLane> lane,
                                                   std::shared_ptr<InsertRenderLane> bypassLane,
                                                   std::shared_ptr<InsertComparisonClock> clock,
                                                   PostInsertsPlayerAuditionInput input,
                                                   std::vector<AudioEffectSlotConfig> tailSlots)
    : lane_(std::move(lane)),
      bypassLane_(std::move(bypassLane)),
      buffer_(std::make_shared<InsertComparisonBuffer>(lane_->channels())),
      clock_(std::move(clock)),
      input_(std::move(input)),
      tailSlots_(std::move(tailSlots)) {}

// The thread has to end here: the mutexes and the condition variable are declared after thread_,
// so they would be destroyed before its own destructor joins.
InsertComparisonProducer::~InsertComparisonProducer() { stop(); }

void InsertComparisonProducer::start() {
    // A second call does nothing while the thread is held. After stop() the buffer stays
    // cancelled, so a new thread would leave its loop before writing.
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { runRenderLoop(stop); });
}

void InsertComparisonProducer::startNearCursor(std::int64_t warmUp) {
    // Ignored once the thread exists, because the thread reads warmUp_ without a lock.
    if (!thread_.joinable()) warmUp_ = std::max<std::int64_t>(0, warmUp);
}

void InsertComparisonProducer::wake() {
    {
        std::lock_guard lock(wakeMutex_);
        // The flag outlives the notification, so a wake() that comes just before the producer
        // waits is not lost.
        wakePending_ = true;
    }
    woken_.notify_all();
}

void InsertComparisonProducer::stop() {
    // Set even if no thread was started, and before the join, so that the render loop sees it at
    // its next turn.
    buffer_->cancelled.store(true);
    if (thread_.joinable()) {
        thread_.request_stop();
        woken_.notify_all();
        thread_.join();
    }
}

void InsertComparisonProducer::fail(std::string message) {
    {
        std::lock_guard lock(errorMutex_);
        error_ = std::move(message);
    }
    // Set after the message, so that whoever sees the flag finds the reason in error().
    buffer_->failed.store(true);
}

std::optional<std::string> InsertComparisonProducer::error() const {
    std::lock_guard lock(errorMutex_);
    return error_;
}

void InsertComparisonProducer::writeBlock(std::int64_t position, const std::vector<std::vector<float>>& wet,
                                          const std::vector<std::vector<float>>& dry, float reduction,
                                          std::uint64_t generation) {
    auto& buffer = *buffer_;
    for (std::uint32_t c = 0; c < buffer.channels; ++c)
        for (std::int64_t i = 0; i < insertBlockFrames; ++i) {
            const float w = wet[c][std::size_t(i)];
            const float d = dry[c][std::size_t(i)];
            // Throws before `end` moves, so a block with a NaN or an infinity is never announced
            // as written.
            if (!std::isfinite(w) || !std::isfinite(d)) throw InsertsHostError::invalidSamples("Inserts");
            // Channels lie one after another, each a ring of its own: frame insertRingFrames + 3
            // falls in slot 3 of its channel.
            const auto k = std::size_t(c) * insertRingFrames + std::size_t((position + i) % insertRingFrames);
            buffer.wet[k] = w;
            buffer.dry[k] = d;
        }
    for (std::int64_t i = 0; i < insertBlockFrames; ++i)
        buffer.reduction[std::size_t((position + i) % insertRingFrames)] = reduction;
    buffer.generations[std::size_t((position / insertBlockFrames) % insertRingBlocks)].store(generation);
    // The first block written fixes `begin`, which is not 0 for a chain started near the cursor.
    if (buffer.end.load() == 0) buffer.begin.store(position);
    // Moved last, when the block's samples, reduction and generation are in place.
    buffer.end.store(position + insertBlockFrames);
}

namespace {

// A block rendered ahead of the cursor while the tail is followed.
struct AheadBlock {
    std::vector<std::vector<float>> wet, dry;
    float reduction = 0;
    std::uint64_t generation = 0;
    bool early = false;  // rendered before the ring had room for it
};

// The gains of the tail's decision on a block that begins at tail frame `at`.
void applyTailGains(AheadBlock& block, const InsertsTailDecision& tail, std::int64_t at) {
    // A negative `at` means that the block begins before the tail: at -100, frames 0 to 99 stay as
    // they are and frame 100 gets gain(0). The dry signal is not faded.
    for (auto& channel : block.wet)
        for (std::int64_t i = std::max<std::int64_t>(0, -at); i < std::int64_t(channel.size()); ++i)
            channel[std::size_t(i)] *= tail.gain(at + i);
}

std::int64_t framesAtRate(std::int64_t frames, double from, double to) {
    // 4800 frames at 48000 become 4410 at 44100.
    return from == to ? frames : std::int64_t(std::llround(double(frames) * to / from));
}

}  // namespace

void InsertComparisonProducer::runRenderLoop(std::stop_token stop) {
    try {
        auto& clock = *clock_;
        // Blocks behind the cursor are rendered, not written: from the
        // clock's origin a chain prepared late would render all that played
        // before it while the cursor runs on.
        std::int64_t from = 0;
        std::optional<std::int64_t> warmUpFrom;
        if (warmUp_) {
            const auto cursor = clock.cursor.load();
            // Rounded down to a whole block, as the ring's generation slots need. With 512-frame
            // blocks, a cursor at 10000 and a warm-up of 3000, 7000 becomes 6656.
            from = std::max<std::int64_t>(0, cursor - *warmUp_) / insertBlockFrames * insertBlockFrames;
            // May lie before the clock's origin: a cursor at 1000 and a warm-up of 3000 give
            // origin - 2000, although `from` stays 0.
            warmUpFrom = clock.origin + std::min(from, cursor - *warmUp_);
        }
        InsertAlignedRenderer wetRenderer(*lane_, input_, clock, from, warmUpFrom);
        InsertAlignedRenderer dryRenderer(*bypassLane_, input_, clock, from, warmUpFrom);
        const auto channels = lane_->channels();
        const auto admission = [&] { clock.preparationBudget->waitForAdmission(clock, buffer_.get(), stop); };
        // Past the programme the tail plays on as long as the delivery keeps
        // it. Whether it has ended is known five quiet seconds after its last
        // louder window: the tail is rendered that far ahead of the cursor
        // (faster than it plays), so that the end is known before the cursor
        // gets there; the clock waits at the last louder frame known until
        // then. Blocks rendered early carry the chain's parameters of when
        // they were rendered.
        // The tail ends where the delivery's does: by the tail's owner, which
        // knows the chain's own level (measured as the chain was prepared)
        // and a tail decided before on this programme.
        const std::int64_t tailStart = clock.sourceFrames - clock.origin;
        const bool followsTail = clock.followsTail;
        const double chainRate = lane_->sourceRate();
        const std::string tailChain = insertsTailOwner::chainKey(tailSlots_, channels, chainRate);
        std::optional<InsertsTailDecision> tail;
        // Kept to tell later whether a parameter has changed since the thread began.
        const std::uint64_t generationAtStart = lane_->parameterGeneration.load();
        if (followsTail) {
            // Until a tail block has been examined, the sound is known to last only to the
            // programme's end.
            buffer_->soundsUntil.store(tailStart);
            buffer_->tailSettled.store(false);
        }

        const std::int64_t aheadLimit = insertsTail::frames(insertsTail::quietSeconds + 2 * insertsTail::fadeSeconds,
                                                            clock.sampleRate);
        // The tail's first window is rendered before the cursor gets there, so
        // that its first frames are known to ring by then.
        const std::int64_t tailLookahead =
            insertsTail::frames(insertsTail::windowSeconds, clock.sampleRate) + 2 * insertBlockFrames;
        std::deque<AheadBlock> ahead;
        std::int64_t renderedTo = from;
        // Renders one block of both lanes at renderedTo and queues it. The caller decides when it
        // reaches the ring, so a fade found later can still be applied to it.
        const auto renderNext = [&](bool early) {
            AheadBlock block{std::vector<std::vector<float>>(channels, std::vector<float>(insertBlockFrames)),
                             std::vector<std::vector<float>>(channels, std::vector<float>(insertBlockFrames)), 0, 0,
                             early};
            std::vector<float*> wetPointers, dryPointers;
            for (std::uint32_t c = 0; c < channels; ++c) {
                wetPointers.push_back(block.wet[c].data());
                dryPointers.push_back(block.dry[c].data());
            }
            wetRenderer.render(wetPointers, renderedTo, insertBlockFrames, admission, stop);
            dryRenderer.render(dryPointers, renderedTo, insertBlockFrames, admission, stop);
            if (const auto& meter = lane_->laneMeter()) block.reduction = meter->takeSnapshot().reduction;
            block.generation = wetRenderer.lastParameterGeneration();
            ahead.push_back(std::move(block));
            const std::int64_t at = renderedTo - tailStart;
            // True from the first block that touches the tail: with tailStart at 1000, the block
            // at 512 has `at` -488 and holds 24 tail frames.
            if (followsTail && at + insertBlockFrames > 0) {
                if (!tail) {
                    const auto heard = lane_->heardProgramme();
                    const auto before = heard ? insertsTailOwner::decided(tailChain, heard->digest, heard->frames)
                                              : std::nullopt;
                    if (before)
                        tail.emplace(lane_->renderRate(),
                                     InsertsTailEnd{framesAtRate(before->frames, chainRate, lane_->renderRate()),
                                                    before->faded});
                    else
                        // Without the chain's level: what rings above -90 dBFS.
                        tail.emplace(channels, lane_->renderRate(),
                                     insertsTailOwner::knownFloorLevel(tailChain).value_or(0.0f));
                }
                if (tail->decided()) {
                    applyTailGains(ahead.back(), *tail, at);
                } else {
                    std::vector<const float*> wet;
                    for (const auto& channel : ahead.back().wet) wet.push_back(channel.data());
                    tail->take(wet, at, insertBlockFrames);
                    if (tail->decided()) {
                        // The tail frame of the oldest queued block: with three 512-frame blocks
                        // and `at` 1048 it is 24. The whole queue gets its gains now, as none of
                        // it has been written; blocks already taken out keep theirs.
                        std::int64_t heldAt = at - std::int64_t(ahead.size() - 1) * insertBlockFrames;
                        for (auto& held : ahead) {
                            applyTailGains(held, *tail, heldAt);
                            heldAt += insertBlockFrames;
                        }
                        // Heard from its start, with the chain as it was: the
                        // delivery of this programme ends where this did.
                        const auto heard = lane_->heardProgramme();
                        // A parameter changed since the start would give an end that does not
                        // belong to tailChain alone, so it is not recorded. The frames go back to
                        // the chain's rate, in which decisions are looked up.
                        if (heard && tail->enteredAtStart() && lane_->parameterGeneration.load() == generationAtStart)
                            insertsTailOwner::record(tailChain, heard->digest, heard->frames,
                                                     {framesAtRate(tail->end().frames, lane_->renderRate(), chainRate),
                                                      tail->end().faded});
                    }
                }
                // Published after each tail block, decided or not, so that the known end grows as
                // rendering goes on. The settled flag comes after the end it refers to.
                buffer_->followedTail.store(tail->end().frames);
                buffer_->soundsUntil.store(tailStart + tail->end().frames);
                buffer_->tailSettled.store(tail->decided());
            }
            renderedTo += insertBlockFrames;
        };
        // At the top of each turn, renderedTo is `position` plus the queued blocks.
        std::int64_t position = from;
        while (!stop.stop_requested() && !clock.cancelled.load() && !buffer_->cancelled.load()) {
            const auto c = clock.cursor.load();
            const auto lead = clock.lead.load();
            const bool tailEnded = tail && tail->decided() && position >= tailStart + tail->end().frames;
            if (position < c + lead && !tailEnded) {
                if (ahead.empty()) renderNext(false);
                AheadBlock block = std::move(ahead.front());
                ahead.pop_front();
                // A block rendered early is stamped with the generation current as it is written,
                // not the one it was rendered with.
                const std::uint64_t generation = block.early ? lane_->parameterGeneration.load() : block.generation;
                // Blocks wholly behind the cursor are dropped. With `from` at 6656 and the cursor
                // at 10000, the first one written is at 9728.
                if (position + insertBlockFrames > c) writeBlock(position, block.wet, block.dry, block.reduction, generation);
                position += insertBlockFrames;
                if (position % insertRingFrames == 0) std::this_thread::yield();
            } else if (followsTail && !(tail && tail->decided()) && renderedTo + tailLookahead >= tailStart &&
                       renderedTo - position < aheadLimit) {
                // Comes after the ring's needs and renders one block per turn, so that the cursor
                // is looked at again in between.
                renderNext(true);
            } else if (clock.playing.load()) {
                // Nothing signals the cursor's advance, so it is polled while playing.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } else {
                std::unique_lock lock(wakeMutex_);
                // Bounded, so that a missed wake-up costs a moment and not the chain.
                woken_.wait_for(lock, stop, std::chrono::milliseconds(50), [&] { return wakePending_; });
                wakePending_ = false;
            }
        }
    } catch (const CancellationError&) {
    } catch (const std::exception& e) {
        {
            // An exception leaving the thread's function would end the program, so it is kept here
            // as text. A cancellation ends the thread without marking a failure.
            std::lock_guard lock(errorMutex_);
            error_ = e.what();
        }
        buffer_->failed.store(true);
    }
}

}  // namespace tarvello
