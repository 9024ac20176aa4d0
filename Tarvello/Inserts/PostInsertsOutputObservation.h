#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tarvello {

class PostInsertsPlayerMetering;
class PostInsertsSpectrumCapture;

// What the output observer shares with its owner: the meters it feeds, the
// spectrum capture once one is asked for, the transport flag and the output's
// presentation latency. The render thread reads only atomics and memory that
// lives as long as the observation.
class PostInsertsOutputObservation {
public:
    static constexpr int zeroFrames = 8192;

    PostInsertsOutputObservation(std::shared_ptr<PostInsertsPlayerMetering> metering, int channels, double sampleRate);

    // The capture, made on first use at the latency known then; none for an
    // output the spectrum cannot follow (a later call tries again). Owner's thread.
    std::shared_ptr<PostInsertsSpectrumCapture> spectrumCapture();
    // The attached capture, none before the first successful spectrumCapture().
    PostInsertsSpectrumCapture* attachedCapture() const { return spectrumPointer_.load(std::memory_order_acquire); }

    // Owner's thread; reaches an attached capture too (0 where not finite or negative).
    void setPresentationLatency(double seconds);
    double presentationLatency() const;

    const std::shared_ptr<PostInsertsPlayerMetering>& metering() const { return metering_; }
    int channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    // Stands in for the samples of a block flagged silent.
    const float* zero() const { return zero_.data(); }

    // While false the observer publishes nothing.
    std::atomic<bool> transportActive{true};

private:
    std::shared_ptr<PostInsertsPlayerMetering> metering_;
    int channels_;
    double sampleRate_;
    std::vector<float> zero_;
    std::atomic<PostInsertsSpectrumCapture*> spectrumPointer_{nullptr};
    std::shared_ptr<PostInsertsSpectrumCapture> spectrumOwner_;
    std::atomic<std::uint64_t> presentationBits_{0};
};

// The last node of the player's pull graph before the device: it pulls the
// block from upstream into the device's buffers, leaves it untouched, and
// hands it to the meters and the spectrum while the transport runs. Render
// thread only, after construction: no lock, no allocation.
class PostInsertsOutputObserverUnit {
public:
    static constexpr int maximumFrames = 8192;
    static constexpr int maximumChannels = 256;
    static constexpr int uninitializedStatus = -10867;
    static constexpr int tooManyFramesStatus = -10874;
    static constexpr int formatNotSupportedStatus = -10868;

    // Fills the buffers (one per channel, none null) and tells whether the
    // block is silence; 0 or a status.
    using Pull = std::function<int(std::uint32_t frames, std::span<float* const> buffers, bool& silent)>;

    // Throws std::invalid_argument for channels outside 1...256.
    PostInsertsOutputObserverUnit(std::shared_ptr<PostInsertsOutputObservation> observation, Pull upstream);

    // Null buffers are pointed at the unit's own memory. `hostTime` in
    // seconds on the monotonic clock, 0 when unknown.
    int render(std::uint32_t frames, std::span<float* const> buffers, double hostTime);

    const std::shared_ptr<PostInsertsOutputObservation>& observation() const { return observation_; }

private:
    std::shared_ptr<PostInsertsOutputObservation> observation_;
    Pull upstream_;
    std::vector<float> scratch_;
    std::vector<float*> pointers_;
    std::vector<const float*> readable_;
};

}  // namespace tarvello
