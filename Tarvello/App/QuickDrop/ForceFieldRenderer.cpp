#include "Tarvello/App/QuickDrop/ForceFieldRenderer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Tarvello/App/State/AppStateRecords.h"

namespace tarvello {

namespace {

constexpr float residualReveal = 0.0005f;

template <class T>
void put(std::array<std::byte, 48>& out, std::size_t offset, T value) {
    static_assert(sizeof(T) == 4);
    auto bits = std::bit_cast<std::uint32_t>(value);
    for (std::size_t i = 0; i < 4; ++i) out[offset + i] = static_cast<std::byte>((bits >> (8 * i)) & 0xff);
}

}  // namespace

std::array<std::byte, 48> ForceFieldUniforms::bytes() const {
    std::array<std::byte, 48> out{};
    put(out, 0, viewportSize[0]);
    put(out, 4, viewportSize[1]);
    put(out, 8, elapsed);
    put(out, 12, deltaTime);
    put(out, 16, reveal);
    put(out, 20, transitionDirection);
    put(out, 24, seed);
    put(out, 28, shaderParameter);
    put(out, 32, shape[0]);
    put(out, 36, shape[1]);
    put(out, 40, backingScale);
    put(out, 44, reduceMotion);
    return out;
}

std::string rawValue(MiniForceFieldRetainedKind kind) {
    return kind == MiniForceFieldRetainedKind::video ? "video" : "audio";
}

std::optional<MiniForceFieldRetainedKind> miniForceFieldRetainedKind(const std::string& raw) {
    if (raw == "audio") return MiniForceFieldRetainedKind::audio;
    if (raw == "video") return MiniForceFieldRetainedKind::video;
    return std::nullopt;
}

ForceFieldRenderer::ForceFieldRenderer(Host host) : host_(std::move(host)), alive_(std::make_shared<bool>(true)) {
    const double now = host_.now();
    sessionEpoch_ = now;
    transitionStartedAt_ = now;
    lastFrameTime_ = now;
    updateDisplayFrameRate();
}

ForceFieldRenderer::~ForceFieldRenderer() { *alive_ = false; }

void ForceFieldRenderer::update(bool isActive, bool reduceMotion, double cornerRadius) {
    cornerRadius_ = static_cast<float>(std::max(0.0, cornerRadius));
    const bool wasReduced = reduceMotion_;
    reduceMotion_ = reduceMotion;
    if (isActive != requestedActive_) {
        setRequestedActive(isActive);
        return;
    }
    if (!wasReduced && reduceMotion_) {
        const float target = requestedActive_ ? 1.0f : 0.0f;
        settledReveal_ = transitionStartReveal_ = transitionTargetReveal_ = target;
        transitionDuration_ = 0;
        transitionDirection_ = 0;
    }
    refreshAnimation(true);
}

void ForceFieldRenderer::setRequestedActive(bool active) {
    const double now = host_.now();
    const auto reveal = static_cast<float>(currentReveal(now));
    requestedActive_ = active;
    transitionStartReveal_ = settledReveal_ = reveal;
    transitionStartedAt_ = now;
    if (active) {
        const auto low = static_cast<std::uint32_t>(host_.random ? host_.random() : 1);
        sessionSeed_ = low <= 1 ? 1 : low;
        sessionEpoch_ = now;
        transitionTargetReveal_ = 1;
        transitionDirection_ = 1;
        transitionDuration_ = fadeInSeconds;
    } else {
        transitionTargetReveal_ = 0;
        transitionDirection_ = -1;
        transitionDuration_ = fadeOutSeconds;
    }
    if (reduceMotion_) {
        settledReveal_ = transitionStartReveal_ = transitionTargetReveal_;
        transitionDuration_ = 0;
        transitionDirection_ = 0;
    }
    lastFrameTime_ = now;
    refreshAnimation(true);
}

double ForceFieldRenderer::currentReveal(double t) const {
    if (transitionDuration_ <= 0) return settledReveal_;
    const double p = std::clamp((t - transitionStartedAt_) / transitionDuration_, 0.0, 1.0);
    const double s = transitionStartReveal_;
    const double e = transitionTargetReveal_;
    const double eased = s < e ? 1 - (1 - p) * (1 - p) * (1 - p) : p * p * (3 - 2 * p);
    return s + (e - s) * eased;
}

void ForceFieldRenderer::refreshAnimation(bool drawNow) {
    if (tornDown_) return;
    const bool needsAnimation = requestedActive_ || transitionDuration_ > 0 || settledReveal_ > residualReveal;
    const bool lowPower = host_.lowPowerMode && host_.lowPowerMode();
    const float rate = lowPower && transitionDuration_ == 0 ? lowPowerRate : displayFrameRate_;
    const float previous = preferredFrameRate_;
    preferredFrameRate_ = rate;
    if (!needsAnimation || reduceMotion_) {
        host_.stopLink();
    } else if (!host_.hasLink() || rate != previous) {
        host_.startLink(rate);
    }
    if (drawNow) {
        lastFrameTime_ = host_.now();
        if (host_.canDraw()) host_.draw();
    }
}

void ForceFieldRenderer::updateDisplayFrameRate() {
    const float maximum = host_.screenMaximumFramesPerSecond ? host_.screenMaximumFramesPerSecond() : 0;
    displayFrameRate_ = maximum >= 120 ? 120 : 60;
}

void ForceFieldRenderer::windowChanged() {
    if (tornDown_) return;
    host_.stopLink();
    updateDisplayFrameRate();
    scheduleSingleFrame();
    refreshAnimation(true);
}

void ForceFieldRenderer::screenChanged() {
    if (tornDown_) return;
    updateDisplayFrameRate();
    host_.stopLink();
    refreshAnimation(false);
}

void ForceFieldRenderer::powerStateChanged() {
    std::weak_ptr<bool> alive = alive_;
    host_.later([this, alive] {
        if (auto held = alive.lock(); held && *held) refreshAnimation(false);
    });
}

void ForceFieldRenderer::scheduleSingleFrame() {
    if (singleFrameScheduled_ || tornDown_) return;
    singleFrameScheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    host_.later([this, alive] {
        auto held = alive.lock();
        if (!held || !*held) return;
        singleFrameScheduled_ = false;
        if (!tornDown_ && host_.canDraw()) host_.draw();
    });
}

void ForceFieldRenderer::displayLinkDidFire() {
    if (tornDown_) {
        host_.stopLink();
        return;
    }
    if (host_.canDraw()) {
        host_.draw();
        return;
    }
    // Hidden: nothing is drawn, but a fade-out still ends and stops the link.
    completeTransitionIfDue(host_.now());
}

ForceFieldUniforms ForceFieldRenderer::frameUniforms(float viewportWidth, float viewportHeight, float backingScale) {
    const double now = host_.now();
    ForceFieldUniforms uniforms;
    uniforms.viewportSize[0] = viewportWidth;
    uniforms.viewportSize[1] = viewportHeight;
    uniforms.elapsed = reduceMotion_ ? 0.0f : static_cast<float>(now - sessionEpoch_);
    uniforms.deltaTime = static_cast<float>(std::clamp(now - lastFrameTime_, 0.0, 0.1));
    uniforms.reveal = static_cast<float>(currentReveal(now));
    uniforms.transitionDirection = transitionDirection_;
    uniforms.seed = sessionSeed_;
    uniforms.shaderParameter = 512;
    uniforms.shape[0] = cornerRadius_;
    uniforms.shape[1] = 4.0f;
    uniforms.backingScale = backingScale > 0 ? backingScale : 1.0f;
    uniforms.reduceMotion = reduceMotion_ ? 1.0f : 0.0f;
    lastFrameTime_ = now;
    return uniforms;
}

void ForceFieldRenderer::completeTransitionIfDue(double t) {
    if (transitionDuration_ <= 0 || t - transitionStartedAt_ < transitionDuration_) return;
    settledReveal_ = transitionStartReveal_ = transitionTargetReveal_;
    transitionDuration_ = 0;
    transitionDirection_ = 0;
    refreshAnimation(false);
}

void ForceFieldRenderer::teardown() {
    host_.stopLink();
    tornDown_ = true;
}

}  // namespace tarvello
