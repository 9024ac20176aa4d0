#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Tarvello/AAF/Preparation/AAFPreparedRenderPlan.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"

namespace tarvello {

// Where one prepared event plays in a render, with the fades its preparation gave it.
struct AAFPlayedEvent {
    const AAFClipEvent* event = nullptr;
    const AAFTrackState* track = nullptr;
    std::int64_t startFrame = 0;
    std::int64_t frameCount = 0;
    std::int64_t safetyFadeInFrames = 0;
    std::int64_t safetyFadeOutFrames = 0;
    std::int64_t crossfadeOutFrames = 0;
    std::int64_t crossfadeInFrames = 0;
    std::optional<double> panOverride;
    double downmixGain = 1.0;

    std::int64_t endFrame() const { return startFrame + frameCount + crossfadeOutFrames; }
    // The plan's pan, else where a channel of a wider clip folds down.
    static AAFPlayedEvent of(const AAFPreparedRenderPlan::Event& prepared, const AAFClipEvent& event,
                             const AAFTrackState& track);
};

// Gains, fades and pan of one event at event frame N.
class AAFEventGain {
public:
    AAFEventGain(const AAFPlayedEvent& played, const AAFRenderPlan& plan);

    // The gain of each side at event frame N.
    void sides(std::int64_t N, double& left, double& right) const;
    // Adds the event's frames [offset, offset + n) of `x` into interleaved stereo.
    void add(const float* x, std::int64_t offset, std::int64_t n, double* stereo) const;
    // Without a moving gain or pan, the gain holds over [steadyStart, steadyEnd).
    bool moves() const { return clipGain_ || trackGain_ || clipPan_ || trackPan_; }
    std::int64_t steadyStart() const { return steadyStart_; }
    std::int64_t steadyEnd() const { return steadyEnd_; }

private:
    double gain(std::int64_t N) const;
    void pan(std::int64_t N, double& left, double& right) const;
    double trackPosition(std::int64_t J, const std::optional<AAFRational>& owner) const;
    double fades(std::int64_t N) const;

    const AAFPlayedEvent* s_;
    double rate_;
    double renderStartSeconds_;
    std::int64_t outputFrames_;
    double base_ = 1;
    const AAFAutomationEnvelope* clipGain_ = nullptr;
    const AAFAutomationEnvelope* trackGain_ = nullptr;
    const AAFAutomationEnvelope* clipPan_ = nullptr;
    const AAFAutomationEnvelope* trackPan_ = nullptr;
    std::optional<double> fixedPan_;
    double fixedLeft_ = 0.7071067811865476;
    double fixedRight_ = 0.7071067811865476;
    std::int64_t fadeInFrames_ = 0;
    std::int64_t fadeOutFrames_ = 0;
    std::int64_t steadyStart_ = 0;
    std::int64_t steadyEnd_ = 0;
};

// How event frame N of an event routed in time shares out over its category
// segments (frame, role): one segment, or two crossfaded over up to 2.5 ms on
// each side of a boundary.
struct AAFCategoryShares {
    std::size_t count = 0;
    std::array<std::size_t, 2> segment{};
    std::array<double, 2> weight{};
    static AAFCategoryShares at(const std::vector<std::pair<std::int64_t, AAFStemRole>>& segments,
                                std::int64_t frameCount, std::int64_t rate, std::int64_t N);
};

inline void AAFEventGain::add(const float* x, std::int64_t offset, std::int64_t n, double* stereo) const {
    const bool dynamicGain = clipGain_ || trackGain_;
    const bool dynamicPan = clipPan_ || trackPan_;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t N = offset + i;
        double g = dynamicGain ? gain(N) : base_;
        if (N < steadyStart_ || N >= steadyEnd_) g *= fades(N);
        double left = fixedLeft_, right = fixedRight_;
        if (dynamicPan) pan(N, left, right);
        const double v = g * static_cast<double>(x[i]);
        stereo[2 * i] += v * left;
        stereo[2 * i + 1] += v * right;
    }
}

}  // namespace tarvello
