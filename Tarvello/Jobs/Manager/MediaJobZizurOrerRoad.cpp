#include "Tarvello/Jobs/Manager/MediaJobZizurOrerRoad.h"

#include <algorithm>
#include <cctype>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Matching/ZizurOrerBed.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Tarvello/StackSum/StackSumDelivery.h"
#include "Tarvello/StackSum/StackSumOutputVerification.h"

namespace tarvello {

namespace {

namespace fs = std::filesystem;

const Logger& bedRoadLog() {
    static const Logger logger("processing");
    return logger;
}

// The two temporary files of the road, gone whatever way it ends.
struct BedRoadFiles {
    std::optional<fs::path> summed;
    std::optional<fs::path> bed;
    ~BedRoadFiles() {
        AudioExporter::removeItemIfPresent(summed);
        JobManager::removeItemIfPresent(bed);
    }
};

// The bed as main layer, the job's other tracks over it, through the stem-sum
// render: in memory when the stack fits, else through stage files.
StackSumRenderer::BedMix sumBed(const MediaJobRun& run, const ZizurOrerBed& bed,
                                const std::function<void(double)>& progress, std::stop_token stop,
                                std::vector<std::string>& levelNotes) {
    StackSumRenderer::MixRequest request;
    request.additional = run.additionalTrackURLs;
    if (run.audioPlan) request.target = run.audioPlan->loudness;
    request.applyInserts = true;
    request.inserts = run.stackSumInsertsConfig;
    request.routing = run.stackSumRouting;
    request.duckSpeechTracks = run.duckSpeechTrackNumbers;
    request.onInsertsNote = run.noteAppender;
    request.progress = progress;
    StackSumRenderer::BedCallbacks callbacks;
    // The sum's level is told once the movie is written.
    callbacks.onLoudness = [&levelNotes](const LoudnessOutcome& outcome) {
        for (std::string& line : JobManager::loudnessNotes(outcome)) levelNotes.push_back(std::move(line));
    };
    callbacks.onDeviationNote = [&levelNotes](const std::string& note) { levelNotes.push_back(note); };
    if (bed.samples)
        return StackSumRenderer::renderBed(*bed.samples, bed.channels, bed.sampleRate, request, callbacks, stop);

    // A bed file is the main track itself, on the same progress scale as a bed in memory.
    request.main = *bed.url;
    request.memoryMarks = {0.61, 0.715, 0.75};
    request.stagedScale = [](double p) { return 0.4 + 0.35 * p; };
    const StackSumRenderer::MixFile mix = StackSumRenderer::renderMix(request, stop);
    if (const auto outcome = StackSumRenderer::loudnessOutcome(mix.report, request.target); outcome && callbacks.onLoudness)
        callbacks.onLoudness(*outcome);
    if (mix.report.deviationNote && callbacks.onDeviationNote) callbacks.onDeviationNote(*mix.report.deviationNote);
    return {mix.url, mix.channels, mix.sampleRate};
}

// PCM into the picture when the job's own audio is a PCM file and its plan (if any) asks for PCM, else AAC 256.
AudioConversionPlan muxPlanFor(const MediaJobRun& run) {
    std::string extension = run.sourceAudioURL->extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    extension = ascii::lowercased(extension);
    const bool pcmSource = extension == "wav" || extension == "aiff" || extension == "aif" || extension == "caf";
    const bool pcmPlan = !run.audioPlan || run.audioPlan->codec.kind == AudioConversionPlan::Codec::Kind::pcm;
    AudioConversionPlan plan;
    plan.codec = pcmSource && pcmPlan ? AudioConversionPlan::Codec::pcm() : AudioConversionPlan::Codec::aac(256);
    std::string working = run.workingURL.extension().string();
    if (!working.empty()) working.erase(0, 1);
    plan.fileExtension = working;
    return plan;
}

// Noted on the main thread, in the order asked; a job that is gone gets nothing.
void noteHint(const std::weak_ptr<Job>& job, std::string_view key) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, [job, key = std::string(key)] { JobManager::appendHint(job, key); },
                              Qt::QueuedConnection);
}

}  // namespace

ZizurOrerQuality zizurOrerQualityFor(const std::optional<ZizurOrerQuality>& jobQuality, const Defaults& defaults) {
    if (jobQuality) return *jobQuality;
    return defaults.string("zizurOrer.quality") == "precise" ? ZizurOrerQuality::precise : ZizurOrerQuality::fast;
}

void runZizurOrerRoad(const MediaJobRun& run, ProgressGate& gate, const std::function<void(double)>& progress,
                      std::stop_token stop) {
    const ZizurOrerQuality quality = zizurOrerQualityFor(run.zizurOrerQuality, *TarvelloTestEnvironment::defaults());
    ZizurOrerBed::Options options;
    // The picture detectors read under the job's lease.
    if (run.lease)
        options.duplicateLease = [lease = run.lease]() -> std::shared_ptr<void> { return lease->duplicate(); };
    ZizurOrerBed bed = ZizurOrerBed::prepare(*run.sourceVideoURL, *run.sourceAudioURL, quality, progress, stop, options);
    BedRoadFiles files;
    files.bed = bed.url;
    if (!bed.samples && !bed.url)
        throw ZizurOrerError::renderFailed(localized("error.zizurOrer.bedWithoutSource"));
    bedRoadLog().info("Musikbett: " + bed.plan.diagnostics);

    std::vector<std::string> levelNotes;
    const StackSumRenderer::BedMix summed = sumBed(run, bed, progress, stop, levelNotes);
    files.summed = summed.url;
    bed.samples.reset();  // summed; only the bed's flags are read from here on
    PassthroughMuxer::mux(*run.sourceVideoURL, summed.url, run.workingURL, muxPlanFor(run), run.videoPlan,
                          std::nullopt, 0, run.loudnessNotes, progress, stop, MediaIO::pool(),
                          {run.audioPlan ? run.audioPlan->loudness : std::nullopt, run.noteAppender, run.passReporter});
    if (!run.additionalTrackURLs.empty())
        StackSumRenderer::verifyOutput(run.workingURL, StackSumRenderer::OutputKind::video, *run.sourceAudioURL,
                                       summed.channels, stop);
    tellDelivered(run, std::move(levelNotes));

    const std::weak_ptr<Job> job = run.job;
    if (bed.activeRangeApplied) noteHint(job, "hint.job.hookActiveRange");
    if (bed.plan.shortTrack) noteHint(job, "hint.job.hookShortTrack");
    AudioExporter::removeItemIfPresent(files.summed);
    files.summed.reset();
    JobManager::removeItemIfPresent(files.bed);
    files.bed.reset();
    gate.beginValidating();
    throwIfCancelled(stop);
}

}  // namespace tarvello
