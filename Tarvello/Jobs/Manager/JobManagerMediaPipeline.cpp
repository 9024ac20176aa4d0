/*
 * Carries out one media job on a thread of its own. The job's values are first copied into a
 * MediaJobRun, the thread then picks a single road from the sources and plans, writes the working
 * file and passes success or failure to one end step. The Job object belongs to the main thread,
 * so progress, notes and encoding passes reach it as queued calls that hold it weakly. Lines about
 * the delivered output are held back in DeliveryNotes until the output counts as delivered. A stop
 * is requested through the stop source returned at launch.
 */
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QThread>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Manager/MediaJobRun.h"
#include "Tarvello/Jobs/Manager/MediaJobZizurOrerRoad.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/AudioTrackExtraction.h"
#include "Tarvello/Inserts/InsertsPreRender.h"
#include "Tarvello/Media/Multichannel/MehrkanalVorstufe.h"
#include "Tarvello/Media/Mux/PassthroughMuxer.h"
#include "Tarvello/Media/Video/VideoConverter.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

const Logger& pipelineLog() {
    static const Logger logger("processing");
    return logger;
}

// Runs `work` on the main thread's event loop, without waiting for it.
template <class Work>
void onMainThread(Work work) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application there is no event loop to run the work, and it is dropped.
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// The copy road: the working file must not exist yet, and the error names the
// file the user knows (the source when it is the one missing).
void copyAudio(const fs::path& source, const fs::path& working) {
    // With copy_options::none an existing target is an error and is not overwritten.
    std::error_code ec;
    if (!fs::copy_file(source, working, fs::copy_options::none, ec) || ec) {
        const int error = ec.value();
        // ENOENT can also mean that the folder of the working file is missing, so the source is
        // blamed only when it really does not exist.
        if (error == ENOENT && !fs::exists(source))
            throw FileOperationError(FileOperationError::Code::fileNoSuchFile, source, error);
        if (error == EEXIST) throw FileOperationError(FileOperationError::Code::fileWriteFileExists, working, error);
        if (error == EACCES || error == EPERM) {
            // The error code does not tell which side was denied. If the source is readable, the
            // code falls through to the write error for the working file.
            if (::access(source.c_str(), R_OK) != 0)
                throw FileOperationError(FileOperationError::Code::fileReadNoPermission, source, error);
        }
        throw FileOperationError(FileOperationError::writeCodeForErrno(error), working, error);
    }
}

// The paths stay recorded; the files go once the road no longer reads them.
void removeIntermediates(const MediaJobRun& run) {
    AudioExporter::removeItemIfPresent(run.intermediateDownmix);
    AudioExporter::removeItemIfPresent(run.intermediateRender);
}

// Without an installed end: intermediates and (after a failure) the working
// file go, the outcome is told, watchdog and lease end. The job's state is the
// finish step's, which this plain end does not take.
void plainEnd(MediaJobRun& run, std::exception_ptr error) {
    JobAbschlussBefund befund;
    if (error) {
        OutputTransaction::discardWorkingFile(run.workingURL);
        befund.arbeitsdateiGeraeumt = true;
        // Sources are inspected only after a failure, to give the outcome their state along with
        // the error.
        befund.quellen = JobQuellenbefund::inspect(run.sourceList);
    } else {
        befund.ausgabeGueltig = fileHoldsData(run.workingURL);
        releaseDelivered(run);
    }
    if (run.outcome) run.outcome(befund, QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread());
    if (run.cancelWatchdog) run.cancelWatchdog();
    if (run.lease) run.lease->release();
}

}  // namespace

// With a DeliveryNotes store the lines wait there until releaseDelivered; without one they go to
// the job at once.
void tellDelivered(const MediaJobRun& run, std::vector<std::string> lines) {
    if (lines.empty()) return;
    if (run.deliveryNotes) return run.deliveryNotes->hold(std::move(lines));
    if (run.noteAppender)
        for (const std::string& line : lines) run.noteAppender(line);
}

void releaseDelivered(const MediaJobRun& run) {
    // Returns before take() when there is no appender, so the held lines are not taken out and
    // lost.
    if (!run.deliveryNotes || !run.noteAppender) return;
    for (const std::string& line : run.deliveryNotes->take()) run.noteAppender(line);
}

// A run without a variant counts as one that wants inserts.
bool insertsFlag(const std::optional<ExtractAudioVariant>& variant) { return !variant || runsInserts(*variant); }

// The order of the tests decides when several fit. Picture and audio with a zizurOrer resolution
// take the bed road even if further tracks exist. A picture with no audio, no extraction and no
// video plan leaves the block and ends at none.
MediaJobRoad chooseMediaJobRoad(const MediaJobRun& run) {
    const bool picture = run.sourceVideoURL.has_value();
    const bool audio = run.sourceAudioURL.has_value();
    const bool plan = run.audioPlan.has_value();
    // Further tracks alone make the job a sum, also when isStackSum is not set.
    const bool summed = run.isStackSum || !run.additionalTrackURLs.empty();
    if (picture) {
        if (audio && run.lengthResolution && run.lengthResolution->kind == LengthResolution::Case::zizurOrer)
            return MediaJobRoad::zizurOrerBed;
        if (audio && summed) return run.sharedStackSumGroupID ? MediaJobRoad::sharedStackSumMux : MediaJobRoad::stackSumMux;
        if (audio) return MediaJobRoad::insertsAndMux;
        if (run.isAudioExtraction) return plan ? MediaJobRoad::extractionExport : MediaJobRoad::extraction;
        if (run.videoPlan) return MediaJobRoad::pictureConversion;
    }
    // Stands before the plan tests, so a copy job that also has an audio plan is still copied
    // unchanged.
    if (audio && run.isAudioCopy) return MediaJobRoad::copy;
    if (audio && plan && summed) return MediaJobRoad::stackSumFile;
    if (audio && plan) return MediaJobRoad::audioExport;
    return MediaJobRoad::none;
}

// Returns whether the gate admitted the value; a value it turns away posts nothing to the main
// thread.
bool forwardProgress(ProgressGate& gate, const std::weak_ptr<Job>& job, double progress) {
    if (!gate.admit(progress)) return false;
    onMainThread([job, progress] {
        const JobPtr alive = job.lock();
        // The call runs later than it was posted. Without this test, progress still in the queue
        // could turn a job that has ended back to running.
        if (alive && alive->state().kind == JobState::Case::running) alive->setState(JobState::running(progress));
    });
    return true;
}

// MARK: the body

void JobManager::runMediaJob(MediaJobRun run) {
    pipelineLog().debug("Media Job beginnt: " + (run.job ? run.job->id() : std::string()));
    const std::weak_ptr<Job> weakJob = run.job;
    // A run without a gate gets one of its own, so the roads can use it without a null test.
    const std::shared_ptr<ProgressGate> gate = run.gate ? run.gate : std::make_shared<ProgressGate>();
    const auto progress = [gate, weakJob](double value) { forwardProgress(*gate, weakJob, value); };
    const std::stop_token stop = run.stop;

    std::exception_ptr failure;
    try {
        // Inside the try, so a lease that is no longer valid ends like any other failure. The
        // roads must not throw past the catch, because an exception leaving a detached thread
        // terminates the program.
        if (run.lease) run.lease->checkValid();
        const bool withInserts = insertsFlag(run.extractVariant);
        // Filled once for the two export roads, which add just their source: the picture file for
        // an extraction, the audio file otherwise.
        AudioExporter::ExportParameters exportParameters;
        if (run.audioPlan) exportParameters.plan = *run.audioPlan;
        exportParameters.destination = run.workingURL;
        exportParameters.onLoudness = run.loudnessNotes;
        exportParameters.note = run.noteAppender;
        exportParameters.applyInserts = withInserts;
        exportParameters.preRenderInserts = AudioExporter::insertsPreRenderStep(run.stackSumInsertsConfig);
        exportParameters.progress = progress;
        exportParameters.onEncodingPass = run.passReporter;
        exportParameters.stop = stop;

        switch (chooseMediaJobRoad(run)) {
            case MediaJobRoad::zizurOrerBed: runZizurOrerRoad(run, *gate, progress, stop); break;
            case MediaJobRoad::stackSumMux:
            case MediaJobRoad::sharedStackSumMux:
            // Three roads share this call, so the road is passed along. Choosing it again gives
            // the same answer, as the run has not changed since.
            case MediaJobRoad::stackSumFile: runStackSumRoad(run, chooseMediaJobRoad(run), progress); break;
            case MediaJobRoad::insertsAndMux: {
                fs::path currentAudio = *run.sourceAudioURL;
                // A chain carried by the job wins over the one from the settings.
                InsertsConfig chain = run.stackSumInsertsConfig ? *run.stackSumInsertsConfig : persistedActiveInserts();
                // Without an active slot the source audio goes to the mux unrendered, and the mux
                // gets the whole progress range.
                if (chain.hasActiveSlots()) {
                    run.hasActiveChain = true;
                    const auto vorstufe =
                        MehrkanalVorstufe::prepare(currentAudio, DownmixEinstellungen::standard(), stop);
                    // Recorded before the render starts, so the temporary file is removed below
                    // even if the render throws.
                    run.intermediateDownmix = vorstufe.temporaer;
                    // A chain read from the settings renders with the live state of open editors.
                    if (!run.stackSumInsertsConfig) chain = InsertsPluginWindowHost::shared().renderSnapshot(chain);
                    AudioExporter::InsertsPreRenderParameters render;
                    render.workingFile = vorstufe.url;
                    render.applyInserts = true;
                    render.inserts = chain;
                    render.appendTail = false;  // the picture fixes the length
                    render.note = run.noteAppender;
                    // The pre-render reports 0...0.2; this step owns the first tenth.
                    render.progress = [&progress](double value) { progress(0.5 * value); };
                    render.stop = stop;
                    // If the render yields nothing, currentAudio still names the original source
                    // and the mux takes that.
                    if (auto rendered = AudioExporter::preRenderInserts(render)) {
                        run.intermediateRender = rendered->url;
                        currentAudio = rendered->url;
                    }
                }
                // After a render the mux owns the rest of the job, above the render's tenth.
                const bool afterChain = run.hasActiveChain;
                // hasActiveChain was set before the render, so the mux stays above the first tenth
                // even when the render yielded no file. Progress then does not fall back.
                const auto muxProgress = [&progress, afterChain](double value) {
                    progress(ProgressGate::withFlag(value, afterChain));
                };
                PassthroughMuxer::mux(*run.sourceVideoURL, currentAudio, run.workingURL, run.audioPlan, run.videoPlan,
                                      run.lengthResolution, run.audioStartOffset, run.loudnessNotes, muxProgress, stop,
                                      MediaIO::pool(), {std::nullopt, run.noteAppender, run.passReporter});
                break;
            }
            case MediaJobRoad::extraction:
                AudioTrackExtractor::extract(*run.sourceVideoURL, run.workingURL, progress, stop);
                break;
            case MediaJobRoad::extractionExport:
                exportParameters.source = *run.sourceVideoURL;
                AudioExporter::exportAudio(exportParameters);
                break;
            case MediaJobRoad::pictureConversion:
                VideoConverter::convert(*run.sourceVideoURL, run.workingURL, *run.videoPlan, progress, stop,
                                        MediaIO::pool(), run.noteAppender);
                break;
            case MediaJobRoad::copy:
                // The copy takes no stop token and cannot be interrupted, so the stop is asked for
                // before and after it.
                throwIfCancelled(stop);
                copyAudio(*run.sourceAudioURL, run.workingURL);
                progress(1.0);
                gate->beginValidating();
                // A cancel that came during the copy is noticed here and turns the finished copy
                // into a failure, so the end step gets the error.
                throwIfCancelled(stop);
                break;
            case MediaJobRoad::audioExport:
                exportParameters.source = *run.sourceAudioURL;
                AudioExporter::exportAudio(exportParameters);
                break;
            case MediaJobRoad::none:
                // Thrown inside the try, so a job without a usable plan goes through the same
                // cleanup and end as a failed conversion.
                throw AudioExportError::failed(localized("error.export.noConversionPlan"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A pass told before a failure is over with it.
    if (run.passReporter) run.passReporter(0, 0);
    // Runs after success and failure alike, and before the end step, since no road reads the files
    // any more.
    removeIntermediates(run);
    if (run.end) {
        // Called through a copy, so the callable stays alive even if it replaces or clears run.end
        // while it works on the run.
        auto end = run.end;
        end(run, failure);
    } else {
        plainEnd(run, failure);
    }
    // The job object belongs to the main thread: its last reference goes there.
    if (run.job) onMainThread([job = std::move(run.job)] {});
}

// The thread is detached and nobody joins it. The run holds only the token: a caller that drops
// the returned source does not stop the job, but gives up the means to stop it.
std::shared_ptr<std::stop_source> JobManager::launchMediaJob(MediaJobRun run) {
    auto source = std::make_shared<std::stop_source>();
    run.stop = source->get_token();
    std::thread([run = std::move(run)]() mutable { runMediaJob(std::move(run)); }).detach();
    return source;
}

// Takes its values from the Job up front, so the thread can work from its own copies. Since the
// Job belongs to the main thread, this has to be called there.
MediaJobRun JobManager::mediaJobRunFor(const JobPtr& job) {
    MediaJobRun run;
    run.job = job;
    run.gate = std::make_shared<ProgressGate>();
    run.stalled = std::make_shared<std::atomic_bool>(false);
    run.sourceVideoURL = job->sourceVideoURL();
    run.sourceAudioURL = job->sourceAudioURL();
    run.lengthResolution = job->lengthResolution();
    run.zizurOrerQuality = job->zizurOrerQuality();
    run.additionalTrackURLs = job->additionalTrackURLs();
    run.audioPlan = job->audioPlan();
    run.stackSumInsertsConfig = job->stackSumInsertsConfig();
    run.stackSumRouting = job->stackSumRouting();
    const auto& ducked = job->duckSpeechTrackURLs();
    // Track numbers start at 1 and follow the order of the additional tracks. With tracks a, b, c
    // and c ducked, the list holds 3; a ducked path that is not among the tracks adds nothing.
    for (std::size_t i = 0; i < run.additionalTrackURLs.size(); ++i) {
        if (std::find(ducked.begin(), ducked.end(), run.additionalTrackURLs[i]) != ducked.end())
            run.duckSpeechTrackNumbers.push_back(static_cast<std::int64_t>(i) + 1);
    }
    const std::weak_ptr<Job> weakJob = job;
    // Reading, extending and writing back the notes happens in one queued call on the main thread,
    // so notes from different threads do not overwrite each other. A job that is gone is skipped.
    run.noteAppender = [weakJob](const std::string& note) {
        onMainThread([weakJob, note] {
            if (const JobPtr alive = weakJob.lock()) {
                auto notes = alive->notes();
                notes.push_back(note);
                alive->setNotes(std::move(notes));
            }
        });
    };
    // A pass of 0 clears the display: (1, 2) sets pass 1 of 2, while the (0, 0) sent at the end of
    // the run sets nullopt.
    run.passReporter = [weakJob](int pass, int passes) {
        onMainThread([weakJob, pass, passes] {
            if (const JobPtr alive = weakJob.lock())
                alive->setEncodingPass(pass > 0 ? std::optional(std::pair{pass, passes}) : std::nullopt);
        });
    };
    // What the output delivers is told once it is published.
    run.deliveryNotes = std::make_shared<DeliveryNotes>();
    run.loudnessNotes = [held = run.deliveryNotes](const LoudnessOutcome& outcome) { held->hold(loudnessNotes(outcome)); };
    // The roads write to this working path and not to the destination, so a failed job can discard
    // its file without touching the user's output.
    run.workingURL = OutputTransaction::makeWorkingURL(job->outputURL(), *TarvelloTestEnvironment::defaults());
    run.videoPlan = job->videoPlan();
    run.isStackSum = job->isStackSum();
    run.sharedStackSumGroupID = job->sharedStackSumGroupID();
    run.extractVariant = job->extractVariant();
    run.isAudioExtraction = job->isAudioExtraction();
    run.isAudioCopy = job->isAudioCopy();
    run.destination = job->outputURL();
    run.recoveryStore = job->recoveryStore();
    run.recoveryID = job->id();
    // Without a prepared profile the run keeps the default validation values.
    if (job->preparedProfile()) run.validation = job->preparedProfile()->validation;
    // Picture, main audio and further tracks in this order; the list is what gets inspected when
    // the job fails.
    if (run.sourceVideoURL) run.sourceList.push_back(*run.sourceVideoURL);
    if (run.sourceAudioURL) run.sourceList.push_back(*run.sourceAudioURL);
    run.sourceList.insert(run.sourceList.end(), run.additionalTrackURLs.begin(), run.additionalTrackURLs.end());
    run.audioStartOffset = job->audioStartOffset();
    return run;
}

// MARK: source checks and failure texts

bool JobManager::fileSize(const Path& url) { return fileHoldsData(url); }

JobState JobManager::failedState(const std::exception_ptr& error, const Job& job,
                                 const std::optional<JobQuellenbefund>& check) const {
    JobFailureSubject subject;
    subject.isAAFExport = job.aafExport().has_value();
    subject.outputFolder = job.outputURL().parent_path();
    subject.output = job.outputURL();
    // Sources are listed only if no finding about them was passed in. An AAF export leaves the
    // list empty either way.
    if (!subject.isAAFExport && !check) {
        if (job.sourceVideoURL()) subject.sources.push_back(*job.sourceVideoURL());
        if (job.sourceAudioURL()) subject.sources.push_back(*job.sourceAudioURL());
        for (const auto& track : job.additionalTrackURLs()) subject.sources.push_back(track);
    }
    JobFailure failure = jobFailure(error, subject, check);
    return JobState::failed(std::move(failure.reason), std::move(failure.cause));
}

void JobManager::removeItemIfPresent(const std::optional<Path>& url) { AudioExporter::removeItemIfPresent(url); }

// Writes to the job directly and not through a queued call, so it must run on the main thread.
// False means the job no longer exists and nothing was noted.
bool JobManager::appendHint(const std::weak_ptr<Job>& job, std::string_view key) {
    const JobPtr alive = job.lock();
    if (!alive) return false;
    auto notes = alive->notes();
    notes.push_back(localized(key));
    alive->setNotes(std::move(notes));
    return true;
}

}  // namespace tarvello
