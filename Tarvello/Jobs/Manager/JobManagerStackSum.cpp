/*
 * Produces a job's audio by summing its main track with the additional tracks, along one of three
 * roads. A file job is rendered straight to the working URL and is then finished. The other two
 * first obtain an intermediate mixdown, from the shared render pool or from a render of their own,
 * and then mux it with the picture. On those roads the level notes are held back until mux and
 * verification have succeeded. Leases and the summed file are let go on success as well as on
 * failure.
 */
#include <QtCore/QCoreApplication>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Manager/MediaJobRun.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Tarvello/StackSum/SharedStackSumRenderPool.h"
#include "Tarvello/StackSum/StackSumDelivery.h"
#include "Tarvello/StackSum/StackSumOutputVerification.h"

namespace tarvello {

namespace {
namespace fs = std::filesystem;

// The summed file goes unless the group owns it; a failure to delete never
// replaces the job's outcome.
void dropSummedFile(const std::optional<std::string>& groupID, const fs::path& file) {
    try {
        JobManager::removeIntermediateFile(groupID, file);
    } catch (...) {
    }
}

// Gives nullopt both when there is no plan and when the plan carries no loudness target, so
// callers need not tell the two apart.
std::optional<LoudnessTarget> loudnessTargetOf(const std::optional<AudioConversionPlan>& plan) {
    return plan ? plan->loudness : std::nullopt;
}

// Lays the summed file into the picture with the job's own timing and plan,
// checks it against the main track and lets go of the summed file.
void muxSum(MediaJobRun& run, const SharedStackSumMixdown& mix, const std::function<void(double)>& progress) {
    // Works on a copy because run.audioPlan must keep its loudness target: the mux call below
    // still reads it and passes it on separately from the stripped plan.
    std::optional<AudioConversionPlan> muxPlan = run.audioPlan;
    // The sum already stands at its loudness, and is written at its tracks' depth.
    if (muxPlan) {
        muxPlan->loudness.reset();
        muxPlan = StackSumRenderer::withStackDepth(*muxPlan, *run.sourceAudioURL, run.additionalTrackURLs, run.stop);
    }
    const auto muxProgress = [&progress](double value) { progress(ProgressGate::secondHalf(value)); };
    try {
        PassthroughMuxer::mux(*run.sourceVideoURL, mix.url, run.workingURL, muxPlan, run.videoPlan,
                              run.lengthResolution, run.audioStartOffset, run.loudnessNotes, muxProgress, run.stop,
                              MediaIO::pool(), {loudnessTargetOf(run.audioPlan), run.noteAppender, run.passReporter});
        // Verification sits inside the try so that a rejected output also drops the summed file
        // before the error goes on to the caller.
        StackSumRenderer::verifyOutput(run.workingURL, StackSumRenderer::OutputKind::video, *run.sourceAudioURL,
                                       mix.channels, run.stop);
    } catch (...) {
        // dropSummedFile swallows its own errors, so the rethrow below still carries the mux or
        // verification error.
        dropSummedFile(run.sharedStackSumGroupID, mix.url);
        throw;
    }
    dropSummedFile(run.sharedStackSumGroupID, mix.url);
}
}  // namespace

// Runs inside the pool's closure and knows nothing of a particular run. Whatever the job should be
// told is therefore returned in the mixdown, and the caller replays it.
SharedStackSumMixdown JobManager::renderSharedStackSumMixdown(const SharedStackSumRenderInput& input,
                                                              const std::function<void(double)>& progress,
                                                              std::stop_token stop) {
    // Must outlive the render, since the request's note callback holds it by reference. Its notes
    // are read after renderMix has returned.
    SharedStackSumNoteCollector collector;
    try {
        StackSumRenderer::MixRequest request;
        request.main = input.main;
        request.additional = input.additionalTrackURLs;
        request.target = input.target;
        request.applyInserts = insertsFlag(input.extractVariant);
        request.inserts = input.stackSumInsertsConfig;
        request.routing = input.stackSumRouting;
        request.onInsertsNote = [&collector](const std::string& note) { collector.add(note); };
        request.progress = progress;
        request.memoryMarks = {0.6, 0.9, 1.0};
        request.stagedScale = [](double p) { return p; };
        const StackSumRenderer::MixFile mix = StackSumRenderer::renderMix(request, stop);
        std::vector<std::string> levelNotes;
        if (const auto outcome = StackSumRenderer::loudnessOutcome(mix.report, input.target)) levelNotes = loudnessNotes(*outcome);
        if (mix.report.deviationNote) levelNotes.push_back(*mix.report.deviationNote);
        // The sources have been read by now, so the lease is given up before the result is handed
        // back. The catch below does the same for a failed render.
        if (input.lease) input.lease->release();
        return {mix.url, mix.sampleRate, mix.channels, collector.notes(), std::move(levelNotes)};
    } catch (...) {
        if (input.lease) input.lease->release();
        throw;
    }
}

// Needs a source audio URL on every road, an audio plan on the file road, and a group ID on the
// shared road, because these are dereferenced unchecked.
void JobManager::runStackSumRoad(MediaJobRun& run, MediaJobRoad road, const std::function<void(double)>& progress) {
    const std::optional<LoudnessTarget> target = loudnessTargetOf(run.audioPlan);
    if (road == MediaJobRoad::stackSumFile) {
        StackSumRenderer::DeliveryRequest delivery;
        delivery.main = *run.sourceAudioURL;
        delivery.additional = run.additionalTrackURLs;
        delivery.plan = *run.audioPlan;
        delivery.destination = run.workingURL;
        delivery.insertsEnabled = insertsFlag(run.extractVariant);
        delivery.inserts = run.stackSumInsertsConfig;
        delivery.routing = run.stackSumRouting;
        delivery.onLoudness = run.loudnessNotes;
        // The sum's deviation and the export's lines speak of the written file.
        delivery.onNote = [&run](const std::string& note) { tellDelivered(run, {note}); };
        delivery.onInsertsNote = run.noteAppender;
        delivery.progress = progress;
        delivery.onEncodingPass = run.passReporter;
        StackSumRenderer::renderToFile(delivery, run.stop);
        return;
    }

    SharedStackSumMixdown mix;
    if (road == MediaJobRoad::sharedStackSumMux) {
        SharedStackSumRenderInput input;
        // The pooled render gets a lease of its own, so releasing it leaves the run's lease alone.
        // It stays null when the run holds none.
        input.lease = run.lease ? run.lease->duplicate() : nullptr;
        input.main = *run.sourceAudioURL;
        input.additionalTrackURLs = run.additionalTrackURLs;
        input.target = target;
        input.extractVariant = run.extractVariant;
        input.stackSumRouting = run.stackSumRouting;
        input.stackSumInsertsConfig = run.stackSumInsertsConfig;
        try {
            mix = SharedStackSumRenderPool::shared().mixdown(
                *run.sharedStackSumGroupID, progress,
                [input](const SharedStackSumRenderPool::Progress& renderProgress, std::stop_token stop) {
                    return renderSharedStackSumMixdown(input, renderProgress, stop);
                },
                run.stop);
        } catch (...) {
            // A render that never started holds the duplicate still.
            if (input.lease) input.lease->release();
            throw;
        }
        // Covers a mix the pool returned without calling the closure above. When the closure did
        // run, the lease was already released there, so release must bear being called twice.
        if (input.lease) input.lease->release();
        // Insert notes were collected during the pooled render and reach this job here. The
        // unshared road passes noteAppender to the renderer directly.
        for (const std::string& note : mix.notes)
            if (run.noteAppender) run.noteAppender(note);
    } else {
        StackSumRenderer::MixRequest request;
        request.main = *run.sourceAudioURL;
        request.additional = run.additionalTrackURLs;
        request.target = target;
        request.applyInserts = insertsFlag(run.extractVariant);
        request.inserts = run.stackSumInsertsConfig;
        request.routing = run.stackSumRouting;
        // Of the three roads this is the one that hands over the ducked track numbers; neither the
        // delivery nor the pooled input sets them.
        request.duckSpeechTracks = run.duckSpeechTrackNumbers;
        request.onInsertsNote = run.noteAppender;
        request.progress = progress;
        const StackSumRenderer::MixFile rendered = StackSumRenderer::renderMix(request, run.stop);
        // The notes list stays empty because insert notes have already gone to noteAppender. Level
        // notes are filled in below, loudness first and deviation after, in the same order as on
        // the shared road.
        mix = {rendered.url, rendered.sampleRate, rendered.channels, {}, {}};
        if (const auto outcome = StackSumRenderer::loudnessOutcome(rendered.report, target))
            mix.levelNotes = loudnessNotes(*outcome);
        if (rendered.report.deviationNote) mix.levelNotes.push_back(*rendered.report.deviationNote);
    }
    muxSum(run, mix, progress);
    // Reached after muxSum has returned without throwing, so a failed mux or check leaves these
    // notes untold.
    tellDelivered(run, std::move(mix.levelNotes));
}

}  // namespace tarvello
