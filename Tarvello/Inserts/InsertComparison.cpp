/*
 * Plays up to three rendered versions of the same audio from rings and crossfades between them
 * while the device keeps asking for frames. Producers move a ring's end forward, render() mixes at
 * the clock's cursor and then moves the cursor, and the distance between the two is the lead a
 * producer still has. Installing a buffer also publishes it to the preparation budget, which holds
 * background rendering back while a published ring runs short. Positions, flags and slots are
 * shared through atomics; the weights, gains and fades belong to the render thread.
 */
#include "Tarvello/Inserts/InsertComparison.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"

namespace tarvello {

namespace {

// The ring length is a power of two, so masking equals the remainder: frame 8200 lands at index 8.
constexpr std::int64_t comparisonRingMask = insertRingFrames - 1;

}  // namespace

InsertComparisonBuffer::InsertComparisonBuffer(std::uint32_t channelCount)
    : channels(channelCount),
      wet(std::size_t(channelCount) * insertRingFrames, 0.0f),
      dry(std::size_t(channelCount) * insertRingFrames, 0.0f),
      reduction(insertRingFrames, 0.0f) {}

// With an end of 10000 the ring has overwritten everything before 1808. A later begin moves the
// start up further, since nothing was written before it.
std::int64_t InsertComparisonBuffer::windowStart(std::int64_t last) const {
    return std::max({std::int64_t(0), begin.load(std::memory_order_acquire), last - insertRingFrames});
}

void InsertComparisonBuffer::setRequiredGeneration(std::uint64_t generation) { requiredGeneration.store(generation); }

void InsertComparisonBuffer::restamp(std::uint64_t generation) {
    // The blocks are stamped before the requirement is raised; the other way round, a reader in
    // between would find them all too old.
    for (auto& word : generations) word.store(generation);
    requiredGeneration.store(generation);
}

bool InsertComparisonBuffer::holdsFrames(std::int64_t start, std::int64_t count) const {
    if (failed.load()) return false;
    const auto last = end.load(std::memory_order_acquire);
    return start >= windowStart(last) && last >= start + count;
}

bool InsertComparisonBuffer::hasFrames(std::int64_t start, std::int64_t count) const {
    if (statePending.load()) return false;
    const auto last = end.load(std::memory_order_acquire);
    if (failed.load()) return false;
    if (start < windowStart(last) || last < start + count) return false;
    const auto required = requiredGeneration.load(std::memory_order_acquire);
    // A requirement of 0 accepts any stamp, so the blocks need no look.
    if (required == 0) return true;
    // The range covers every block it touches: 600 frames from 1000 end at 1599 and need blocks 1,
    // 2 and 3. A count of at least 1 is assumed.
    for (std::int64_t b = start / insertBlockFrames; b <= (start + count - 1) / insertBlockFrames; ++b)
        if (generations[std::size_t(b % insertRingBlocks)].load(std::memory_order_acquire) < required) return false;
    // The producer may have overwritten the stretch while the words were read.
    const auto again = end.load(std::memory_order_acquire);
    if (failed.load()) return false;
    return start >= windowStart(again) && again >= start + count;
}

// An empty or reversed loop counts as no loop. followsTail reads the loop member, not the setting,
// so loop must stay declared before it in the class.
InsertComparisonClock::InsertComparisonClock(const Settings& settings)
    : preparationBudget(std::make_shared<InsertPreparationBudget>()),
      origin(settings.origin),
      loop(settings.loop && settings.loop->upper > settings.loop->lower ? settings.loop : std::nullopt),
      sourceFrames(settings.sourceFrames),
      readyFrames(std::clamp(settings.readyFrames, int(insertBlockFrames), insertMaxLead)),
      lead(std::clamp(settings.lead, 0, insertMaxLead)),
      endFrame(settings.endFrame),
      sampleRate(settings.sampleRate),
      followsTail(settings.followsTail && !loop) {}

std::int64_t InsertComparisonClock::currentFrame() const {
    const auto sum = origin + cursor.load(std::memory_order_acquire);
    if (!loop || sum < loop->upper) return sum;
    if (sum < loop->lower) return sum;
    // With origin 1000, a loop of 2000 to 3000 and the cursor at 2500, the sum 3500 lies 1500 past
    // the loop's start and wraps to 2500.
    return loop->lower + (sum - loop->lower) % (loop->upper - loop->lower);
}

void InsertPreparationBudget::publish(std::shared_ptr<InsertComparisonBuffer> buffer, int slot) {
    if (slot < 0 || slot > 2) return;
    std::lock_guard guard(lock_);
    // The flag lets this buffer's own producer through waitForAdmission from now on, so a playing
    // chain is never held up by its own shortage. It isn't cleared when the buffer leaves the
    // slot.
    if (buffer) buffer->admittedForPlayback.store(true);
    published_[std::size_t(slot)] = std::move(buffer);
}

InsertPreparationBudget::Shortage InsertPreparationBudget::worstShortage(const InsertComparisonClock& clock) {
    // With 512 ready frames and a lead of 1024 the threshold is 1024: 700 frames ahead is below
    // the threshold, 400 is below the device buffer. The minimum keeps the threshold from
    // exceeding the lead.
    const auto threshold = std::min<std::int64_t>(clock.readyFrames + insertBlockFrames, clock.lead.load());
    const auto cursor = clock.cursor.load(std::memory_order_acquire);
    auto worst = Shortage::none;
    std::lock_guard guard(lock_);
    for (const auto& buffer : published_) {
        if (!buffer || buffer->cancelled.load() || buffer->failed.load()) continue;
        const auto ahead = buffer->end.load(std::memory_order_acquire) - cursor;
        if (ahead < clock.readyFrames) return Shortage::belowDeviceBuffer;
        if (ahead < threshold) worst = Shortage::belowThreshold;
    }
    return worst;
}

void InsertPreparationBudget::waitForAdmission(const InsertComparisonClock& clock,
                                               const InsertComparisonBuffer* buffer, std::stop_token stop,
                                               std::optional<Deadline> deadline) {
    // With a device buffer of 512 frames the threshold is the lead the
    // producers fill to, so a playing chain runs short after every callback
    // until its producer's next turn: waiting until none is short would let a
    // busy machine's preparation in hardly ever.
    // A flag beside the time, not an optional: GCC 12 warns the optional's
    // time may be read uninitialised once the loop is inlined.
    bool shortSeen = false;
    Deadline shortSince{};
    for (;;) {
        // Cancellation is tested before every way of returning, so even an admitted buffer's
        // producer throws once it is cancelled.
        if (stop.stop_requested() || clock.cancelled.load() || (buffer && buffer->cancelled.load()))
            throw CancellationError();
        // These early returns let the caller render without counting as an admission.
        if (buffer && buffer->admittedForPlayback.load()) return;
        if (!clock.playing.load()) return;
        const auto now = std::chrono::steady_clock::now();
        if (deadline && now >= *deadline) return;
        if (const auto shortage = worstShortage(clock); shortage != Shortage::none) {
            if (shortage == Shortage::belowThreshold) {
                if (!shortSeen) {
                    shortSeen = true;
                    shortSince = now;
                }
                if (now - shortSince >= shortTurn) {
                    admissions.fetch_add(1);
                    return;
                }
            } else {
                // A shortage below the device buffer clears the timer, so once it eases the full 2
                // ms must pass again. While it lasts, only the deadline, a stopped clock,
                // admission or cancellation ends the wait.
                shortSeen = false;
            }
            deferrals.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // No yield here: beside busy processes a yield gives the processor
        // away for a whole time slice, before every block.
        admissions.fetch_add(1);
        return;
    }
}

InsertComparisonOutput::InsertComparisonOutput(std::shared_ptr<InsertComparisonClock> clock, int initialSlot,
                                               std::shared_ptr<PostInsertsPlayerMetering> metering)
    : requested(std::clamp(initialSlot, 0, 2)),
      audible(std::clamp(initialSlot, 0, 2)),
      clock_(std::move(clock)),
      metering_(std::move(metering)) {
    target_ = requested.load();
    weights_[std::size_t(target_)] = 1.0f;
    // At 48000 Hz the ramp is 240 frames and the step 1/240. At least one frame keeps the division
    // defined at very low rates.
    ramp_ = std::max(1, int(std::lround(clock_->sampleRate * 0.005)));
    step_ = 1.0f / float(ramp_);
}

InsertComparisonOutput::~InsertComparisonOutput() = default;

void InsertComparisonOutput::install(std::shared_ptr<InsertComparisonBuffer> buffer, int slot) {
    if (slot < 0 || slot > 2) return;
    // The slot holds a bare pointer for the callback, while held_ owns the buffer. The old one
    // stays in held_ during the wait below, because publishing has just dropped the budget's share
    // of it.
    slots_[std::size_t(slot)].store(buffer.get());
    clock_->preparationBudget->publish(buffer, slot);
    // A callback may still be reading the buffer it loaded before the store:
    // let the old one go only when that callback has finished.
    if (callbacks.load() != 0) {
        // A changed count shows that the callback running at the store has ended, even if another
        // has begun since; that one loads the new pointer.
        const auto seen = completedCallbacks_.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (callbacks.load() != 0 && completedCallbacks_.load() == seen &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    held_[std::size_t(slot)] = std::move(buffer);
}

// Unlike hasFrames, this ignores generations and pending state. A chain already being heard plays
// on with older parameters instead of dropping out while its producer catches up.
bool InsertComparisonOutput::slotReady(const InsertComparisonBuffer* buffer, std::int64_t cursor,
                                       std::int64_t frames) const {
    if (!buffer || buffer->failed.load()) return false;
    const auto last = buffer->end.load(std::memory_order_acquire);
    return cursor >= buffer->windowStart(last) && last >= cursor + frames;
}

int InsertComparisonOutput::render(std::uint32_t n, std::span<float* const> buffers) {
    // The guard balances this count on every return path. It raises the completed count before
    // lowering the running one, so install() sees the completion first.
    callbacks.fetch_add(1);
    struct Leave {
        InsertComparisonOutput& output;
        ~Leave() {
            output.completedCallbacks_.fetch_add(1);
            output.callbacks.fetch_sub(1);
        }
    } leave{*this};
    auto quantum = largestQuantum.load();
    // A failed exchange reloads quantum, so a larger value stored meanwhile ends the loop and
    // isn't lowered.
    while (quantum < n && !largestQuantum.compare_exchange_weak(quantum, n)) {
    }
    for (auto* buffer : buffers) {
        if (!buffer) return missingBufferStatus;
        // Silence goes in first, so the early returns below and the frames after a short last
        // stretch need no clearing.
        std::fill_n(buffer, n, 0.0f);
    }
    auto& clock = *clock_;
    if (!clock.playing.load()) {
        lastLeft_ = lastRight_ = 0;
        return 0;
    }
    const auto c = clock.cursor.load(std::memory_order_acquire);
    const std::array<InsertComparisonBuffer*, 3> slots{slots_[0].load(std::memory_order_acquire),
                                                        slots_[1].load(std::memory_order_acquire),
                                                        slots_[2].load(std::memory_order_acquire)};
    // The end: the clock's, or later where a chain's tail still rings. Where
    // a tail is still being followed past what is known of it, the clock waits
    // there.
    std::int64_t end = clock.endFrame.load() - clock.origin;
    bool settled = true;
    for (const auto* buffer : slots)
        if (buffer) {
            settled = settled && buffer->tailSettled.load();
            end = std::max(end, buffer->soundsUntil.load());
        }
    std::int64_t f = n;
    if (!clock.loop) {
        const auto left = end - c;
        // With 100 frames left of a 512-frame callback, 100 are mixed and the rest stays silent.
        f = std::min<std::int64_t>(n, left);
        if (left < 0 || f < 1) {
            // What follows is quieter than -90 dBFS: silence while the tail's end is not known.
            lastLeft_ = lastRight_ = 0;
            if (settled) clock.playing.store(false);
            return 0;
        }
    }
    const auto slotGain = [&](int i) { return slots[std::size_t(i)] ? slots[std::size_t(i)]->gain.load() : 1.0f; };
    const int mode = monitorMode.load();
    const bool bypass = bypassed.load();

    // The exchange takes a cold selection exactly once. It jumps straight to the slot's weights,
    // gains and monitoring, with no crossfade or slew from what played before.
    const int cold = coldSelection.exchange(-1);
    if (cold >= 0 && cold <= 2) {
        weights_ = {0, 0, 0};
        weights_[std::size_t(cold)] = 1.0f;
        target_ = cold;
        remaining_ = 0;
        bypassMix_ = bypass ? 1.0f : 0.0f;
        for (int i = 0; i < 3; ++i) gains_[std::size_t(i)] = slotGain(i);
        mid_ = mode == 3 ? 0.0f : 1.0f;
        side_ = (mode == 1 || mode == 2) ? 0.0f : 1.0f;
        audible.store(cold);
        transitioning.store(false);
    }

    const int r = requested.load();
    std::array<bool, 3> ready{};
    for (int i = 0; i < 3; ++i) ready[std::size_t(i)] = slotReady(slots[std::size_t(i)], c, f);

    const int wanted = (r == 0 || r == 1) ? r : 2;
    // Switching needs frames of the required generation, so the old slot plays on and the test
    // repeats at the next callback until they exist. A switch during a crossfade starts from the
    // weights reached so far.
    if (auto* buffer = slots[std::size_t(wanted)]; buffer && wanted != target_ && buffer->hasFrames(c, f)) {
        target_ = wanted;
        remaining_ = ramp_;
        transitioning.store(true);
        transitionNanoseconds.store(std::uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count()));
        firstTransitionFrame.store(c);
    }

    bool underrun = false;
    // Any slot with weight counts, so during a crossfade the chain fading out must be ready as
    // well.
    for (int i = 0; i < 3; ++i)
        if (weights_[std::size_t(i)] > 0 && !ready[std::size_t(i)]) underrun = true;
    if (underrun) {
        underflows.fetch_add(n);
        underflowRun.fetch_add(n);
        if (!concealing_) {
            concealing_ = true;
            dropouts.fetch_add(1);
            const int lead = clock.lead.load();
            // The lead grows once per dropout, not once per callback: with 512 ready frames it
            // goes from 1024 to 2048, 4096 and then the 7680 limit.
            clock.lead.store(std::min(insertMaxLead, std::max(lead + clock.readyFrames, 2 * lead)));
            const auto m = std::min<std::uint32_t>(std::uint32_t(ramp_), n);
            for (std::uint32_t j = 0; j < m; ++j) {
                // The last samples played fade to exactly 0, over 240 frames at 48000 Hz or the
                // whole callback if it is shorter, which avoids a click.
                const float fade = 1.0f - float(j + 1) / float(m);
                if (!buffers.empty()) buffers[0][j] = fade * lastLeft_;
                if (buffers.size() > 1) buffers[1][j] = fade * lastRight_;
            }
            lastLeft_ = lastRight_ = 0;
        }
        // The cursor hasn't moved, so the next callback tries the same frames again, and the first
        // one that succeeds fades in from silence.
        recovery_ = 0;
        return 0;
    }
    if (concealing_) {
        concealing_ = false;
        underflowRun.store(0);
    }
    const float bypassTarget = bypass ? 1.0f : 0.0f;
    const float midTarget = mode == 3 ? 0.0f : 1.0f;
    const float sideTarget = (mode == 1 || mode == 2) ? 0.0f : 1.0f;
    const std::array<float, 3> gainTargets{slotGain(0), slotGain(1), slotGain(2)};
    // Moves one step per frame and stops at the target without overshooting: at 48000 Hz a gain
    // change of 0.5 takes 120 frames.
    const auto slew = [this](float value, float target) {
        if (value < target) return std::min(value + step_, target);
        if (value > target) return std::max(value - step_, target);
        return value;
    };
    const bool stereo = buffers.size() >= 2;
    float peakReduction = 0;

    for (std::int64_t i = 0; i < f; ++i) {
        if (remaining_ > 0) {
            for (int s = 0; s < 3; ++s) {
                const float t = s == target_ ? 1.0f : 0.0f;
                // Dividing by the frames left gives a straight line from any starting weight. The
                // last step divides by 1 and so reaches the target.
                weights_[std::size_t(s)] += (t - weights_[std::size_t(s)]) / float(remaining_);
            }
            if (--remaining_ == 0) {
                audible.store(target_);
                transitioning.store(false);
                completedTransitionFrame.store(c + i);
            }
        }
        for (int s = 0; s < 3; ++s) gains_[std::size_t(s)] = slew(gains_[std::size_t(s)], gainTargets[std::size_t(s)]);
        bypassMix_ = slew(bypassMix_, bypassTarget);
        mid_ = slew(mid_, midTarget);
        side_ = slew(side_, sideTarget);

        // Rings are indexed by the cursor, counted from the clock's origin, not by the source
        // frame.
        const auto k = std::size_t((c + i) & comparisonRingMask);
        float reduction = 0;
        float left = 0;
        float right = 0;
        for (int s = 0; s < 3; ++s) {
            const auto* buffer = slots[std::size_t(s)];
            if (!buffer) continue;
            const float weight = weights_[std::size_t(s)];
            reduction += buffer->reduction[k] * weight;
            if (!ready[std::size_t(s)] || weight == 0) continue;
            const auto value = [&](std::uint32_t channel) {
                const auto index = std::size_t(channel) * insertRingFrames + k;
                // The loudness-match gain applies to the wet signal only; bypass fades to the dry
                // samples at their own level.
                return (1.0f - bypassMix_) * gains_[std::size_t(s)] * buffer->wet[index] +
                       bypassMix_ * buffer->dry[index];
            };
            left += weight * value(0);
            // A chain with one channel feeds both sides from it.
            if (stereo) right += weight * value(buffer->channels > 1 ? 1 : 0);
        }
        peakReduction = std::max(peakReduction, reduction);
        if (!stereo) right = left;
        // The monitoring matrix, a = mid (L + R) / 2 and b = side (L - R) / 2
        // with a + b on the left and a - b on the right, as each side's share
        // of each channel: plain monitoring then hands on the chain's samples
        // as they are, as the delivery holds them, where the sum and the
        // difference would round them.
        const float same = (mid_ + side_) * 0.5f;
        const float other = (mid_ - side_) * 0.5f;
        float outLeft = stereo ? same * left + other * right : left;
        float outRight = other * left + same * right;
        if (recovery_ < 1.0f) {
            recovery_ = std::min(recovery_ + step_, 1.0f);
            outLeft *= recovery_;
            outRight *= recovery_;
        }
        if (!buffers.empty()) buffers[0][i] = outLeft;
        if (stereo) buffers[1][i] = outRight;
        // Kept after monitoring and recovery, so a later fade-out starts from the level that was
        // really heard.
        lastLeft_ = outLeft;
        lastRight_ = outRight;
    }
    if (metering_) metering_->publishReduction(peakReduction);
    // The cursor moves only after the mix is done, and by the frames mixed, not by the size of the
    // callback.
    clock.cursor.store(c + f);
    // An unsettled tail keeps the clock playing at the end, so that a later soundsUntil can still
    // extend it.
    if (!clock.loop && settled && c + f >= end) clock.playing.store(false);
    return 0;
}

}  // namespace tarvello
