#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "Tarvello/AAF/Import/AAFImportChecks.h"
#include "Tarvello/AAF/Import/AAFImportResult.h"
#include "Tarvello/AAF/Preparation/AAFCleanupAnalysis.h"
#include "Tarvello/AAF/Preparation/AAFCleanupPolicy.h"
#include "Tarvello/AAF/Render/AAFStemRenderer.h"

namespace tarvello {

class Defaults;
class LocalIntelligenceRuntime;

// Throttles an import's progress: a report in the same phase below 1 that is
// less than 0.005 past the last one is dropped; a phase change always passes.
// The callback runs outside the lock, on the reporting thread.
class AAFImportProgressReporter {
public:
    using Callback = std::function<void(AAFImportPhase, double)>;
    explicit AAFImportProgressReporter(Callback callback) : callback_(std::move(callback)) {}
    void report(AAFImportPhase phase, double fraction);
    // Sets the pair without throttling and passes it on.
    void force(AAFImportPhase phase, double fraction);

private:
    std::mutex lock_;
    AAFImportPhase phase_ = AAFImportPhase::opening;
    double fraction_ = -1.0;
    Callback callback_;
};

namespace AAFImportEngine {

// The bar: reading ends at the first, the verification starts at the second; between
// them the classification and the render share it by their work, the event probe
// taking the first share of the classification's.
inline constexpr double progressReadingEnd = 0.05;
inline constexpr double progressFinishingStart = 0.97;
inline constexpr double progressProbeShare = 0.05;

inline constexpr float integrityMaximumError = 2e-6f;
inline constexpr double integrityMaximumRMSError = 5e-7;
inline constexpr const char* ambiguousReason = "ambiguous \u2014 routed to Other and reported";
inline constexpr const char* exportedTrackReason = "stem of the track an earlier export made";

// What a run uses besides its inputs; every absent member takes the application's own.
struct RunEnvironment {
    LocalIntelligenceRuntime* runtime = nullptr;
    std::shared_ptr<const Defaults> defaults{};  // where the cleanup policy is read
    std::optional<std::filesystem::path> preparedProjectRoot;
};

// One import: reader tool, media checks, classification, render, verification
// and the prepared project. Runs on the caller's thread; `progress` may be
// called from other threads. Throws AAFImportError, CancellationError and the
// errors of the step that failed; never removes the work folder.
AAFImportResult run(const std::filesystem::path& url, const std::filesystem::path& workDirectory,
                    const std::optional<std::filesystem::path>& mediaSearchDirectory,
                    const AAFImportProgressReporter::Callback& progress, std::stop_token stop = {},
                    const RunEnvironment& environment = {});

// "Reel 3 — Music.wav" and "Reel 3 — Full Mix.wav" in `stemsFolder`.
AAFStemRenderer::Output stemOutput(const std::filesystem::path& stemsFolder, const std::string& baseName,
                                   const std::vector<AAFStemRole>& roles);
// Creates "stems" inside the work folder with one mkdir: an entry already there fails.
std::filesystem::path makeStemsFolder(const std::filesystem::path& workDirectory);

std::optional<std::string> cleanupDescription(const std::string& eventID, const AAFCleanupDecisions& decisions);
// Counts, notes and the descriptions in ascending event id into the diagnostics.
void recordCleanup(AAFImportDiagnostics& diagnostics, const AAFCleanupAnalysis::Result& result);
AAFCleanupAnalysis::Result runCleanupAnalysis(const AAFTimeline& timeline, const AAFCleanupPolicy& policy,
                                              const std::atomic<bool>& cancelled);

// The render's own figures into the diagnostics, then both bounds; then the
// written files read back. Throws AAFImportError integrityFailure.
void verifyRender(AAFImportDiagnostics& diagnostics, const AAFStemRenderResult& render,
                  const AAFStemRenderer::Output& output, const std::atomic<bool>& cancelled);

}  // namespace AAFImportEngine
}  // namespace tarvello
