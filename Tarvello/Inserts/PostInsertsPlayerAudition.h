#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Tarvello/Inserts/InsertAudioDevice.h"
#include "Tarvello/Inserts/InsertComparison.h"
#include "Tarvello/Inserts/InsertComparisonMeasurement.h"
#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Inserts/PostInsertsPlayerSource.h"

namespace tarvello {

class AudioOutput;
class InsertComparisonProducer;
class InsertRenderLane;
class PostInsertsPlayerMetering;
class PostInsertsSpectrumCapture;

// Hands the device callback the current comparison output without a lock: a
// callback counts itself in before it loads the output, so an output that a
// callback may still hold is kept until no callback is inside.
class InsertOutputCallbacks {
public:
    // On the owner's thread.
    void install(std::shared_ptr<InsertComparisonOutput> output);
    // The device callback.
    int render(std::uint32_t frames, std::span<float* const> buffers);
    int readers() const { return readers_.load(); }

private:
    std::atomic<InsertComparisonOutput*> current_{nullptr};
    std::atomic<int> readers_{0};
    std::shared_ptr<InsertComparisonOutput> owner_;
    std::vector<std::shared_ptr<InsertComparisonOutput>> retired_;
};

// What the output observer shares with the owner.
struct PostInsertsOutputObservation {
    std::atomic<bool> transportActive{false};
    std::atomic<double> presentationLatency{0};
};

// The live graph of the player: the source through one or more chains, each
// rendered ahead by a producer, mixed by the comparison output at the shared
// clock and sent to the output device, metered on the way. Driven from one
// thread (the owner's); the device callback touches only atomics and rings.
class PostInsertsPlayerAudition {
public:
    struct Options {
        std::optional<double> ceilingDBTP;
        bool allowTail = false;
        std::shared_ptr<PostInsertsPlayerMetering> metering;
        double startTime = 0;
        std::optional<PostInsertsPlayerLoopRegion> loop;
    };

    // Builds slot 0 from `chain`, waits until it has buffered its lead, and
    // starts pulling from `output` (silent until start()). Throws
    // AudioExportError::noAudioTrack for an unusable source or device rate,
    // InsertsHostError::formatUnsupported for a device buffer above 7680
    // frames, the lane builder's errors and CancellationError.
    static std::unique_ptr<PostInsertsPlayerAudition> make(const PostInsertsPlayerAuditionInput& input,
                                                           const InsertsConfig& chain, std::shared_ptr<AudioOutput> output,
                                                           const Options& options, std::stop_token stop = {});
    ~PostInsertsPlayerAudition();
    PostInsertsPlayerAudition(const PostInsertsPlayerAudition&) = delete;
    PostInsertsPlayerAudition& operator=(const PostInsertsPlayerAudition&) = delete;

    // The clock's figures for a device buffer: (readyFrames, lead).
    static std::pair<int, int> pacingFor(std::int64_t bufferFrames);

    // Transport. start() throws InsertsHostError::renderFailed when stopped or
    // when the audition needs a rebuild.
    void start();
    void pause();
    double currentTime() const;
    bool isPlaying() const;

    // Chain slots: a chain rendered in slot 1 or 2 beside slot 0, waited for
    // until it has buffered its lead (within `timeout`).
    void installChain(int slot, const InsertsConfig& chain, const std::string& identity,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30), std::stop_token stop = {});
    // The slot of this identity becomes audible with a crossfade once it is ready.
    void request(const std::string& identity);
    void setGains(const std::map<std::string, float>& gains);
    void adoptIdentity(const std::string& identity, std::uint64_t parameterRevision = 0);
    // New revisions of chains: their rings count as stale until re-rendered.
    void applyParameterRevisions(const std::map<std::string, std::uint64_t>& revisions);
    void setStatePending(bool pending, const std::string& identity);
    bool isHealthy(const std::string& identity) const;
    // Moves the play position: a new clock, output and producers over the
    // same lanes, waited for until the audible slot has buffered its lead;
    // playback resumes when it was playing. Throws what the wait throws.
    void reposition(std::int64_t frame, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                    std::stop_token stop = {});
    void seek(double seconds);
    void setBypassed(bool bypassed);
    void setMonitorMode(int mode);

    bool needsRebuild() const;
    void stop();
    void shutdown();
    std::vector<std::int64_t> producerTails() const;
    double latencySeconds() const;
    std::map<std::string, double> diagnosticsReport() const;
    void setOnDeviceChange(std::function<void()> handler);

    const InsertAudioDevice& device() const { return device_; }
    double outputRate() const { return outputRate_; }
    const std::shared_ptr<InsertComparisonClock>& clock() const { return clock_; }
    const std::shared_ptr<InsertComparisonOutput>& output() const { return output_; }
    const std::shared_ptr<PostInsertsPlayerMetering>& metering() const { return metering_; }
    // The output as heard, for the spectrum; none for an output it cannot follow.
    const std::shared_ptr<PostInsertsSpectrumCapture>& spectrumCapture() const { return spectrum_; }
    std::optional<std::string> producerError(int slot) const;

private:
    PostInsertsPlayerAudition() = default;
    std::shared_ptr<InsertRenderLane> makeLane(const InsertsConfig& chain, std::stop_token stop) const;
    void addProducer(int slot, std::shared_ptr<InsertRenderLane> lane, std::shared_ptr<InsertRenderLane> bypass,
                     const std::string& identity, const InsertsConfig& chain);
    InsertComparisonClock::Settings clockSettings(std::int64_t origin, std::int64_t tail) const;
    void waitUntilBuffered(int slot, std::chrono::milliseconds timeout, std::stop_token stop);

    PostInsertsPlayerAuditionInput input_;
    std::shared_ptr<AudioOutput> audioOutput_;
    InsertAudioDevice device_;
    double outputRate_ = 0;
    Options options_;
    std::shared_ptr<PostInsertsPlayerMetering> metering_;
    std::shared_ptr<PostInsertsOutputObservation> observation_ = std::make_shared<PostInsertsOutputObservation>();
    std::shared_ptr<InsertOutputCallbacks> callbacks_ = std::make_shared<InsertOutputCallbacks>();
    std::shared_ptr<PostInsertsSpectrumCapture> spectrum_;
    std::shared_ptr<InsertComparisonClock> clock_;
    std::shared_ptr<InsertComparisonOutput> output_;
    std::map<int, std::unique_ptr<InsertComparisonProducer>> producers_;
    std::map<int, std::string> identities_;
    std::map<int, InsertsConfig> configs_;
    std::map<std::string, int> latestSlots_;
    std::map<std::string, float> gains_;
    std::map<std::string, std::uint64_t> parameterRevisions_;
    std::string requestedIdentity_;
    std::shared_ptr<std::atomic<bool>> deviceChanged_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::function<void()>> onDeviceChange_ = std::make_shared<std::function<void()>>();
    std::shared_ptr<std::mutex> deviceMutex_ = std::make_shared<std::mutex>();
    std::int64_t sourceFrames_ = 0;
    bool stopped_ = false;
    bool cleaned_ = false;
};

}  // namespace tarvello
