/*
 * Runs a look-ahead true-peak limiter as an in-place node on one buffer per channel. Each block is
 * interleaved into storage sized at construction, limited there and copied back, and the block's
 * gain reduction goes to the metering object if there is one. The vector-based entry point only
 * gathers pointers and hands them to the same render path. Arguments are checked in the factory,
 * not in the constructor.
 */
#include "Tarvello/Inserts/PostInsertsPlayerLimiter.h"

#include <cmath>

#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "VadeziMixer/Engine/TruePeakLimiter.h"

namespace tarvello {

std::shared_ptr<PostInsertsPlayerLimiterUnit> PostInsertsPlayerLimiterUnit::make(
    double sampleRate, int channels, double ceilingDBTP, float trimLinear,
    std::shared_ptr<PostInsertsPlayerMetering> metering, int capacity) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || channels < 1 || channels > 256 ||
        !std::isfinite(ceilingDBTP) || !std::isfinite(trimLinear) || trimLinear < 0 || capacity < 1)
        throw AudioExportError::noAudioTrack();
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<PostInsertsPlayerLimiterUnit>(
        new PostInsertsPlayerLimiterUnit(sampleRate, channels, ceilingDBTP, trimLinear, std::move(metering), capacity));
}

PostInsertsPlayerLimiterUnit::PostInsertsPlayerLimiterUnit(double sampleRate, int channels, double ceilingDBTP,
                                                           float trimLinear,
                                                           std::shared_ptr<PostInsertsPlayerMetering> metering,
                                                           int capacity)
    : sampleRate_(sampleRate),
      channels_(channels),
      capacity_(capacity),
      limiter_(std::make_unique<TruePeakLimiter>(sampleRate, channels, ceilingDBTP, 1.5, 120, channels)),
      interleaved_(std::size_t(capacity) * std::size_t(channels), 0.0f),
      pointers_(std::size_t(channels)),
      metering_(std::move(metering)) {
    limiter_->outputTrimLinear = trimLinear;
    limiter_->prepareCapacity(capacity);
}

PostInsertsPlayerLimiterUnit::~PostInsertsPlayerLimiterUnit() = default;

int PostInsertsPlayerLimiterUnit::latencyFramesFor(double sampleRate) {
    // At 44100 Hz, 66.15 truncates to 66 frames; at 4000 Hz the product is 6, so the minimum of 8
    // applies.
    return std::max(8, int(std::trunc(sampleRate * 0.0015)));
}

int PostInsertsPlayerLimiterUnit::latencyFrames() const { return limiter_->latencyFrames(); }

double PostInsertsPlayerLimiterUnit::latencySeconds() const { return double(latencyFrames()) / sampleRate_; }

// The capacity check comes first because interleaved_ holds only capacity_ frames. A null buffer
// is found while interleaving, before any output is written, so every error status leaves the
// caller's samples as they were.
int PostInsertsPlayerLimiterUnit::render(std::span<float* const> buffers, int frames) {
    if (frames > capacity_) return tooManyFramesStatus;
    if (int(buffers.size()) != channels_) return formatNotSupportedStatus;
    if (frames < 1) return 0;
    for (int c = 0; c < channels_; ++c) {
        const float* in = buffers[std::size_t(c)];
        if (!in) return noConnectionStatus;
        for (int f = 0; f < frames; ++f) {
            const float x = in[f];
            // NaN and infinity enter the limiter as silence. With two channels, frame 3 of channel
            // 1 lands at index 7.
            interleaved_[std::size_t(f) * std::size_t(channels_) + std::size_t(c)] = std::isfinite(x) ? x : 0.0f;
        }
    }
    if (!limiter_->processPrepared(interleaved_.data(), frames)) return tooManyFramesStatus;
    if (metering_) metering_->publishReduction(float(limiter_->lastBlockGainReductionDB()));
    for (int c = 0; c < channels_; ++c) {
        float* out = buffers[std::size_t(c)];
        for (int f = 0; f < frames; ++f)
            out[f] = interleaved_[std::size_t(f) * std::size_t(channels_) + std::size_t(c)];
    }
    return 0;
}

void PostInsertsPlayerLimiterUnit::process(std::vector<std::vector<float>>& channels, std::uint32_t frames) {
    // A missing channel becomes a null pointer, which render answers with noConnectionStatus;
    // surplus channels are not touched. Each vector must hold at least `frames` samples.
    for (std::size_t c = 0; c < pointers_.size(); ++c) pointers_[c] = c < channels.size() ? channels[c].data() : nullptr;
    render(pointers_, int(frames));
}

void PostInsertsPlayerLimiterUnit::reset() { limiter_->resetState(); }

}  // namespace tarvello
