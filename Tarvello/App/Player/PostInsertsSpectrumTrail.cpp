/*
 * Turns successive analyzer frames into falling peaks and a short list of past spectra. Peaks move
 * before the history is written, so an entry carries them as they stand after that step. A missing
 * frame or a changed FFT size discards all of it.
 */
#include "Tarvello/App/Player/PostInsertsSpectrumTrail.h"

#include <algorithm>

namespace tarvello {

void PostInsertsSpectrumTrail::reset() {
    entries_.clear();
    peaks_.clear();
    speed_.clear();
    holds_.clear();
    lastTime_.reset();
    lastFrameTime_ = -INFINITY;
    size_ = 0;
}

void PostInsertsSpectrumTrail::update(const std::optional<PostInsertsSpectrumFrame>& frame, double now, double floor) {
    if (!frame) {
        reset();
        return;
    }
    if (frame->fftSize != size_) {
        reset();
        size_ = frame->fftSize;
    }
    const double dt = lastTime_ ? std::max(0.0, now - *lastTime_) : 0.0;
    lastTime_ = now;
    const double range = 6 - floor;
    // With a floor of -90 dB the range is 96, so a released peak starts falling at 6 dB/s and
    // gains 36 dB/s every second.
    const auto v0 = static_cast<float>(range * 0.0625);
    const auto acceleration = static_cast<float>(range * 0.375);
    const std::vector<float>& source = frame->transientContourDB ? *frame->transientContourDB : frame->contourDB;
    if (source.size() != peaks_.size()) {
        peaks_ = source;
        speed_.assign(source.size(), v0);
        holds_.assign(source.size(), now + holdTime);
    }
    for (std::size_t i = 0; i < source.size(); ++i) {
        const float s = source[i];
        const float p = peaks_[i];
        if (s >= p) {
            peaks_[i] = s;
            speed_[i] = v0;
            holds_[i] = now + holdTime;
        } else if (now > holds_[i]) {
            // Time inside the hold doesn't count: if it ended 0.01 s ago and dt is 0.016 s, the
            // peak falls for 0.01 s.
            const auto step = static_cast<float>(std::min(now - holds_[i], dt));
            const float fallen = p - speed_[i] * step - 0.5f * (acceleration * step) * step;
            peaks_[i] = s <= fallen ? fallen : s;
            speed_[i] += acceleration * step;
        }
    }
    std::erase_if(entries_, [&](const Entry& entry) { return now - entry.time > historyWindow; });
    // Updating again with the same frame still moves the peaks but stores no second entry.
    if (frame->presentationEnd > lastFrameTime_) {
        entries_.push_back({source, peaks_, frame->presentationEnd});
        if (entries_.size() > historyLength) entries_.erase(entries_.begin(), entries_.end() - historyLength);
        lastFrameTime_ = frame->presentationEnd;
    }
}

}  // namespace tarvello
