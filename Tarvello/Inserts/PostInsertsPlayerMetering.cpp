/*
 * Carries peak, RMS, clip and gain-reduction readings between threads through atomics, then turns
 * them into decibel values that fall smoothly over time. A publisher writes the value cells first
 * and raises a counter last; the reader swaps the counters to zero first and then collects the
 * cells. The ballistics take each snapshot with the elapsed time. A reset raises a generation
 * number, and the ballistics start again from the floor when they see it change.
 */
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tarvello {

namespace {

std::uint32_t meterBits(float value) { return std::bit_cast<std::uint32_t>(value); }
float meterFloat(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Compares bit patterns as integers, which is valid for non-negative floats: 0.5 is 0x3F000000 and
// 1.0 is 0x3F800000. A failed exchange reloads `stored`, so the loop ends once the cell holds at
// least this value.
void raiseMeterCell(std::atomic<std::uint32_t>& cell, float value) {
    const auto bits = meterBits(value);
    auto stored = cell.load(std::memory_order_relaxed);
    while (stored < bits && !cell.compare_exchange_weak(stored, bits)) {
    }
}

struct MeterSide {
    float peak = 0;
    double energy = 0;
};

// Returns the largest magnitude and the sum of squares. The sum runs in float and is repeated in
// double only if it overflows: a sample of 1e20 squares to 1e40, beyond float but not double.
MeterSide measureMeterSide(const float* samples, std::int64_t frames) {
    float peak = 0;
    float energy = 0;
    for (std::int64_t i = 0; i < frames; ++i) {
        const float magnitude = std::fabs(samples[i]);
        // NaN samples leave the peak alone, as a max-magnitude scan does.
        if (magnitude > peak) peak = magnitude;
        energy += samples[i] * samples[i];
    }
    MeterSide side;
    // One NaN sample makes the whole sum NaN, so the block's energy counts as zero while its peak
    // still comes from the other samples.
    if (std::isnan(energy)) {
        side.energy = 0;
    } else if (std::isinf(energy)) {
        double wide = 0;
        for (std::int64_t i = 0; i < frames; ++i) wide += double(samples[i]) * double(samples[i]);
        side.energy = std::isfinite(wide) ? std::max(wide, 0.0) : 0.0;
    } else {
        side.energy = std::max(double(energy), 0.0);
    }
    side.peak = (std::isfinite(peak) && peak >= 0) ? peak : 0.0f;
    return side;
}

float meterRms(double energy, std::int64_t frames) {
    const auto rms = float(std::sqrt(energy / double(frames)));
    return std::isfinite(rms) ? rms : 0.0f;
}

}  // namespace

const PostInsertsPlayerMeterSnapshot& PostInsertsPlayerMeterSnapshot::silent() {
    static const PostInsertsPlayerMeterSnapshot value = [] {
        PostInsertsPlayerMeterSnapshot snapshot;
        snapshot.hasFrames = true;
        snapshot.hasReductions = true;
        return snapshot;
    }();
    return value;
}

void PostInsertsPlayerMetering::publish(const float* left, const float* right, std::int64_t frames,
                                        std::int64_t channels, const float* reduction) {
    if (frames < 1 || channels < 1 || !left) return;
    publishSides(left, right, frames, channels, 0.0f);
    if (reduction) publishReduction(*reduction);
    // Raised after the cells with release order, so a reader that acquires this count also sees
    // the values behind it.
    publishedFrames_.fetch_add(std::uint64_t(frames), std::memory_order_release);
}

void PostInsertsPlayerMetering::publish(std::span<const float* const> buffers, std::int64_t frames) {
    if (frames < 1 || buffers.empty() || !buffers[0]) return;
    float extra = 0;
    for (std::size_t b = 2; b < buffers.size(); ++b) {
        if (!buffers[b]) continue;
        const float peak = measureMeterSide(buffers[b], frames).peak;
        if (std::isfinite(peak)) extra = std::max(extra, peak);
    }
    // Without a right buffer, publishSides uses the left reading for both sides, though the
    // channel count still reports the number of buffers.
    const float* right = buffers.size() >= 2 && buffers[1] ? buffers[1] : nullptr;
    publishSides(buffers[0], right, frames, std::int64_t(buffers.size()), extra);
    publishedFrames_.fetch_add(std::uint64_t(frames), std::memory_order_release);
}

void PostInsertsPlayerMetering::publishSides(const float* left, const float* right, std::int64_t frames,
                                             std::int64_t channels, float extraPeak) {
    const auto l = measureMeterSide(left, frames);
    const auto r = right ? measureMeterSide(right, frames) : l;
    raiseMeterCell(peakL_, l.peak);
    raiseMeterCell(peakR_, r.peak);
    float all = std::max({l.peak, r.peak, extraPeak});
    if (!(all > 0)) all = 0;
    raiseMeterCell(peakAll_, all);
    // Keeps the newest block's peak apart from the accumulated one. If a reader empties the
    // accumulating cell before this block's counter goes up, the next snapshot would find zero
    // there; it takes the larger of the two and still gets the peak.
    latestPeakAll_ = meterBits(all);
    latestPeakL_ = meterBits(l.peak);
    latestPeakR_ = meterBits(r.peak);
    // Full scale latches the flag. Taking a snapshot does not clear it; reset does.
    if (l.peak >= 1.0f) clippedL = true;
    if (r.peak >= 1.0f) clippedR = true;
    rmsL_ = meterBits(meterRms(l.energy, frames));
    rmsR_ = meterBits(meterRms(r.energy, frames));
    channels_ = std::uint32_t(std::min<std::int64_t>(channels, std::numeric_limits<std::uint32_t>::max()));
}

void PostInsertsPlayerMetering::publishReduction(float db) {
    // NaN, infinite and negative reductions count as 0 dB, and 120 dB is stored as 96.
    const float value = (std::isfinite(db) && db > 0) ? std::min(db, 96.0f) : 0.0f;
    raiseMeterCell(reduction_, value);
    latestReduction_ = meterBits(value);
    publishedReductions_.fetch_add(1, std::memory_order_release);
}

// Meant for a single reader, since taking a snapshot empties the counters and the accumulated
// peaks. The counters go first, so a block published during the read raises them again and is
// reported next time.
PostInsertsPlayerMeterSnapshot PostInsertsPlayerMetering::takeSnapshot() {
    PostInsertsPlayerMeterSnapshot snapshot;
    const auto f = publishedFrames_.exchange(0, std::memory_order_acq_rel);
    const auto r = publishedReductions_.exchange(0, std::memory_order_acq_rel);
    // Without new frames the levels stay zero and hasFrames is false, which tells advance to keep
    // its last measured values instead of reading silence.
    if (f != 0) {
        snapshot.peakL = std::max(meterFloat(peakL_.exchange(0)), meterFloat(latestPeakL_.load()));
        snapshot.peakR = std::max(meterFloat(peakR_.exchange(0)), meterFloat(latestPeakR_.load()));
        snapshot.peakAll = std::max(meterFloat(peakAll_.exchange(0)), meterFloat(latestPeakAll_.load()));
        snapshot.rmsL = meterFloat(rmsL_.load());
        snapshot.rmsR = meterFloat(rmsR_.load());
    }
    if (r != 0) snapshot.reduction = std::max(meterFloat(reduction_.exchange(0)), meterFloat(latestReduction_.load()));
    snapshot.channels = int(channels_.load());
    snapshot.clippedL = clippedL.load();
    snapshot.clippedR = clippedR.load();
    snapshot.generation = generation_.load(std::memory_order_acquire);
    snapshot.hasFrames = f != 0;
    snapshot.hasReductions = r != 0;
    return snapshot;
}

void PostInsertsPlayerMetering::reset() {
    for (auto* cell : {&peakL_, &peakR_, &peakAll_, &rmsL_, &rmsR_, &latestPeakL_, &latestPeakR_, &latestPeakAll_,
                       &latestReduction_, &reduction_, &channels_})
        cell->store(0);
    publishedFrames_.store(0, std::memory_order_release);
    publishedReductions_.store(0, std::memory_order_release);
    clippedL = false;
    clippedR = false;
    generation_.fetch_add(1);
}

double PostInsertsPlayerMeterBallistics::decibels(double linear) {
    // The negated comparison also catches NaN. An input of 0.5 gives about -6 dB; 0.0001 would
    // give -80 and is held at -72.
    if (!(linear > 0) || !std::isfinite(linear)) return floorDB;
    return std::max(20 * std::log10(linear), floorDB);
}

void PostInsertsPlayerMeterBallistics::advance(const PostInsertsPlayerMeterSnapshot& snapshot, bool isPlaying,
                                               double elapsed) {
    // True on the first call and after a reset of the meters; nothing from the earlier signal may
    // keep falling on the display.
    if (!generation || *generation != snapshot.generation) {
        leftPeakDB = rightPeakDB = leftRMSDB = rightRMSDB = leftHoldDB = rightHoldDB = floorDB;
        measuredLeftRMSDB = measuredRightRMSDB = measuredLeftPeakDB = measuredRightPeakDB = floorDB;
        gainReductionDB = measuredGRDB = 0;
        channelCount = 0;
        leftHoldRemaining = rightHoldRemaining = 0;
        generation = snapshot.generation;
    }
    // While stopped, silence replaces the levels so that the bars fall, but the clip flags still
    // come from the real snapshot and the channel count keeps its last value.
    const auto& reading = isPlaying ? snapshot : PostInsertsPlayerMeterSnapshot::silent();
    if (isPlaying) channelCount = snapshot.channels;
    leftClipped = snapshot.clippedL;
    rightClipped = snapshot.clippedR;
    // During playback without a new block the measured values stand, so bars don't sink merely
    // because the reader polls faster than blocks arrive.
    const bool measured = !isPlaying || snapshot.hasFrames;
    if (measured) {
        measuredLeftPeakDB = decibels(reading.peakL);
        measuredRightPeakDB = decibels(reading.peakR);
        measuredLeftRMSDB = decibels(reading.rmsL);
        measuredRightRMSDB = decibels(reading.rmsR);
    }
    const double dt = std::isfinite(elapsed) && elapsed >= 0 ? elapsed : 0;
    // A bar at -6 dB with a measured -30 dB drops to -7.8 dB after 0.1 s; a measured -3 dB is
    // shown at once.
    leftPeakDB = std::max(leftPeakDB - 18 * dt, measuredLeftPeakDB);
    rightPeakDB = std::max(rightPeakDB - 18 * dt, measuredRightPeakDB);
    leftRMSDB = std::max(leftRMSDB - 18 * dt, measuredLeftRMSDB);
    rightRMSDB = std::max(rightRMSDB - 18 * dt, measuredRightRMSDB);
    if (!isPlaying || snapshot.hasReductions)
        measuredGRDB = std::isfinite(reading.reduction) && reading.reduction >= 0 ? reading.reduction : 0;
    gainReductionDB = std::max(gainReductionDB - 10 * dt, measuredGRDB);
    // A peak at or above the marker moves it, but only a fresh measurement restarts the 0.8 s
    // timer; a value merely carried over lets it run down.
    const auto hold = [&](double peak, double& marker, double& timer) {
        if (marker <= peak) {
            marker = peak;
            timer = measured ? 0.8 : std::max(timer - dt, 0.0);
        } else {
            const double left = std::max(timer - dt, 0.0);
            // Uses the timer before it is updated, so only the time beyond the hold counts: with
            // 0.02 s left and a step of 0.05 s, the marker falls 24 * 0.03 = 0.72 dB.
            marker = std::max(marker - 24 * std::max(dt - timer, 0.0), peak);
            timer = left;
        }
    };
    hold(measuredLeftPeakDB, leftHoldDB, leftHoldRemaining);
    hold(measuredRightPeakDB, rightHoldDB, rightHoldRemaining);
}

}  // namespace tarvello
