/*
 * Turns a prepared event into left and right gains for a given event frame. AAFPlayedEvent::of
 * gathers the placement and fades, then the AAFEventGain constructor settles once which gain and
 * pan sources apply and where no fade is active. Per frame, the base gain is multiplied by
 * automation, fades and the two pan sides. AAFEventGain keeps pointers to the played event and
 * into its clip and track, so these must outlive it and stay unchanged. AAFCategoryShares works
 * separately, splitting a frame between neighbouring category segments.
 */
#include "Tarvello/AAF/Render/AAFEventGain.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Tarvello/AAF/Render/AAFStemRenderer.h"

namespace tarvello {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;

// Constant-power pan: 0 is full left, 1 full right, and 0.5 gives about 0.7071 on both sides, so
// the squares sum to 1. Values outside 0 to 1 are held at the nearer end.
void sidesOf(double pan, double& left, double& right) {
    const double theta = pan >= 0 ? kHalfPi * std::min(pan, 1.0) : 0.0;
    left = std::cos(theta);
    right = std::sin(theta);
}

// `p` runs from 0 to 1 across the fade in either direction. An authored curve of two or more
// points supplies the gain itself, so `rising` matters only for the plain shapes below.
double fadeShape(const AAFFade& fade, double p, bool rising) {
    if (fade.points.size() > 1) {
        const AAFAutomationEnvelope envelope{fade.curve, fade.points};
        return envelope.value(fade.reversesPointTime.value_or(false) ? 1 - p : p);
    }
    const auto kind = fade.curve.kind();
    const bool rooted =
        kind == AAFAutomationInterpolation::Case::power || kind == AAFAutomationInterpolation::Case::logarithmic;
    const double linear = rising ? p : 1 - p;
    if (!rooted) return linear;
    // At a quarter of a fade-in, this gives 0.5 where the linear shape gives 0.25.
    return linear <= 0 ? 0 : std::sqrt(linear);
}

}  // namespace

AAFPlayedEvent AAFPlayedEvent::of(const AAFPreparedRenderPlan::Event& prepared, const AAFClipEvent& event,
                                  const AAFTrackState& track) {
    AAFPlayedEvent played;
    played.event = &event;
    played.track = &track;
    played.startFrame = prepared.startFrame;
    played.frameCount = prepared.frameCount;
    played.safetyFadeInFrames = prepared.safetyFadeInFrames;
    played.safetyFadeOutFrames = prepared.safetyFadeOutFrames;
    played.crossfadeOutFrames = prepared.crossfadeOutFrames;
    played.crossfadeInFrames = prepared.crossfadeInFrames;
    played.panOverride = prepared.panOverride;
    // The fold-down gain belongs to the fold-down pan, so a planned pan leaves downmixGain at 1.
    if (!prepared.panOverride) {
        if (const auto fold = AAFStemRenderer::nativeFoldDown(event)) {
            played.panOverride = fold->pan;
            played.downmixGain = fold->gain;
        }
    }
    return played;
}

AAFEventGain::AAFEventGain(const AAFPlayedEvent& state, const AAFRenderPlan& plan)
    : s_(&state), rate_(static_cast<double>(plan.targetSampleRate)), renderStartSeconds_(plan.renderStart.doubleValue()),
      outputFrames_(plan.outputFrames) {
    const AAFClipEvent& e = *state.event;
    const AAFTrackState& t = *state.track;
    base_ = e.fixedClipGain * state.downmixGain * t.fixedGain;
    clipGain_ = e.clipGainAutomation && !e.clipGainAutomation->points.empty() ? &*e.clipGainAutomation : nullptr;
    trackGain_ = t.gainAutomation && !t.gainAutomation->points.empty() ? &*t.gainAutomation : nullptr;
    const AAFRational rate(plan.targetSampleRate);
    fadeInFrames_ = e.fadeIn ? (e.fadeIn->duration * rate).roundedInt64() : 0;
    fadeOutFrames_ = e.fadeOut ? (e.fadeOut->duration * rate).roundedInt64() : 0;
    // The first source present wins and the others are ignored: override, clip automation, fixed
    // clip pan, track automation, fixed track pan. With none, the sides keep their centred
    // defaults.
    if (state.panOverride) {
        fixedPan_ = state.panOverride;
    } else if (e.clipPanAutomation && !e.clipPanAutomation->points.empty()) {
        clipPan_ = &*e.clipPanAutomation;
    } else if (e.fixedClipPan) {
        fixedPan_ = e.fixedClipPan;
    } else if (t.panAutomation && !t.panAutomation->points.empty()) {
        trackPan_ = &*t.panAutomation;
    } else if (t.fixedPan) {
        fixedPan_ = t.fixedPan;
    }
    if (fixedPan_) sidesOf(*fixedPan_, fixedLeft_, fixedRight_);
    const std::int64_t F = state.frameCount;
    // Outside this range fades() must be called; inside it would return 1. With 48000 frames, a
    // 480-frame fade-in and a 96-frame safety fade-out, the range is [480, 47904).
    steadyStart_ = std::max({fadeInFrames_, state.safetyFadeInFrames, state.crossfadeInFrames, std::int64_t(0)});
    steadyEnd_ = F;
    if (fadeOutFrames_ > 0) steadyEnd_ = std::min(steadyEnd_, F - fadeOutFrames_);
    if (state.safetyFadeOutFrames > 0) steadyEnd_ = std::min(steadyEnd_, F - state.safetyFadeOutFrames);
    // With nothing fading at the end, frames past frameCount need no fade either. A crossfade-out
    // begins at frameCount, so it keeps that as the limit.
    if (!e.fadeOut && state.safetyFadeOutFrames <= 0 && state.crossfadeOutFrames <= 0)
        steadyEnd_ = std::numeric_limits<std::int64_t>::max();
}

// Uses the same formula as add(), so a change to one must be made in both.
void AAFEventGain::sides(std::int64_t N, double& left, double& right) const {
    double g = clipGain_ || trackGain_ ? gain(N) : base_;
    if (N < steadyStart_ || N >= steadyEnd_) g *= fades(N);
    left = fixedLeft_;
    right = fixedRight_;
    if (clipPan_ || trackPan_) pan(N, left, right);
    left *= g;
    right *= g;
}

// Clip automation is read by position within the event, track automation by position on the output
// timeline.
double AAFEventGain::gain(std::int64_t N) const {
    double g = base_;
    const double F = static_cast<double>(s_->frameCount);
    if (clipGain_) g *= clipGain_->value(s_->frameCount > 0 ? static_cast<double>(N) / F : 0);
    if (trackGain_) g *= trackGain_->value(trackPosition(s_->startFrame + N, s_->track->gainAutomationOwnerDuration));
    return g;
}

void AAFEventGain::pan(std::int64_t N, double& left, double& right) const {
    const double F = static_cast<double>(s_->frameCount);
    const double at = clipPan_ ? clipPan_->value(s_->frameCount > 0 ? static_cast<double>(N) / F : 0)
                               : trackPan_->value(trackPosition(s_->startFrame + N, s_->track->panAutomationOwnerDuration));
    sidesOf(at, left, right);
}

// Maps output frame J to 0 to 1 of the automation's span. With a render start of 10 s, a rate of
// 48000 and an owner lasting 48 s, frame 96000 is at 12 s, giving 0.25. Without a positive owner
// duration, the rendered output is the span.
double AAFEventGain::trackPosition(std::int64_t J, const std::optional<AAFRational>& owner) const {
    if (owner && owner->numerator() >= 1)
        return std::clamp((renderStartSeconds_ + static_cast<double>(J) / rate_) / owner->doubleValue(), 0.0, 1.0);
    if (outputFrames_ < 1) return 0;
    return std::clamp(static_cast<double>(J) / static_cast<double>(outputFrames_), 0.0, 1.0);
}

// Overlapping fades multiply. D counts the frames left and turns negative in the crossfade tail
// after frameCount.
double AAFEventGain::fades(std::int64_t N) const {
    const std::int64_t F = s_->frameCount;
    const std::int64_t D = F - N;
    double g = 1;
    const AAFClipEvent& e = *s_->event;
    if (fadeInFrames_ > 0 && N < fadeInFrames_)
        g *= fadeShape(*e.fadeIn, std::clamp(static_cast<double>(N) / static_cast<double>(fadeInFrames_), 0.0, 1.0), true);
    if (fadeOutFrames_ > 0 && D <= fadeOutFrames_)
        g *= fadeShape(*e.fadeOut, std::clamp(1 - static_cast<double>(D) / static_cast<double>(fadeOutFrames_), 0.0, 1.0),
                       false);
    if (const std::int64_t s = s_->safetyFadeInFrames; s > 0 && N < s)
        g *= 0.5 - 0.5 * std::cos(kPi * std::min(static_cast<double>(N) / static_cast<double>(s), 1.0));
    // Cosine is even, so without the zero for negative D the gain would rise again after the end.
    if (const std::int64_t s = s_->safetyFadeOutFrames; s > 0 && D <= s)
        g *= D < 0 ? 0.0 : 0.5 - 0.5 * std::cos(kPi * std::min(static_cast<double>(D) / static_cast<double>(s), 1.0));
    // The tail plays after frameCount. Over 4 frames the angle goes from an eighth of pi to half
    // pi, ending at zero; the matching sine below ends at 1, so aligned fades of equal length keep
    // constant power.
    if (const std::int64_t c = s_->crossfadeOutFrames; c > 0 && N >= F)
        g *= std::cos(kHalfPi * std::min(static_cast<double>(N - F + 1) / static_cast<double>(c), 1.0));
    if (const std::int64_t c = s_->crossfadeInFrames; c > 0 && N < c)
        g *= std::sin(kHalfPi * std::min(static_cast<double>(N + 1) / static_cast<double>(c), 1.0));
    return g;
}

AAFCategoryShares AAFCategoryShares::at(const std::vector<std::pair<std::int64_t, AAFStemRole>>& segments,
                                        std::int64_t frameCount, std::int64_t rate, std::int64_t N) {
    AAFCategoryShares shares;
    if (segments.empty()) return shares;
    const std::int64_t maximumHalfWidth = static_cast<std::int64_t>(static_cast<double>(rate) * 0.0025);
    for (std::size_t b = 1; b < segments.size(); ++b) {
        const std::int64_t boundary = segments[b].first;
        const std::int64_t before = segments[b - 1].first;
        const std::int64_t after = b + 1 < segments.size() ? segments[b + 1].first : frameCount;
        // Half the shorter neighbouring segment limits the width, so the windows of successive
        // boundaries cannot overlap and two segments suffice. At 48000 the cap is 120 frames. A
        // one-frame neighbour gives 0, a hard switch.
        const std::int64_t w =
            std::max<std::int64_t>(0, std::min(std::min(after - boundary, boundary - before) / 2, maximumHalfWidth));
        if (w > 0 && N >= boundary - w && N < boundary + w) {
            // For a boundary at 1000 and w of 120, frame 940 gives 60 / 240, so the weights are
            // 0.75 and 0.25.
            const double later = static_cast<double>(N - (boundary - w)) / static_cast<double>(2 * w);
            shares.count = 2;
            shares.segment = {b - 1, b};
            shares.weight = {1 - later, later};
            return shares;
        }
    }
    // The last boundary at or before N (the first segment covers everything before its successor).
    std::size_t k = 0;
    while (k + 1 < segments.size() && segments[k + 1].first <= N) ++k;
    shares.count = 1;
    shares.segment[0] = k;
    shares.weight[0] = 1.0;
    return shares;
}

}  // namespace tarvello
