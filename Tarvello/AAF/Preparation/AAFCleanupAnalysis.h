#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Tarvello/AAF/Preparation/AAFCleanupDecision.h"
#include "Tarvello/AAF/Preparation/AAFCleanupPolicy.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"

namespace tarvello {

class PlanarSoundFile;

// Mono samples of an essence, by source frame.
class AAFCleanupSampleSource {
public:
    virtual ~AAFCleanupSampleSource() = default;
    // The channel, or the mean of all channels without one (or one outside the
    // file); fewer frames at the end of the file, none past it.
    virtual std::vector<float> read(const std::string& essenceID, std::optional<std::int64_t> channel,
                                    std::int64_t startFrame, std::int64_t frameCount) = 0;
};

// Reads the essences' files through the media layer, at most 48 open at once
// (the least recently used closes first).
class AAFCleanupFileSampleSource : public AAFCleanupSampleSource {
public:
    static constexpr std::size_t maximumOpenFiles = 48;

    explicit AAFCleanupFileSampleSource(std::unordered_map<std::string, std::filesystem::path> urls);
    ~AAFCleanupFileSampleSource() override;
    // Throws AAFCleanupAnalysis::MissingSource for an essence without a file,
    // and the media layer's errors.
    std::vector<float> read(const std::string& essenceID, std::optional<std::int64_t> channel,
                            std::int64_t startFrame, std::int64_t frameCount) override;
    std::size_t openFileCount() const { return open_.size(); }
    const std::vector<std::string>& accessOrder() const { return accessOrder_; }

private:
    std::unordered_map<std::string, std::filesystem::path> urls_;
    std::unordered_map<std::string, std::unique_ptr<PlanarSoundFile>> open_;
    std::vector<std::string> accessOrder_;
};

namespace AAFCleanupAnalysis {

// A pass needed the samples of an essence that has no file.
class MissingSource : public std::runtime_error {
public:
    explicit MissingSource(std::string essenceID);
    const std::string& essenceID() const { return essenceID_; }

private:
    std::string essenceID_;
};

struct Result {
    AAFCleanupDecisions decisions;
    std::vector<std::string> notes;
};

struct DuplicateMeasurement {
    double residualDBFS = 0;
    double coveredSeconds = 0;
    AAFRational comparedDuration;
};

// Throws CancellationError when `cancelled` is set, MissingSource, and the
// source's read errors; all or nothing.
Result run(const AAFTimeline& timeline, const AAFCleanupPolicy& policy, AAFCleanupSampleSource& source,
           const std::atomic<bool>& cancelled);

// `pattern` in `name` with no letter directly before or after it.
bool matchesPattern(std::string_view name, std::string_view pattern);
// The largest absolute mono sample the event plays (linear).
float peakLevel(const AAFClipEvent& event, const AAFSourceEssence& essence, AAFCleanupSampleSource& source);
// Whether `candidate` repeats `container` over [rangeStart, rangeEnd) seconds,
// up to one gain factor per block when the policy allows it.
std::optional<DuplicateMeasurement> compareContent(const AAFClipEvent& container, const AAFRational& rate,
                                                   const AAFClipEvent& candidate, const AAFCleanupPolicy& policy,
                                                   AAFCleanupSampleSource& source, double rangeStart,
                                                   double rangeEnd);
// The candidate's range in seconds when it lies inside the container and is not empty.
std::optional<std::pair<double, double>> containedRange(const AAFClipEvent& container, const AAFClipEvent& candidate);
// Checks the structure of every duplicate decision against the timeline as it
// is now; throws AAFStemRenderError invalidTimeline
// "cleanup duplicate requires renewed full-source analysis".
void validateDuplicateProofs(const AAFCleanupDecisions& decisions, const AAFTimeline& timeline);

std::vector<AAFCleanupDecision> duplicateDecisions(const AAFCleanupDecisions& decisions);
std::vector<AAFCleanupDecision> silentDecisions(const AAFCleanupDecisions& decisions);
std::vector<AAFCleanupDecision> mixdownDecisions(const AAFCleanupDecisions& decisions);

}  // namespace AAFCleanupAnalysis
}  // namespace tarvello
