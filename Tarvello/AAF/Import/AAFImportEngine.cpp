/*
 * Takes an AAF project through one import: `run` wraps `runImport`, which goes through reader
 * tool, media checks, classification, cleanup, render, verification and store in a fixed order.
 * The timeline, the diagnostics, the role overrides and the routing are filled step by step, so a
 * later step relies on what the earlier ones wrote. Failures leave as exceptions, and `run`
 * replaces one that comes from a full work volume with an error naming that volume. A stop request
 * is asked for between the steps and polled inside the heavy ones through `CancellationFlag`.
 */
#include "Tarvello/AAF/Import/AAFImportEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <set>

#include <sys/stat.h>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/System/AllocatorTuning.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/AAF/Export/AAFExportPlanBuilder.h"
#include "Tarvello/AAF/ExportPlan/AAFExportTrackGrouping.h"
#include "Tarvello/AAF/Import/AAFEventSemanticProbe.h"
#include "Tarvello/AAF/Import/AAFTemporalCategories.h"
#include "Tarvello/AAF/Preparation/AAFPreparationEngine.h"
#include "Tarvello/AAF/Worker/AAFWorkerClient.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello {

namespace fs = std::filesystem;

// The stored pair starts at opening and -1.0, so the first report of 0 passes the throttle.
void AAFImportProgressReporter::report(AAFImportPhase phase, double fraction) {
    {
        std::lock_guard lock(lock_);
        // After 0.500 a report of 0.503 is dropped and one of 0.506 passes. A fraction below the
        // stored one is dropped too, so within a phase the bar moves back only through `force`.
        if (phase == phase_ && fraction < 1 && fraction < fraction_ + 0.005) return;
        // Stored only for reports that pass, so small steps add up against the last one delivered
        // instead of being dropped forever.
        phase_ = phase;
        fraction_ = fraction;
    }
    // Called after the lock is released: a callback that reports again would otherwise block on
    // the same mutex.
    if (callback_) callback_(phase, fraction);
}

// Also moves the stored pair, so later reports are throttled against the forced value.
void AAFImportProgressReporter::force(AAFImportPhase phase, double fraction) {
    {
        std::lock_guard lock(lock_);
        phase_ = phase;
        fraction_ = fraction;
    }
    if (callback_) callback_(phase, fraction);
}

namespace AAFImportEngine {
namespace {

// The flag a heavy step polls, set when the run is stopped.
class CancellationFlag {
public:
    // If the stop was already requested, the callback runs inside this constructor and the flag is
    // true from the start.
    explicit CancellationFlag(std::stop_token stop) : link_(stop, [this] { value_ = true; }) {}
    const std::atomic<bool>& value() const { return value_; }
    std::function<bool()> asCheck() const {
        // Captures `this`, so the returned function must not outlive the flag. The import keeps
        // each flag in a block around the call that polls it.
        return [this] { return value_.load(); };
    }

private:
    // Has to stay declared before `link_`: the callback can fire while `link_` is being built, and
    // on destruction `link_` goes first, waiting for a callback running on another thread, before
    // the value it writes disappears.
    std::atomic<bool> value_{false};
    std::stop_callback<std::function<void()>> link_;
};

constexpr const char* stemSeparator = " \u2014 ";

std::string formatNumber(const char* format, double value) {
    char text[64];
    plainSnprintf(text, sizeof text, format, value);
    return text;
}

// Gives events their stem role, both on the event and in `overrides` under its id. The order
// matters: exported tracks and probe results first, then the track check, then the fallback to
// Other, then the counts.
void applyClassification(AAFTimeline& timeline, AAFImportDiagnostics& diagnostics,
                         const AAFEventSemanticProbe::Classifications& classifications,
                         std::map<std::string, AAFStemRole>& overrides) {
    // A track this program exported holds one stem: its events go back to that
    // stem, so that what was delivered as Other does not come back as Voice.
    const auto exportedTracks = AAFExportPlanBuilder::trackNameOrigins(timeline);
    for (auto& event : timeline.events) {
        // An exported track whose origin has no role does not count here; its events take the
        // probe's answer like the others.
        if (const auto origin = exportedTracks.find(event.trackID);
            origin != exportedTracks.end() && origin->second.role != AAFStemRole::unclassified) {
            event.semanticDecision = AAFSemanticDecision{origin->second.role, 1.0, exportedTrackReason};
            overrides[event.id] = origin->second.role;
            continue;
        }
        const auto it = classifications.find(event.id);
        // An event the probe returned nothing for keeps the decision it came with and gets no
        // override here. If it is audible and has no role, the fallback below picks it up.
        if (it == classifications.end()) continue;
        event.semanticDecision = it->second.decision;
        overrides[event.id] = it->second.decision.role;
    }
    const AAFRenderCoverage coverage = renderCoverage(timeline);
    if (!coverage.eventsWithoutTrack.empty())
        throw AAFImportError::structuralFailure("events without resolvable track: " +
                                                std::to_string(coverage.eventsWithoutTrack.size()));
    // Each audible event leaves this loop with a role. One left unclassified at confidence 0.4
    // becomes Other at 0.4, one without a decision becomes Other at 0.0. Events that are not
    // audible are left as they are.
    for (auto& event : timeline.events) {
        if (!timeline.isEventAudible(event)) continue;
        if (event.semanticDecision && event.semanticDecision->role != AAFStemRole::unclassified) continue;
        const double confidence = event.semanticDecision ? event.semanticDecision->confidence : 0.0;
        overrides[event.id] = AAFStemRole::other;
        event.semanticDecision = AAFSemanticDecision{AAFStemRole::other, confidence, ambiguousReason};
    }
    // Counted in a pass of its own after the fallback, so events routed to Other are in the
    // figures.
    for (const auto& event : timeline.events) {
        if (!timeline.isEventAudible(event)) continue;
        if (const auto it = overrides.find(event.id); it != overrides.end())
            ++diagnostics.referenceSemanticCounts[std::string(rawValue(it->second))];
    }
}

// Events of exported tracks stay whole in their stem: splitting them again by
// content would move a part of a delivered stem into another one.
void keepExportedStems(const AAFTimeline& timeline, AAFCategoryIntervals& routing) {
    const auto exportedTracks = AAFExportPlanBuilder::trackNameOrigins(timeline);
    for (const auto& event : timeline.events) {
        const auto found = routing.find(event.id);
        // Only entries already in the routing are changed, none is added. Unlike in
        // `applyClassification`, a track whose origin has no role counts here too: its events stay
        // whole with the decision they were given.
        if (found == routing.end() || !event.semanticDecision || !exportedTracks.contains(event.trackID)) continue;
        // One segment from the event's start replaces the list. On a track exported as Music, an
        // event split into Music from 0 s and Voice from 4 s goes back to Music alone.
        found->second = {AAFCategorySegment{AAFRational::zero, *event.semanticDecision}};
    }
}

// Adds to the stereo counters and the notes without resetting them, so it is meant to run once for
// a diagnostics record.
void recordRender(AAFImportDiagnostics& diagnostics, const AAFStemRenderResult& render,
                  const AAFPreparedRenderPlan& prepared) {
    // A plan without stereo decisions counts as an empty list. `value_or` returns a copy, which
    // lives until the loop ends.
    for (const auto& decision : prepared.stereoDecisions.value_or(std::vector<AAFPreparedRenderPlan::StereoDecision>{})) {
        switch (decision.disposition) {
            case AAFPreparedRenderPlan::StereoDecision::Disposition::monoLeftRight: ++diagnostics.stereoHardPannedCount; break;
            case AAFPreparedRenderPlan::StereoDecision::Disposition::undetermined: ++diagnostics.stereoUndeterminedCount; break;
            case AAFPreparedRenderPlan::StereoDecision::Disposition::roleConflict: ++diagnostics.stereoRoleConflictCount; break;
        }
    }
    diagnostics.renderTargetSampleRate = render.plan.targetSampleRate;
    diagnostics.renderTargetReason = render.plan.targetRateReason;
    diagnostics.outputFrames = render.plan.outputFrames;
    // Replaces any start noted earlier by the one the render used.
    diagnostics.bounceStart = render.plan.bounceStart.description();
    diagnostics.notes.insert(diagnostics.notes.end(), render.notes.begin(), render.notes.end());
}

}  // namespace

fs::path makeStemsFolder(const fs::path& workDirectory) {
    const fs::path stems = workDirectory / "stems";
    // mkdir makes only the last folder of the path, so the work folder must exist already. Mode
    // 0700 gives access to the owner alone.
    if (::mkdir(stems.c_str(), 0700) != 0) {
        // Copied at once, because building the exception can change errno.
        const int error = errno;
        throw FileOperationError(error == EEXIST ? FileOperationError::Code::fileWriteFileExists
                                                 : FileOperationError::Code::fileWriteUnknown,
                                 stems, error);
    }
    return stems;
}

// Only puts paths together and creates nothing. The renderer, `verifyRender` and the result all
// take their paths from this one object, so the file names are decided here alone.
AAFStemRenderer::Output stemOutput(const fs::path& stemsFolder, const std::string& baseName,
                                   const std::vector<AAFStemRole>& roles) {
    AAFStemRenderer::Output output;
    output.fullMix = stemsFolder / (baseName + stemSeparator + "Full Mix.wav");
    for (AAFStemRole role : roles) output.stems[role] = stemsFolder / (baseName + stemSeparator + std::string(AAFExportPlanBuilder::roleWord(role)) + ".wav");
    return output;
}

// Gives nothing for an event without a decision. A duplicate reads like "e7 duplicates e2
// (residual -72.0 dBFS over 3.50 s)", followed by the arrow and the disposition.
std::optional<std::string> cleanupDescription(const std::string& eventID, const AAFCleanupDecisions& decisions) {
    const auto it = decisions.find(eventID);
    if (it == decisions.end()) return std::nullopt;
    const AAFCleanupDecision& decision = it->second;
    const std::string disposition(rawValue(decision.disposition));
    const std::string arrow = " \u2192 ";
    if (const auto* duplicate = std::get_if<AAFCleanupDuplicate>(&decision.kind))
        return eventID + " duplicates " + duplicate->originalEventID + " (residual " +
               formatNumber("%.1f", duplicate->residualDBFS) + " dBFS over " +
               formatNumber("%.2f", duplicate->coveredSeconds) + " s)" + arrow + disposition;
    if (const auto* silent = std::get_if<AAFCleanupSilent>(&decision.kind))
        return eventID + " silent (peak " + formatNumber("%.1f", silent->peakDBFS) + " dBFS)" + arrow + disposition;
    // The last kind is taken without a test: `std::get` throws if the decision holds something
    // else, so a new kind needs its own branch above.
    const auto& mixdown = std::get<AAFCleanupMixdown>(decision.kind);
    return eventID + " matches mixdown pattern " + mixdown.pattern + arrow + disposition;
}

void recordCleanup(AAFImportDiagnostics& diagnostics, const AAFCleanupAnalysis::Result& result) {
    // Counters and descriptions start afresh on each call, while the notes below are added to
    // those already there.
    diagnostics.cleanupDuplicateCount = diagnostics.cleanupSilentCount = diagnostics.cleanupMixdownCount = 0;
    for (const auto& [id, decision] : result.decisions) {
        if (std::holds_alternative<AAFCleanupDuplicate>(decision.kind)) ++diagnostics.cleanupDuplicateCount;
        if (std::holds_alternative<AAFCleanupSilent>(decision.kind)) ++diagnostics.cleanupSilentCount;
        if (std::holds_alternative<AAFCleanupMixdown>(decision.kind)) ++diagnostics.cleanupMixdownCount;
    }
    diagnostics.notes.insert(diagnostics.notes.end(), result.notes.begin(), result.notes.end());
    diagnostics.cleanupDescriptions.clear();
    // The id comes from the same map it is looked up in, so the description is present and can be
    // dereferenced.
    for (const auto& [id, decision] : result.decisions)  // the map is in ascending id
        diagnostics.cleanupDescriptions.push_back(*cleanupDescription(id, result.decisions));
}

// Essences without a file are left out of the source's map. If two essences share an id, `emplace`
// keeps the first one's file.
AAFCleanupAnalysis::Result runCleanupAnalysis(const AAFTimeline& timeline, const AAFCleanupPolicy& policy,
                                              const std::atomic<bool>& cancelled) {
    std::unordered_map<std::string, fs::path> files;
    for (const auto& essence : timeline.essences)
        if (essence.fileURL) files.emplace(essence.id, *essence.fileURL);
    AAFCleanupFileSampleSource source(std::move(files));
    return AAFCleanupAnalysis::run(timeline, policy, source, cancelled);
}

// Checks twice: first the error the renderer measured while it worked, then the one measured from
// the written files, which also covers what happened on the way to disk.
void verifyRender(AAFImportDiagnostics& diagnostics, const AAFStemRenderResult& render,
                  const AAFStemRenderer::Output& output, const std::atomic<bool>& cancelled) {
    diagnostics.integrityMaxError = render.numericMaxError;
    diagnostics.integrityRMSError = render.numericRMSError;
    // Written as "not within the bound" so that a NaN fails: every comparison with NaN is false,
    // and a plain "greater than" would let it pass. A maximum error of 3e-6 against the bound of
    // 2e-6 throws here.
    if (!(render.numericMaxError <= integrityMaximumError) || !(render.numericRMSError <= integrityMaximumRMSError))
        throw AAFImportError::integrityFailure(render.numericMaxError, render.numericRMSError);
    std::vector<fs::path> stems;
    for (AAFStemRole role : output.stemRoles()) stems.push_back(output.stems.at(role));
    const AAFNumericIntegrityReport report = measureNumericIntegrity(
        output.fullMix, stems, 65536, 8, cancelled, integrityMaximumError, integrityMaximumRMSError);
    if (!report.passed) throw AAFImportError::integrityFailure(report.maxAbsoluteError, report.rmsError);
}

namespace {

// A write that ran out of room fails in its own words wherever it happened (the
// reader tool taking the essence out, a stem, a copy): the user needs to hear
// that the work folder's volume, the temporary folder's, is full.
[[noreturn]] void rethrowNamingFullWorkVolume(const fs::path& workDirectory) {
    std::optional<int> writeError;
    std::string cause;
    try {
        // Throws the exception in flight again to sort it by type, so this function may only be
        // called from a catch block; with no exception in flight the program would terminate.
        throw;
    } catch (const CancellationError&) {
        // A cancelled import stays a cancellation, even when the volume happens to be full.
        throw;
    } catch (const FileOperationError& file) {
        // Compares the paths component by component. With the work folder /tmp/w, the file
        // /tmp/w/stems/a.wav lies inside, while /tmp/w2/a.wav differs at the second name and lies
        // outside.
        const auto [end, rest] = std::mismatch(workDirectory.begin(), workDirectory.end(), file.path().begin(),
                                               file.path().end());
        // An error code counts as evidence only for a file inside the work folder; a failed write
        // elsewhere says nothing about this volume.
        if (end == workDirectory.end()) writeError = file.posixError();
        cause = file.what();
    } catch (const std::exception& other) {
        cause = other.what();
    }
    const auto full = fullVolumeOf(workDirectory, writeError);
    // The inner handlers have ended, so this passes on the exception `run` caught, unchanged.
    if (!full) throw;
    // The path serves the message only, so a failure to resolve it must not throw and hide the
    // real cause.
    std::error_code ignored;
    const fs::path temporary = fs::weakly_canonical(TarvelloAuditIsolation::temporaryDirectory(), ignored);
    throw AAFImportError::temporaryVolumeFull(temporary.string(), full->string(), cause);
}

// Where each stage of an import starts on the bar, by the work it does. Measured on
// 32 tracks of 0.4-1.6 s clips (4,000 and 32,000 clips): the reader and the media
// checks take about 2 %, the classification 0.2-0.37 ms an event (the event probe
// a twentieth of it), the render about 1.4 ms a second of event audio; the
// verification and the store take the last 3 %.
struct ImportStages {
    static constexpr double readingEnd = progressReadingEnd;
    static constexpr double finishingStart = progressFinishingStart;
    double probeEnd = 0;
    double classificationEnd = 0;

    // Splits the bar between classification and render by their expected time. For 4,000 audible
    // events of 1 s that is 1.2 s against 5.6 s, a share of about 0.18, so the classification ends
    // near 0.21 and the probe near 0.058.
    explicit ImportStages(const AAFTimeline& timeline) {
        double events = 0, seconds = 0;
        for (const AAFClipEvent& event : timeline.events)
            if (timeline.isEventAudible(event)) {
                events += 1;
                // A negative duration counts as no time and cannot shrink the sum.
                seconds += std::max(0.0, event.duration.doubleValue());
            }
        const double classification = 0.3e-3 * events, render = 1.4e-3 * seconds;
        // Without any audible event both estimates are 0, and the fixed half avoids dividing 0 by
        // 0; the classification then ends at 0.51.
        const double share = classification + render > 0 ? classification / (classification + render) : 0.5;
        classificationEnd = readingEnd + (finishingStart - readingEnd) * share;
        probeEnd = readingEnd + (classificationEnd - readingEnd) * progressProbeShare;
    }
};

AAFImportResult runImport(const fs::path& url, const fs::path& workDirectory,
                          const std::optional<fs::path>& mediaSearchDirectory,
                          const AAFImportProgressReporter::Callback& progress, std::stop_token stop,
                          const RunEnvironment& environment) {
    LocalIntelligenceRuntime& runtime = environment.runtime ? *environment.runtime : LocalIntelligenceRuntime::shared();
    AAFImportProgressReporter reporter(progress);
    reporter.report(AAFImportPhase::opening, 0);

    // Loading the model overlaps the reader tool and the media steps.
    auto readiness = std::async(std::launch::async, [&runtime] {
        // The answer is not read; the call is made to get the model loaded. The future of
        // `std::async` waits in its destructor, so an exception from the steps below leaves this
        // function only after the loading has ended.
        return runtime.isAvailable(LocalIntelligenceSource::efficientATMN04);
    });

    const AAFWorkerClient client = AAFWorkerClient::forProject(url);
    AAFTimeline timeline = client.run(
        url, workDirectory, mediaSearchDirectory ? *mediaSearchDirectory : url.parent_path(),
        [&](const AAFWorkerProtocol::Progress& p) {
            // A phase name other than the first two is shown as resolving.
            const AAFImportPhase phase = p.phase == "opening"          ? AAFImportPhase::opening
                                         : p.phase == "reconstructing" ? AAFImportPhase::reconstructing
                                                                       : AAFImportPhase::resolving;
            // The reader's own 0 to 1 is squeezed into the first part of the bar: 0.5 there is
            // 0.025 here.
            reporter.report(phase, ImportStages::readingEnd * std::clamp(p.fraction, 0.0, 1.0));
        },
        stop);
    throwIfCancelled(stop);

    AAFImportDiagnostics diagnostics;
    AAFImportFacts::collectTimelineFacts(diagnostics, timeline);
    // All render-affecting features are collected before throwing, so that the error names every
    // one, and this comes before the costly steps.
    std::vector<std::string> renderAffecting;
    for (const auto& feature : timeline.unsupportedFeatures)
        if (feature.severity == AAFUnsupportedFeature::Severity::renderAffecting) renderAffecting.push_back(feature.description);
    if (!renderAffecting.empty()) throw AAFImportError::unsupportedOperations(std::move(renderAffecting));

    checkMedia(timeline, diagnostics, url, mediaSearchDirectory, workDirectory / "essences");
    std::map<fs::path, AAFMediaVersion> versions;
    {
        CancellationFlag flag(stop);
        // Taken before the analysis and the render, and handed to the store at the end, so the
        // prepared project carries the versions as they were ahead of that work.
        versions = captureSourceVersions(timeline, audibleEssenceIDs(timeline), flag.value());
    }
    throwIfCancelled(stop);
    // The probe needs the model, so the loading must be over by now. `wait` hands on neither the
    // answer nor an exception.
    readiness.wait();

    const ImportStages stages(timeline);
    const auto within = [](double from, double to, double f) { return from + (to - from) * std::clamp(f, 0.0, 1.0); };
    reporter.report(AAFImportPhase::analyzing, ImportStages::readingEnd);
    // The probe and the temporal categories read many of the same windows.
    AAFAnalysisCache analysis;
    const auto classifications = AAFEventSemanticProbe::probe(
        timeline,
        [&](double f) { reporter.report(AAFImportPhase::analyzing, within(ImportStages::readingEnd, stages.probeEnd, f)); },
        runtime, analysis, stop);
    // No classifications at all end the import, whereas a single event without one only falls back
    // to Other.
    if (!classifications) throw AAFImportError::classificationUnavailable();
    throwIfCancelled(stop);
    std::map<std::string, AAFStemRole> overrides;
    applyClassification(timeline, diagnostics, *classifications, overrides);

    AAFCategoryIntervals routing = AAFTemporalCategories::categorize(
        timeline,
        [&](double f) {
            reporter.report(AAFImportPhase::analyzing, within(stages.probeEnd, stages.classificationEnd, f));
        },
        runtime, analysis, stop);
    // The render needs the memory more: what the analysis decoded and resampled goes back.
    analysis.releaseSamples();
    giveBackFreedMemory();
    // Must follow `categorize`, whose segments it replaces, and come before the facts, the stem
    // roles and the render plan, which all read the routing.
    keepExportedStems(timeline, routing);

    AAFImportFacts::recordTemporalRouting(diagnostics, timeline, routing);
    std::size_t intervals = 0;
    for (const auto& [id, list] : routing) intervals += list.size();
    diagnostics.notes.push_back("Temporal categories: " + std::to_string(intervals) + " interval(s) across " +
                                std::to_string(routing.size()) +
                                " audible event(s); reference limiter gain preserved");
    const fs::path stemsFolder = makeStemsFolder(workDirectory);
    const std::vector<AAFStemRole> roles = outputStemRoles(timeline, routing);
    if (roles.empty()) {
        // A project silenced by its own mixer says what silenced it.
        if (!timeline.events.empty() &&
            std::none_of(timeline.events.begin(), timeline.events.end(), [&](const auto& e) { return timeline.isEventAudible(e); }))
            throw AAFImportError::nothingAudible(silencedTracks(timeline));
        // Also reached by a timeline without events, which has no mixer setting to blame.
        throw AAFImportError::structuralFailure("no audible events to render");
    }
    const AAFStemRenderer::Output output = stemOutput(stemsFolder, url.stem().string(), roles);

    AAFCleanupDecisions cleanup;
    const auto defaults = environment.defaults ? environment.defaults : Defaults::standard();
    const AAFCleanupPolicy policy = AAFCleanupPolicy::fromDefaults(*defaults);
    // With an inactive policy no samples are read for cleanup, and the render plan gets an empty
    // set of decisions.
    if (policy.isActive()) {
        CancellationFlag flag(stop);
        const auto result = runCleanupAnalysis(timeline, policy, flag.value());
        throwIfCancelled(stop);
        recordCleanup(diagnostics, result);
        cleanup = result.decisions;
    }

    AAFPreparedRenderPlan prepared;
    AAFStemRenderResult render;
    {
        CancellationFlag flag(stop);
        // Roles, routing and cleanup meet in this plan. It serves both the render and the stored
        // project, so the two cannot differ.
        prepared = AAFPreparationEngine::prepare(timeline, overrides, routing, cleanup);
        reporter.report(AAFImportPhase::rendering, stages.classificationEnd);
        render = AAFStemRenderer::render(
            prepared, output,
            [&](double f) {
                reporter.report(AAFImportPhase::rendering, within(stages.classificationEnd, ImportStages::finishingStart, f));
            },
            flag.asCheck());
    }
    throwIfCancelled(stop);
    recordRender(diagnostics, render, prepared);
    reporter.report(AAFImportPhase::verifying, ImportStages::finishingStart);

    {
        CancellationFlag flag(stop);
        verifyRender(diagnostics, render, output, flag.value());
    }

    std::shared_ptr<AAFPreparedProjectPending> pending;
    {
        CancellationFlag flag(stop);
        const AAFPreparedProjectStore store(environment.preparedProjectRoot);
        // Runs only once the render has passed its checks, and is given the essences folder, which
        // therefore may not be removed any earlier.
        pending = store.create(prepared, diagnostics, versions, workDirectory / "essences", flag.asCheck());
    }
    // A pending project let go here discards itself.
    throwIfCancelled(stop);

    std::error_code ignored;
    // A folder that cannot be removed does not fail an import that is otherwise complete.
    fs::remove_all(workDirectory / "essences", ignored);
    reporter.force(AAFImportPhase::verifying, 1.0);

    AAFImportResult result;
    for (AAFStemRole role : output.stemRoles()) result.stems.emplace_back(role, output.stems.at(role));
    result.fullMixURL = output.fullMix;
    result.workDirectory = workDirectory;
    // Moved only now, after the store and the recording steps have used it.
    result.diagnostics = std::move(diagnostics);
    result.preparedProject = std::move(pending);
    return result;
}

}  // namespace

AAFImportResult run(const fs::path& url, const fs::path& workDirectory, const std::optional<fs::path>& mediaSearchDirectory,
                    const AAFImportProgressReporter::Callback& progress, std::stop_token stop,
                    const RunEnvironment& environment) {
    try {
        return runImport(url, workDirectory, mediaSearchDirectory, progress, stop, environment);
    } catch (...) {
        rethrowNamingFullWorkVolume(workDirectory);
    }
}

}  // namespace AAFImportEngine
}  // namespace tarvello
