#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarvello/AAF/Import/AAFImportDiagnostics.h"
#include "Tarvello/AAF/Import/AAFImportResult.h"
#include "Tarvello/AAF/Preparation/AAFPreparedRenderPlan.h"
#include "Tarvello/Foundation/Output/AAFMediaVersion.h"

namespace tarvello {

// What would make a render incomplete.
struct AAFRenderCoverage {
    bool passed = true;
    std::vector<std::string> unclassifiedAudibleEvents;
    std::vector<std::string> eventsWithoutTrack;
    std::vector<AAFUnsupportedFeature> renderAffectingFeatures;
};

// Whether the stems add up to the full mix, over a few windows of every file.
struct AAFNumericIntegrityReport {
    bool passed = false;
    std::int64_t sampleCount = 0;  // frames × channels compared
    float maxAbsoluteError = 0;
    double rmsError = 0;
};

using AAFCategoryIntervals = std::map<std::string, std::vector<AAFCategorySegment>>;

namespace AAFImportEngine {

AAFRenderCoverage renderCoverage(const AAFTimeline& timeline);

// Why each track that holds clips is not heard, where no clip of the timeline is:
// its mute, a solo on other tracks, or the mutes of all its clips.
std::vector<AAFImportError::Silenced> silencedTracks(const AAFTimeline& timeline);

// Throws the media layer's errors for a file that cannot be opened or read, and
// AAFStemRenderError cancelled; a shape mismatch is a failed report.
AAFNumericIntegrityReport measureNumericIntegrity(const std::filesystem::path& fullMix,
                                                  const std::vector<std::filesystem::path>& stems,
                                                  std::uint32_t windowFrames, std::int64_t windowCount,
                                                  const std::atomic<bool>& cancelled, float maximumAbsoluteError,
                                                  double maximumRMSError);
// The window starts the measurement visits for files of `frames` frames.
std::vector<std::int64_t> integrityWindowStarts(std::int64_t frames, std::int64_t windowFrames, std::int64_t windowCount);

// The stems to write: the roles of the audible events' intervals, music, sounds, voice, other.
std::vector<AAFStemRole> outputStemRoles(const AAFTimeline& timeline, const AAFCategoryIntervals& intervals);

// Where a project's external media are searched, and the only places they are
// read from: the media folder, the project's folder and "res" beside that folder.
std::vector<std::filesystem::path> mediaSearchFolders(const std::filesystem::path& projectFile,
                                                      const std::optional<std::filesystem::path>& mediaFolder);
// Resolves external media, notes what was found and refuses the import when an
// audible clip has no file. Embedded media are read only below
// `extractedFolder`. Throws AAFImportError.
void checkMedia(AAFTimeline& timeline, AAFImportDiagnostics& diagnostics, const std::filesystem::path& projectFile,
                const std::optional<std::filesystem::path>& mediaFolder, const std::filesystem::path& extractedFolder);
std::set<std::string> audibleEssenceIDs(const AAFTimeline& timeline);
// A version of every file that events of positive duration play. Throws
// CancellationError, and AAFImportError for an audible file that cannot be versioned.
std::map<std::filesystem::path, AAFMediaVersion> captureSourceVersions(const AAFTimeline& timeline,
                                                                       const std::set<std::string>& audibleEssences,
                                                                       const std::atomic<bool>& cancelled);

}  // namespace AAFImportEngine

namespace AAFImportFacts {

// The project's identity, clock, bounce start and counts.
void collectTimelineFacts(AAFImportDiagnostics& diagnostics, const AAFTimeline& timeline);
// Stereo pairs, intervals per category and confidence, ambiguous events.
void recordTemporalRouting(AAFImportDiagnostics& diagnostics, const AAFTimeline& timeline,
                           const AAFCategoryIntervals& intervals);
// "<0.5", "0.5–0.7", "0.7–0.9", "≥0.9".
std::string confidenceBucket(double confidence);

}  // namespace AAFImportFacts
}  // namespace tarvello
