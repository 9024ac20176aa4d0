#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Tarvello/Media/LocalIntelligence/CoreMLModelBox.h"
#include "Tarvello/Media/LocalIntelligence/LocalAudioFeatureExtractor.h"
#include "Tarvello/Media/LocalIntelligence/LocalAudioSemanticEvidence.h"
#include "Tarvello/Media/LocalIntelligence/SlateOCRProbe.h"
#include "VadeziMixer/Engine/VadeziSemanticTimeline.h"
#include "VadeziMixer/Engine/VadeziUpmixPhase.h"

namespace tarvello {

// What the on-device audio model made of a whole file.
struct FileSemanticEvidence {
    AAFSemanticEvidence scores;
    bool isActive = false;  // the model ships active; a shadow model's scores are not to be used
    friend bool operator==(const FileSemanticEvidence&, const FileSemanticEvidence&) = default;
};

// A list of window scores, and whether the model ships active (false without a list).
struct LocalSemanticAnswer {
    std::optional<std::vector<LocalAudioSemanticEvidence>> evidence;
    bool isActive = false;
};

// A tensor whose shape does not fit its values.
class LocalIntelligenceRuntimeError : public std::runtime_error {
public:
    LocalIntelligenceRuntimeError() : std::runtime_error("invalidTensorShape") {}
};

struct AudioFileInfo {
    double sampleRate = 0;
    std::int64_t length = 0;  // frames
};

// Each score: 0.65 × its mean over the list + 0.35 × its largest value, clamped
// to 0…1; none for an empty list.
std::optional<LocalAudioSemanticScores> aggregateSemanticEvidence(const std::vector<LocalAudioSemanticEvidence>& list);

// The one place where the audio model runs: availability, batches of log-mel
// windows into six content scores per window, and a cache of the last 512
// results by key. All of it is serialized: at most one batch is predicted at a
// time and a lookup waits while one runs.
class LocalIntelligenceRuntime {
public:
    static constexpr std::size_t cacheLimit = 512;
    static constexpr int timelineWindowCap = 17280;
    static constexpr std::string_view fileSummaryPrefix = "vadezi-efficientat-mn04-3sample";
    static constexpr std::string_view timelinePrefix = "vadezi-adaptive-efficientat-mn04-v4-w10-h1p25";
    // The audio model's contract: log-mel windows in, per-class logits out.
    static constexpr std::string_view modelInputName = "log_mel";
    static constexpr std::string_view modelOutputName = "logits";

    // The runtime of the model described by the resources' "EfficientATMN04" manifest.
    explicit LocalIntelligenceRuntime(std::filesystem::path resources);
    // The process's runtime over the bundle's resources.
    static LocalIntelligenceRuntime& shared();

    bool isAvailable(LocalIntelligenceSource source);
    LocalSemanticAnswer cachedSemanticEvidence(const std::string& key);
    // Throws CancellationError; every other failure answers none.
    LocalSemanticAnswer inferSemanticEvidence(const std::vector<LocalTimedMLTensor>& tensors, const std::string& key,
                                              std::stop_token stop = {});
    void storeSemanticEvidence(const std::string& key, std::vector<LocalAudioSemanticEvidence> list);

    CoreMLModelBox& semanticModel() { return semanticModel_; }
    // "<variant>-<12 digest characters>" of this runtime's manifest, "none" without one.
    const std::string& modelFingerprint() const { return fingerprint_; }

    // A summary of a file from at most three 10-second windows (start, middle,
    // end), under `key` or the file's own key. Throws CancellationError.
    std::optional<FileSemanticEvidence> fileSemanticEvidence(const std::filesystem::path& file,
                                                             const std::optional<std::string>& key,
                                                             std::stop_token stop);
    // Scores every 1.25 s over the whole program for the adaptive upmix; none
    // unless every window was read and scored by an active model. Throws CancellationError.
    std::optional<VadeziSemanticTimeline> vadeziAdaptiveEvidence(
        const std::filesystem::path& file, const std::function<void(double, VadeziUpmixPhase)>& progress,
        std::stop_token stop = {});

    // The shared runtime's file summary under the file's own key; none when no
    // model answers, and on a stop.
    static std::optional<FileSemanticEvidence> fileSemanticEvidence(const std::filesystem::path& file,
                                                                    std::stop_token stop = {});

    // The start frames of the file summary's windows: start, middle and end, or only 0.
    static std::vector<std::int64_t> summaryWindowStarts(std::int64_t length, double sampleRate);
    // The start frames of the adaptive timeline: every 1.25 s and the last
    // possible start; none when more than the cap of windows would be needed.
    // `needed` is the number of starts listed when the cap was reached.
    static std::optional<std::vector<std::int64_t>> timelineWindowStarts(std::int64_t length, double sampleRate,
                                                                        std::size_t* needed = nullptr);

    static std::optional<AudioFileInfo> audioFileInfo(const std::filesystem::path& file);
    // One tensor per start that could be read (mixed to mono), in order; stops early on a stop.
    static std::vector<LocalTimedMLTensor> windowTensors(const std::filesystem::path& file,
                                                         const std::vector<std::int64_t>& starts,
                                                         std::int64_t frameCount, double sampleRate,
                                                         std::stop_token stop = {});
    // The model's input array of the values in that shape. Throws
    // LocalIntelligenceRuntimeError unless the shape is non-empty, has no
    // negative dimension and its product equals the number of values.
    static LocalMLTensor makeMultiArray(const std::vector<float>& values, const std::vector<std::int64_t>& shape);

    // Freshness key of a file for one analysis: the prefix, the standardized path,
    // the size in bytes and the content modification time in seconds since 1970,
    // joined by "|"; "-1" and "-1.0" when the file's status cannot be read.
    static std::string cacheKey(const std::filesystem::path& file, std::string_view prefix);
    // The modification time as the key writes it: the shortest text that reads back
    // as the same double, always with a fraction or an exponent.
    static std::string timeText(double seconds);

private:
    static std::vector<LocalTimedMLTensor> readWindows(const std::filesystem::path& file, std::int64_t length,
                                                       const std::vector<std::int64_t>& starts,
                                                       std::int64_t frameCount, double sampleRate,
                                                       std::stop_token stop);
    bool isActiveLocked() const;
    void storeLocked(const std::string& key, std::vector<LocalAudioSemanticEvidence> list);

    std::mutex executor_;
    CoreMLModelBox semanticModel_;
    std::string fingerprint_;
    std::map<std::string, std::vector<LocalAudioSemanticEvidence>> semanticCache_;
    std::deque<std::string> semanticCacheOrder_;
};


}  // namespace tarvello
