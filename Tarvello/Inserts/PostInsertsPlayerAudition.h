#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Tarvello/Inserts/InsertAudioDevice.h"
#include "Tarvello/Inserts/InsertComparison.h"
#include "Tarvello/Inserts/InsertComparisonMeasurement.h"
#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/PostInsertsOutputObservation.h"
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
    // The device callback; `silent` (when given) tells whether it played
    // silence for want of an output.
    int render(std::uint32_t frames, std::span<float* const> buffers, bool* silent = nullptr);
    int readers() const { return readers_.load(); }
    // Releases the outputs kept for callbacks that were inside; only once
    // readers() was seen at 0.
    void releaseRetired() { retired_.clear(); }

private:
    std::atomic<InsertComparisonOutput*> current_{nullptr};
    std::atomic<int> readers_{0};
    std::shared_ptr<InsertComparisonOutput> owner_;
    std::vector<std::shared_ptr<InsertComparisonOutput>> retired_;
};

// The audition's state belongs to one party at a time: the owner's calls
// and the rebuild task take turns, and a party gives its turn up while it
// waits (for buffering, for callbacks to leave, for another task).
class PostInsertsAuditionTurn {
public:
    void lock();
    void unlock();
    // Runs `wait` without the turn (when the calling thread holds it), then
    // takes the turn back as deep as before.
    void suspend(const std::function<void()>& wait);

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;
};

// Some unit of a live chain reported a new latency since the last timing refresh.
struct InsertTimingDirty {
    std::atomic<bool> value{false};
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
        // Units already loaded (another audition's live chain) that slot 0
        // plays instead of loading the chain's units again.
        std::vector<AudioUnitLiveRenderBinding> bindings;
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
    // A chain installed beside those that play begins near the cursor: what
    // it renders unheard before it, so that a reverb, a delay or a
    // compressor sounds there as it would have from the start (frames at the
    // output rate; the units' own tail where it is longer).
    static constexpr double preparationWarmUpSeconds = 2.0;
    static std::int64_t preparationWarmUp(const InsertRenderLane& lane, double outputRate);

    // Transport. start() throws AudioExportError::cannotCreateReader when
    // stopped or when the audition needs a rebuild, and the device's error
    // when it cannot start.
    void start();
    void pause();
    double currentTime() const;
    bool isPlaying() const;
    bool wantsPlayback() const {
        const std::lock_guard turn(turn_);
        return wantsPlayback_;
    }
    bool isReplacing() const {
        const std::lock_guard turn(turn_);
        return isReplacing_;
    }
    // Position and playable duration in seconds; the position stays within 0...duration.
    std::pair<double, double> positionAndDuration() const;
    // The source plus, when tails are allowed, the longest chain tail.
    double playableDuration() const;
    // Whole loop passes played since the clock was made.
    std::int64_t completedLoopPasses() const;
    static InsertSourceRange loopFrames(const PostInsertsPlayerLoopRegion& region, double sampleRate);
    // Takes effect with the next clock, that is at the next seek.
    void setLoop(std::optional<PostInsertsPlayerLoopRegion> region) { options_.loop = region; }
    const std::optional<PostInsertsPlayerLoopRegion>& loop() const { return options_.loop; }

    // Chain slots. Gives the chain the lowest free slot with a producer,
    // waited for until it has buffered its lead at the current revision
    // (within `timeout`), unless the identity's latest slot already runs the
    // same structure. With all three slots taken, superseded slots are retired
    // as soon as the requested one is heard. Returns the slot. Throws the lane
    // builder's errors, InsertsHostError::renderFailed and CancellationError;
    // a failed installation changes nothing.
    int installChain(const InsertsConfig& chain, const std::string& identity,
                     std::optional<std::uint64_t> parameterRevision = std::nullopt,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30), std::stop_token stop = {});
    // installChain in three steps, for an owner whose thread must not wait:
    // begin and commit on the owner's thread, build on any other (it touches
    // only what begin took along). Begin gives none when the identity's
    // latest slot already runs this structure, and throws CancellationError
    // when the audition is stopped or rebuilding.
    struct ChainInstallation;
    std::shared_ptr<ChainInstallation> beginChainInstallation(const InsertsConfig& chain, const std::string& identity,
                                                              std::optional<std::uint64_t> parameterRevision = std::nullopt);
    // Loads the chain's units (once) and waits until its producer has
    // buffered its lead; throws what installChain throws. Returns early when
    // a seek replaced the clock: the commit then moves the installation to
    // the new clock, and a second build plays the loaded units from there.
    static void buildChainInstallation(ChainInstallation& installation, std::chrono::milliseconds timeout,
                                       std::stop_token stop = {});
    // Built and buffered on a clock that is still current.
    static bool isChainInstallationBuilt(const ChainInstallation& installation);
    // Installs a built chain and gives its slot; none while every slot is
    // taken (superseded ones go once the requested one is heard: ask again),
    // while a seek's rebuild runs, or when the installation must be built
    // again (isChainInstallationBuilt). Throws CancellationError when the
    // audition was stopped or the built chain failed.
    std::optional<int> commitChainInstallation(ChainInstallation& installation);
    // The identity's latest slot becomes audible with a crossfade once it is
    // ready; an identity without a slot keeps the audible one.
    void request(const std::string& identity);
    std::optional<std::string> audibleIdentity() const;
    // The latest slot holds a device buffer of current audio at the cursor.
    bool isReady(const std::string& identity) const;
    // The latest slot is live, healthy and built from this chain, state data aside.
    bool hasCurrentSlot(const InsertsConfig& chain, const std::string& identity) const;
    // Retires every slot that is neither requested nor the latest of a kept
    // identity, once the requested slot is heard; a paused player switches at once.
    void retireSuperseded(const std::set<std::string>& keep);
    void retireSlot(int slot);
    // Loudness-match gains: never above unity, never negative.
    void applyGains(const std::map<std::string, float>& gains);
    std::vector<AudioUnitLiveRenderBinding> liveBindings() const;
    std::vector<AudioUnitLiveRenderBinding> liveBindings(const std::set<std::string>& identities) const;
    std::vector<AudioUnitLiveRenderBinding> audibleBindings() const;
    std::optional<std::string> producerFailure() const;
    // Watches the latency of every unit of the live slots, so that a report
    // marks the timing dirty; the old watches end first.
    void refreshTimingObservations();
    std::vector<int> occupiedSlots() const;
    void adoptIdentity(const std::string& identity, std::uint64_t parameterRevision = 0);
    // New revisions of chains: their rings count as stale until re-rendered.
    void applyParameterRevisions(const std::map<std::string, std::uint64_t>& revisions);
    void setStatePending(bool pending, const std::string& identity);
    bool isHealthy(const std::string& identity) const;
    // Moves the play position: a new clock at once; output and producers
    // over the same lanes are rebuilt by a background task, which resumes
    // playback when it was playing. A newer reposition or stop() supersedes
    // the task; a slot that does not buffer within `timeout` is marked
    // failed. Never throws.
    void reposition(std::int64_t frame, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                    std::stop_token stop = {});
    // Returns once no rebuild task is pending and none began meanwhile.
    // Throws CancellationError when stopped or when `stop` is requested.
    void waitUntilRebuilt(std::stop_token stop = {});
    // Repositions to `seconds` (clamped into the loop or the source) and
    // waits for the rebuild.
    void seek(double seconds);
    // The same without the wait: the clock moves at once, the rebuild runs on.
    void beginSeek(double seconds);
    // Returns once no rebuild is pending and every live chain holds its lead
    // at the cursor; a chain marked failed is not waited for. Throws
    // CancellationError when stopped or when `stop` is requested, and
    // InsertsHostError::renderFailed after `timeout`.
    void waitUntilBuffered(std::chrono::milliseconds timeout, std::stop_token stop = {});
    // Plays a new source of the same rate and channel count from its start
    // through the same chains; the loop is dropped. Throws
    // AudioExportError::noAudioTrack (the audition unchanged),
    // CancellationError, and AudioExportError::cannotCreateReader when the
    // rebuilt graph cannot play.
    void replaceInput(const PostInsertsPlayerAuditionInput& input, std::optional<bool> allowTail = std::nullopt,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30), std::stop_token stop = {});
    // While paused, renders again every chain whose audio at the cursor is
    // older than its parameter revision. Throws what the wait throws.
    void reprimeStaleProducers(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                               std::stop_token stop = {});
    // Moves on with every rebuild and with stop(): work begun under an older
    // serial is superseded.
    std::uint64_t preparationSerial() const {
        const std::lock_guard turn(turn_);
        return preparationSerial_;
    }
    void setBypassed(bool bypassed);
    void setMonitorMode(int mode);

    // Re-reads the latencies and tails of every chain when forced or when a
    // unit reported a new latency, and moves the end of playback. Throws the
    // audible chain's error; another chain that cannot be read is marked failed.
    void refreshTiming(bool force);
    // Where the units of the live chains report latency changes.
    const std::shared_ptr<InsertTimingDirty>& timingDirty() const { return timingDirty_; }

    bool needsRebuild() const;
    // Once stop() ran: the audition only waits for its shutdown.
    bool isStopped() const {
        const std::lock_guard turn(turn_);
        return stopped_;
    }
    void stop();
    void shutdown();
    std::vector<std::int64_t> producerTails() const;
    double latencySeconds() const;
    std::map<std::string, double> diagnosticsReport() const;
    void setOnDeviceChange(std::function<void()> handler);

    const InsertAudioDevice& device() const { return device_; }
    double outputRate() const { return outputRate_; }
    std::shared_ptr<InsertComparisonClock> clock() const;
    std::shared_ptr<InsertComparisonOutput> output() const;
    const std::shared_ptr<PostInsertsPlayerMetering>& metering() const { return metering_; }
    // The output as heard, for the spectrum, made on first use; none for an
    // output it cannot follow.
    std::shared_ptr<PostInsertsSpectrumCapture> spectrumCapture() const { return observation_->spectrumCapture(); }
    const std::shared_ptr<PostInsertsOutputObservation>& observation() const { return observation_; }
    std::optional<std::string> producerError(int slot) const;

private:
    PostInsertsPlayerAudition() = default;
    std::shared_ptr<InsertRenderLane> makeLane(const InsertsConfig& chain, std::stop_token stop,
                                               const std::vector<AudioUnitLiveRenderBinding>* bindings = nullptr) const;
    // The same from what a preparation took when it began: it runs without the turn.
    static std::shared_ptr<InsertRenderLane> makeLane(const InsertsConfig& chain,
                                                      const PostInsertsPlayerAuditionInput& input, double outputRate,
                                                      std::optional<double> ceilingDBTP, std::stop_token stop,
                                                      const std::vector<AudioUnitLiveRenderBinding>* bindings);
    void addProducer(int slot, std::shared_ptr<InsertRenderLane> lane, std::shared_ptr<InsertRenderLane> bypass,
                     const std::string& identity, const InsertsConfig& chain);
    InsertComparisonClock::Settings clockSettings(std::int64_t origin, std::int64_t tail) const;
    void waitUntilBuffered(const std::shared_ptr<InsertComparisonProducer>& producer, bool requireGeneration,
                           std::chrono::milliseconds timeout, std::stop_token stop);
    struct Replacement;
    struct RebuildSnapshot;
    void runReplacement(std::stop_token stop, std::shared_ptr<Replacement> previous, RebuildSnapshot snapshot);
    void yieldTurn(std::chrono::milliseconds pause = std::chrono::milliseconds(0)) const;
    std::optional<int> freeSlot() const;

    PostInsertsPlayerAuditionInput input_;
    std::shared_ptr<AudioOutput> audioOutput_;
    InsertAudioDevice device_;
    double outputRate_ = 0;
    Options options_;
    std::shared_ptr<PostInsertsPlayerMetering> metering_;
    std::shared_ptr<PostInsertsOutputObservation> observation_;
    std::shared_ptr<PostInsertsOutputObserverUnit> observer_;
    std::shared_ptr<InsertOutputCallbacks> callbacks_ = std::make_shared<InsertOutputCallbacks>();
    std::shared_ptr<InsertComparisonClock> clock_;
    std::shared_ptr<InsertComparisonOutput> output_;
    std::shared_ptr<InsertTimingDirty> timingDirty_ = std::make_shared<InsertTimingDirty>();
    std::vector<std::shared_ptr<void>> timingObservations_;
    std::map<int, std::shared_ptr<InsertComparisonProducer>> producers_;
    std::shared_ptr<Replacement> replacement_;
    mutable PostInsertsAuditionTurn turn_;
    std::map<int, std::string> identities_;
    std::map<int, InsertsConfig> configs_;
    std::map<std::string, int> latestSlots_;
    std::map<std::string, float> gains_;
    std::map<std::string, std::uint64_t> parameterRevisions_;
    std::string requestedIdentity_;
    std::shared_ptr<std::atomic<bool>> deviceChanged_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::function<void()>> onDeviceChange_ = std::make_shared<std::function<void()>>();
    std::shared_ptr<std::mutex> deviceMutex_ = std::make_shared<std::mutex>();
    std::int64_t tailAllowance() const;

    std::function<int(std::uint32_t, std::span<float* const>)> render_;
    std::int64_t sourceFrames_ = 0;
    std::uint64_t preparationSerial_ = 0;
    bool wantsPlayback_ = false;
    bool isReplacing_ = false;
    bool stopped_ = false;
    bool cleaned_ = false;
};

}  // namespace tarvello
