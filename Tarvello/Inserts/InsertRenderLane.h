#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/Inserts/InsertComparison.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsTailRule.h"

struct soxr;

namespace tarvello {

class AudioUnitHostTimeline;
class InsertsInputFile;
class PostInsertsPlayerMetering;

// One source file read for a lane: positions in the file's frames; before 0
// and past the end it gives silence; with a loop, positions at or past its
// end wrap, and its edges get a raised-cosine fade of at most 5 ms.
class InsertSourceReader {
public:
    // Throws the file's opening error.
    explicit InsertSourceReader(const std::filesystem::path& file);
    ~InsertSourceReader();
    InsertSourceReader(const InsertSourceReader&) = delete;
    InsertSourceReader& operator=(const InsertSourceReader&) = delete;

    int channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    std::int64_t length() const { return length_; }

    // `count` frames into the first `count` of each destination channel.
    // Throws read errors, AudioExportError::cannotCreateReader on a short read
    // and InsertsHostError::invalidSamples ("Source") on a non-finite sample.
    void read(std::vector<std::vector<float>>& destination, std::int64_t position, std::int64_t count,
              const std::optional<InsertSourceRange>& loop);

private:
    std::unique_ptr<InsertsInputFile> file_;
    int channels_ = 0;
    double sampleRate_ = 0;
    std::int64_t length_ = 0;
};

// Where a lane's source stands: which files, from where, and what the last read did.
struct InsertRenderPort {
    InsertSourceReader* main = nullptr;
    InsertSourceReader* extra = nullptr;
    std::int64_t origin = 0;  // source frames
    std::optional<InsertSourceRange> loop;
    std::exception_ptr failure;  // sticky
    std::atomic<std::int64_t> vendorDelay{0};
    std::vector<std::vector<float>> input;
    std::vector<std::vector<float>> extraPCM;
    std::int64_t mainPosition = 0;
    std::int64_t extraPosition = 0;

    static bool reachesLoopEnd(std::int64_t position, std::int64_t count, const std::optional<InsertSourceRange>& loop);
};

// A limiter after a lane's chain (the player's true-peak limiter). It
// processes in place and reports its gain reduction to its metering.
class InsertLaneLimiter {
public:
    virtual ~InsertLaneLimiter() = default;
    virtual double latencySeconds() const = 0;
    virtual void process(std::vector<std::vector<float>>& channels, std::uint32_t frames) = 0;
    virtual void reset() = 0;
};

// Turns source audio into the chain's output, 512 render-rate frames at a
// time, on demand: the chain's plug-ins in their render helper, the extra
// source mixed in after them, the rate converted, the limiter last.
class InsertRenderLane {
public:
    static constexpr std::uint32_t maxFrames = 512;

    // `units` live in `helper` (none for a lane without plug-ins). Throws
    // InsertsHostError::formatUnsupported, the helper's errors and the
    // latency check's.
    InsertRenderLane(std::shared_ptr<InsertsRenderHelper> helper, std::vector<InsertsHostedUnit> units,
                     std::shared_ptr<AudioUnitHostTimeline> timeline, std::uint32_t channels, double sourceRate,
                     double renderRate, std::shared_ptr<InsertLaneLimiter> limiter,
                     std::shared_ptr<PostInsertsPlayerMetering> laneMeter);
    ~InsertRenderLane();
    InsertRenderLane(const InsertRenderLane&) = delete;
    InsertRenderLane& operator=(const InsertRenderLane&) = delete;

    // `count` (1...512) frames; origin and loop in render frames. The result
    // is overwritten by the next render. Throws the stored source failure,
    // InsertsHostError::renderFailed or invalidSamples.
    const std::vector<std::vector<float>>& render(InsertSourceReader* main, InsertSourceReader* extra,
                                                  std::uint32_t count, std::int64_t origin,
                                                  const std::optional<InsertSourceRange>& loop);
    // Latencies and tails probed with silent blocks (the units are reset), at
    // construction.
    void refreshLatency();
    // Latencies and tails as the units report them now; nothing is reset.
    // Throws the helper's errors.
    void refreshTiming();
    // Calls `handler` on the rendering thread whenever the unit at `index`
    // (of units()) reports a new latency, for as long as the token lives.
    std::shared_ptr<void> observeLatency(std::size_t index, std::function<void()> handler);
    // A control request to the lane's helper between renders (a live
    // parameter change). Throws the helper's errors.
    nlohmann::json control(const nlohmann::json& request);
    void rewind(std::int64_t renderFrames);
    InsertSourceRange sourceRange(const InsertSourceRange& range) const;
    // Back to the start for a new renderer: units and converter reset, positions 0, no failure.
    void reset();

    bool processes() const { return !units_.empty() || limiter_ || sourceRate_ != renderRate_; }
    std::uint32_t channels() const { return channels_; }
    double renderRate() const { return renderRate_; }
    double sourceRate() const { return sourceRate_; }
    const std::shared_ptr<PostInsertsPlayerMetering>& laneMeter() const { return laneMeter_; }
    InsertRenderPort& port() { return port_; }
    const std::vector<InsertsHostedUnit>& units() const { return units_; }

    // One per unit, in chain order; the units live as long as the lane.
    std::vector<AudioUnitLiveRenderBinding> bindings;

    // The digest of the main source the chain heard and its frames, once it
    // was read in order from its first frame to its last; none before or
    // where it was read otherwise.
    struct HeardProgramme {
        std::uint64_t digest = 0;
        std::int64_t frames = 0;
    };
    std::optional<HeardProgramme> heardProgramme() const;

    std::atomic<std::uint64_t> parameterGeneration{0};
    std::uint64_t renderedParameterGeneration = 0;
    std::atomic<double> reportedLatency{0};
    std::atomic<std::int64_t> reportedVendorSourceLatency{0};
    std::atomic<std::int64_t> reportedTail{0};

private:
    void pullSource(std::uint32_t frames);
    void readTiming(const char* op);
    void noteLatencyReports();
    void renderSourceBlock(std::uint32_t frames);

    // Renders on the producer's thread and timing reads from the owner's
    // take turns over the lane's state; the helper's turn covers the helper.
    std::mutex helperMutex_;
    std::mutex observersMutex_;
    std::vector<std::pair<std::size_t, std::weak_ptr<std::function<void()>>>> latencyObservers_;
    std::uint64_t seenLatencyChanges_ = 0;
    std::vector<std::uint32_t> seenUnitLatencyChanges_;
    std::shared_ptr<InsertsRenderHelper> helper_;
    std::vector<InsertsHostedUnit> units_;
    std::shared_ptr<AudioUnitHostTimeline> timeline_;
    // The tempo and signature the units were told with the last block.
    double toldTempo_ = 0;
    std::uint32_t toldNumerator_ = 0;
    std::uint32_t toldDenominator_ = 0;
    std::uint32_t channels_;
    double sourceRate_;
    double renderRate_;
    std::shared_ptr<InsertLaneLimiter> limiter_;
    std::shared_ptr<PostInsertsPlayerMetering> laneMeter_;
    InsertRenderPort port_;
    std::vector<std::vector<float>> output_;
    std::vector<std::vector<float>> block_;    // one source block after the chain
    std::vector<float> interleavedIn_;
    std::vector<float> converted_;             // interleaved render-rate frames waiting
    std::size_t convertedFrames_ = 0;
    soxr* converter_ = nullptr;
    std::string lastUnitName_;
    InsertsProgrammeDigest programme_;
    std::int64_t programmeLength_ = -1;
    bool programmeInOrder_ = true;
};

// A lane over the active slots of a chain: a render helper of its own with
// every slot's plug-in loaded, configured and restored (none when there is no
// slot). Throws what instantiation, configuration and restore throw, and
// CancellationError.
std::shared_ptr<InsertRenderLane> makeInsertRenderLane(const std::vector<AudioEffectSlotConfig>& activeSlots,
                                                       std::uint32_t channels, double sourceRate, double renderRate,
                                                       std::shared_ptr<InsertLaneLimiter> limiter,
                                                       std::shared_ptr<PostInsertsPlayerMetering> laneMeter,
                                                       std::stop_token stop = {});

// A lane over units that are already loaded (the live bindings of another
// lane): it shares their helper and loads nothing. The bindings must be one
// helper's whole chain in order, at this channel count and source rate;
// otherwise throws InsertsHostError::formatUnsupported.
std::shared_ptr<InsertRenderLane> makeInsertRenderLaneOver(const std::vector<AudioUnitLiveRenderBinding>& bindings,
                                                       std::uint32_t channels, double sourceRate, double renderRate,
                                                       std::shared_ptr<InsertLaneLimiter> limiter,
                                                       std::shared_ptr<PostInsertsPlayerMetering> laneMeter);

}  // namespace tarvello
