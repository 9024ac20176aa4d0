#include "Tarvello/Jobs/Manager/MediaJobZizurOrerRoad.h"

#include <algorithm>
#include <cctype>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Matching/ZizurOrerBed.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Tarvello/StackSum/StackSumDucking.h"
#include "Tarvello/StackSum/StackSumEngine.h"
#include "Tarvello/StackSum/StackSumInserts.h"
#include "Tarvello/StackSum/StackSumRenderer.h"
#include "Tarvello/StackSum/StackSumRoadDecision.h"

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

struct SummedAudio {
    fs::path url;
    double sampleRate = 0;
    int channels = 0;
};

// The bed as main track, the job's other tracks over it, in memory.
SummedAudio sumBed(const MediaJobRun& run, ZizurOrerBed& bed, std::stop_token stop) {
    std::vector<DecodedTrack> decoded;
    if (bed.samples) {
        decoded.push_back(DecodedTrack{std::move(*bed.samples), bed.sampleRate, bed.channels, true});
        bed.samples.reset();
    } else {
        decoded.push_back(StackSumRenderer::decode(*bed.url, true));
    }
    for (const auto& track : run.additionalTrackURLs) {
        throwIfCancelled(stop);
        decoded.push_back(StackSumRenderer::decode(track, false));
    }
    const double rate = decoded.front().sampleRate;
    const int channels = StackSumRenderer::outputChannelCount(decoded);
    std::vector<StackTrack> tracks;
    tracks.reserve(decoded.size());
    for (auto& track : decoded) tracks.push_back(StackSumRenderer::conform(std::move(track), channels, rate));
    decoded.clear();
    // The music goes down under the tracks marked as speech.
    std::vector<std::vector<float>> speech;
    for (const auto number : run.duckSpeechTrackNumbers)
        if (number >= 1 && number < std::int64_t(tracks.size())) speech.push_back(tracks[std::size_t(number)].samples);
    if (!speech.empty()) {
        const auto frames = static_cast<long long>(tracks.front().samples.size() / std::size_t(channels));
        StackSumDucking::apply(tracks.front().samples, channels,
                               StackSumDucking::gains(speech, channels, frames, rate), rate);
    }
    throwIfCancelled(stop);

    StackSumEngine::Parameters parameters;
    if (run.audioPlan) parameters.target = run.audioPlan->loudness;
    parameters.defaultCeilingDBTP = -1.0;
    parameters.limitMarginDB = 0.3;
    parameters.limiterGRWarningDB = 3.0;
    parameters.limiterGRBudgetDB = 6.0;
    parameters.sampleRate = rate;
    parameters.channels = channels;
    parameters.targetToleranceDB = 1.0;
    const StackSumRouting routing = run.stackSumRouting ? *run.stackSumRouting : persistedStackSumRouting();
    const InsertsConfig chain = run.stackSumInsertsConfig ? *run.stackSumInsertsConfig : persistedActiveInserts();
    StackSumEngine::Inserts inserts;
    if (chain.hasActiveSlots())
        inserts = StackSumRenderer::insertsProcessor(rate, chain, !run.stackSumInsertsConfig, run.noteAppender, stop);
    auto output = StackSumEngine::render(tracks, parameters, routing, inserts, rate, stop);
    throwIfCancelled(stop);
    if (output.report.deviationNote && run.noteAppender) run.noteAppender(*output.report.deviationNote);

    SummedAudio summed{TarvelloTemporaryWorkspace::directory() / ("StackSum-" + makeUUIDString() + ".wav"), rate,
                       channels};
    StackSumRenderer::writeFloatWAV(output.samples, channels, summed.url, rate);
    return summed;
}

// PCM into the picture when the job's own audio is a PCM file and its plan (if any) asks for PCM, else AAC 256.
AudioConversionPlan muxPlanFor(const MediaJobRun& run) {
    std::string extension = run.sourceAudioURL->extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    const bool pcmSource = extension == "wav" || extension == "aiff" || extension == "aif" || extension == "caf";
    const bool pcmPlan = !run.audioPlan || run.audioPlan->codec.kind == AudioConversionPlan::Codec::Kind::pcm;
    AudioConversionPlan plan;
    plan.codec = pcmSource && pcmPlan ? AudioConversionPlan::Codec::pcm() : AudioConversionPlan::Codec::aac(256);
    std::string working = run.workingURL.extension().string();
    if (!working.empty()) working.erase(0, 1);
    plan.fileExtension = working;
    return plan;
}

// The muxed file read back as a consumer would: there, with sound of the
// summed channel count and with its picture.
void checkMuxedBed(const fs::path& working, int channels) {
    std::error_code error;
    const auto size = fs::file_size(working, error);
    if (error || size < 1) throw StackSumError::validationFailed("Ausgabedatei fehlt oder ist leer");
    std::optional<MediaAsset> asset;
    try {
        asset = MediaAsset::probe(working);
    } catch (const std::exception&) {
        asset.reset();
    }
    const MediaTrack* audio = asset ? asset->firstTrack(TrackKind::audio) : nullptr;
    if (!audio) throw StackSumError::validationFailed("Ausgabe ohne Audiospur");
    if (audio->channels > 0 && audio->channels != channels)
        throw StackSumError::validationFailed("Kanalzahl " + std::to_string(audio->channels) + " ≠ erwartet " +
                                              std::to_string(channels));
    if (!asset->firstTrack(TrackKind::video)) throw StackSumError::validationFailed("Video-Ausgabe ohne Bildspur");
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

    const SummedAudio summed = sumBed(run, bed, stop);
    files.summed = summed.url;
    PassthroughMuxer::mux(*run.sourceVideoURL, summed.url, run.workingURL, muxPlanFor(run), run.videoPlan,
                          std::nullopt, 0, run.loudnessNotes, progress, stop);
    if (!run.additionalTrackURLs.empty()) checkMuxedBed(run.workingURL, summed.channels);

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
