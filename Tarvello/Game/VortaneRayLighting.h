#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Tarvello/Game/VortaneVector.h"

namespace tarvello {

// Light for the track walls that reacts to the moving scene, traced on the CPU: a bounding
// volume hierarchy over the static wall triangles, the moving bodies' triangles beside it,
// and one pass at a time on a worker thread. A pass of new inputs traces part of the
// samples, the next one of the same inputs the rest; what the walls hide of a light
// that stands still (the reactor, the route lights) is traced once and kept. Factor one is
// the shadowed light of the ship lamp, the muzzle flash, the reactor and the dynamic
// lights; factor two ambient occlusion. Both lie in 0...1. The caller polls each tick and
// never waits.
class VortaneRayLighting {
public:
    using Float3 = std::array<float, 3>;
    using Float4 = std::array<float, 4>;
    using Factor = std::array<float, 2>;

    // w of normalPad: 0 (or above) for a real sample, below 0 for an unused slot.
    struct Sample {
        Float4 positionTone{};
        Float4 normalPad{};
        friend bool operator==(const Sample&, const Sample&) = default;
    };
    static constexpr Sample placeholder() { return {{0, 0, 0, 0}, {0, 1, 0, -1}}; }
    static constexpr Factor initialFactor{1.0f, 0.72f};
    static constexpr std::int64_t maxDynamicLights = 12;
    static constexpr std::int64_t failuresBeforeDisable = 3;
    static constexpr float smoothing = 0.42f;
    // Passes of unchanged inputs after which the smoothed factors have settled (0.58^20 is
    // below 2e-5): a scene that stands still needs no further pass until something moves.
    static constexpr std::int64_t passesToSettle = 20;
    // Wall samples nearer the ship than this are traced on every other pass of new inputs,
    // those further away on every fourth.
    static constexpr double nearbySampleDistance = 40;

    // None when the static vertices are empty or not whole triangles, there are no samples,
    // the sample count is not a multiple of samplesPerSurface, or a capacity is negative.
    static std::unique_ptr<VortaneRayLighting> create(std::vector<Float3> staticVertices,
                                                      std::vector<Sample> staticSamples,
                                                      std::int64_t samplesPerSurface,
                                                      std::int64_t dynamicTriangleCapacity,
                                                      std::int64_t dynamicSampleCapacity);
    ~VortaneRayLighting();
    VortaneRayLighting(const VortaneRayLighting&) = delete;
    VortaneRayLighting& operator=(const VortaneRayLighting&) = delete;

    // The hierarchy is built on the worker; false while that runs and after it failed.
    bool isBootstrapComplete();
    // Takes in a finished pass: smoothed into latestFactors, or counted as a failure.
    void collectCompletedResults();
    // Starts one pass unless disabled, not bootstrapped, a pass is in flight, less than
    // minimumSubmissionInterval has passed since the last one (`now`: monotonic seconds), or
    // the last passesToSettle passes had these very inputs.
    bool dispatch(bool reactorAlive, const std::vector<Float4>& lights, const std::vector<Float3>& dynamicVertices,
                  const std::vector<Sample>& dynamicSamples, const VortaneVector& shipPosition,
                  const VortaneVector& shipForward, const VortaneVector& reactorPosition, double muzzleFlash,
                  double now);
    bool inFlight() const { return inFlight_.valid(); }

    bool sessionDisabled = false;
    double lastSubmissionTime = 0;
    double minimumSubmissionInterval = 1.0 / 60;
    std::int64_t consecutiveCommandFailures = 0;
    std::int64_t samplesPerSurface = 0;
    std::int64_t staticSampleCount = 0;
    std::int64_t dynamicSampleCapacity = 0;
    std::int64_t dynamicTriangleCapacity = 0;
    std::int64_t sampleCount = 0;
    std::vector<Factor> latestFactors;
    // Passes taken into latestFactors so far: a new value means new light.
    std::uint64_t resultsTaken = 0;

    // Runs on the worker at the start of every pass; an exception fails that pass.
    std::function<void()> passHook;
    // Told about every failed pass.
    std::function<void(const std::string&)> failureLog;

    struct Scene;

private:
    VortaneRayLighting() = default;
    void recordFailure(const std::string& message);

    struct PassInputs {
        bool reactorAlive = false;
        std::vector<Float4> lights;
        std::vector<Float3> dynamicVertices;
        std::vector<Sample> dynamicSamples;
        VortaneVector shipPosition, shipForward, reactorPosition;
        double muzzleFlash = 0;
        friend bool operator==(const PassInputs&, const PassInputs&) = default;
    };
    PassInputs lastInputs_;
    std::int64_t repeatedPasses_ = 0;
    // Numbers the distinct inputs in the order they came; 0 stands for none.
    std::uint64_t inputsSerial_ = 0;

    // Per sample, its last traced target and the inputs it was traced for; `stale`
    // when the last pass taken in moved it toward a value of older inputs.
    struct Traced {
        Factor value{};
        std::uint64_t inputs = 0;
        bool stale = false;
    };
    std::vector<Traced> traced_;
    std::uint64_t takenInputs_ = 0;
    std::uint64_t inFlightInputs_ = 0;
    std::vector<std::uint8_t> inFlightTraces_;
    std::uint64_t newInputPasses_ = 0;

    class Worker;
    // Declared first: it outlives the jobs below and is joined last.
    std::unique_ptr<Worker> worker_;
    std::shared_ptr<Scene> scene_;
    std::future<void> bootstrap_;
    bool bootstrapFailed_ = false;
    std::future<std::vector<Factor>> inFlight_;
};

}  // namespace tarvello
