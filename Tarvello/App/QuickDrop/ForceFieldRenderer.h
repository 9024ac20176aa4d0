#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvello {

// The record the force field is drawn from, once per frame: 48 bytes,
// little-endian, float pairs 8-byte aligned.
struct ForceFieldUniforms {
    float viewportSize[2] = {0, 0};  // points
    float elapsed = 0;               // seconds since the activation; 0 under reduce motion
    float deltaTime = 0;             // since the last frame, 0...0.1 s
    float reveal = 0;                // eased, 0...1
    float transitionDirection = 0;   // +1 in, -1 out, 0 settled
    std::uint32_t seed = 1;
    std::uint32_t shaderParameter = 512;
    float shape[2] = {24, 4};  // corner radius in points, 4
    float backingScale = 1;
    float reduceMotion = 0;  // 1 when on

    // The record as the drawing reads it.
    std::array<std::byte, 48> bytes() const;
};
static_assert(sizeof(ForceFieldUniforms) == 48);
static_assert(offsetof(ForceFieldUniforms, seed) == 24);
static_assert(offsetof(ForceFieldUniforms, shape) == 32);
static_assert(offsetof(ForceFieldUniforms, reduceMotion) == 44);

// The kind of file the force field keeps: "audio" or "video".
enum class MiniForceFieldRetainedKind;
std::string rawValue(MiniForceFieldRetainedKind kind);
std::optional<MiniForceFieldRetainedKind> miniForceFieldRetainedKind(const std::string& raw);

// Fades the force field in and out and paces its frames. Free of any toolkit:
// the host answers for the clock, the screen, visibility and the frame timer.
class ForceFieldRenderer {
public:
    struct Host {
        std::function<double()> now;                // monotonic seconds
        std::function<bool()> lowPowerMode;
        std::function<float()> screenMaximumFramesPerSecond;  // 0 without a screen
        std::function<bool()> canDraw;              // a drawable of positive size, visible
        std::function<void()> draw;                 // draws one frame now (calls drawFrame)
        std::function<void(float rate)> startLink;  // replaces any running link
        std::function<void()> stopLink;
        std::function<bool()> hasLink;
        // Runs the step on a later turn of the main loop.
        std::function<void(std::function<void()>)> later;
        // A 64-bit value from the system's random source.
        std::function<std::uint64_t()> random;
    };

    static constexpr double fadeInSeconds = 0.52;
    static constexpr double fadeOutSeconds = 0.6;
    static constexpr float lowPowerRate = 30;

    explicit ForceFieldRenderer(Host host);
    ~ForceFieldRenderer();
    ForceFieldRenderer(const ForceFieldRenderer&) = delete;
    ForceFieldRenderer& operator=(const ForceFieldRenderer&) = delete;

    void update(bool isActive, bool reduceMotion, double cornerRadius);
    double currentReveal(double t) const;
    // A new window or screen: the rate follows the screen, the link restarts.
    void windowChanged();
    void screenChanged();
    void powerStateChanged();
    // Merges requests made before it runs into one frame.
    void scheduleSingleFrame();
    void displayLinkDidFire();
    // The record of the frame drawn now.
    ForceFieldUniforms frameUniforms(float viewportWidth, float viewportHeight, float backingScale);
    // After a frame was drawn: settles a transition that is due at the frame's time.
    void finishFrame() { completeTransitionIfDue(lastFrameTime_); }
    void completeTransitionIfDue(double t);
    void teardown();

    bool requestedActive() const { return requestedActive_; }
    bool reduceMotion() const { return reduceMotion_; }
    float cornerRadius() const { return cornerRadius_; }
    std::uint32_t sessionSeed() const { return sessionSeed_; }
    double sessionEpoch() const { return sessionEpoch_; }
    float preferredFrameRate() const { return preferredFrameRate_; }
    float displayFrameRate() const { return displayFrameRate_; }
    double transitionDuration() const { return transitionDuration_; }
    float transitionDirection() const { return transitionDirection_; }
    float settledReveal() const { return settledReveal_; }
    bool singleFrameScheduled() const { return singleFrameScheduled_; }

private:
    void setRequestedActive(bool active);
    void refreshAnimation(bool drawNow);
    void updateDisplayFrameRate();

    Host host_;
    std::shared_ptr<bool> alive_;
    bool requestedActive_ = false;
    bool reduceMotion_ = false;
    float cornerRadius_ = 24;
    std::uint32_t sessionSeed_ = 1;
    double sessionEpoch_ = 0;
    float preferredFrameRate_ = 60;
    float displayFrameRate_ = 60;
    bool singleFrameScheduled_ = false;
    float settledReveal_ = 0;
    float transitionStartReveal_ = 0;
    float transitionTargetReveal_ = 0;
    double transitionStartedAt_ = 0;
    double transitionDuration_ = 0;
    float transitionDirection_ = 0;
    double lastFrameTime_ = 0;
    bool tornDown_ = false;
};

}  // namespace tarvello
