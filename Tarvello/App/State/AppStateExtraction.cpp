/*
 * Turns chosen pictures and audio files into export jobs that extract audio, convert it or sum
 * stacks. A request is filtered and given a read lease, completed with folder, naming and plans,
 * then probed, and finally submitted under media admission, pictures before audio files. One
 * request object travels through all these steps and carries the lease, the session and the job
 * count. The work is spread over coroutines, so the state, the session or the stop token can
 * change during a wait, and later steps check them again before acting.
 */
#include <algorithm>

#include <QtCore/QThread>

#include <QCoro/QCoroFuture>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/Media/Export/AudioTrackExtraction.h"
#include "Tarvello/Media/Export/PlanResolution.h"

namespace tarvello {

namespace {

// Read together with audioFilesTakePart: extract uses pictures only, stackSum audio files only,
// and extractAndSave and extractAndStackSum use both.
bool picturesTakePart(ContextAudioExportFamily family) {
    return family == ContextAudioExportFamily::extract || family == ContextAudioExportFamily::extractAndSave ||
           family == ContextAudioExportFamily::extractAndStackSum;
}

bool audioFilesTakePart(ContextAudioExportFamily family) { return family != ContextAudioExportFamily::extract; }

// Decides whether a stack sum plan is made and which way the audio files are enqueued.
bool isStackSumFamily(ContextAudioExportFamily family) {
    return family == ContextAudioExportFamily::stackSum || family == ContextAudioExportFamily::extractAndStackSum;
}

// PCM, 24-bit integer WAV at the source's rate, no loudness target.
AudioConversionPlan defaultStackSumPlan() {
    // Used when the settings yield no extraction plan. Plain extraction can go without a plan, but
    // a stack sum job needs one.
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::pcm();
    plan.sampleRate = std::nullopt;
    plan.pcmBitDepth = 24;
    plan.pcmIsFloat = false;
    plan.fileExtension = "wav";
    plan.fileTypeRaw = std::string(AudioConversionPlan::fileTypeWAVE);
    plan.suffixParts = {};
    plan.embedTags = false;
    plan.loudness = std::nullopt;
    plan.rateConversionNote = std::nullopt;
    return plan;
}

// Keeps the order and any duplicates of the sources; the second field of an item stays empty.
std::vector<MediaAdmissionItem> admissionItems(const std::vector<std::filesystem::path>& sources) {
    std::vector<MediaAdmissionItem> items;
    for (const auto& source : sources) items.push_back({source, std::nullopt});
    return items;
}

}  // namespace

// Everything one export needs across its waits. It is moved from step to step until runExtraction
// puts it behind a shared pointer, because the admission operation and its coroutine share it from
// there on.
struct AppState::ExtractionRequest {
    std::shared_ptr<InputReadRegistry::Lease> lease;
    std::vector<Path> pictures;
    std::vector<Path> audioFiles;
    std::vector<Path> allSources;
    // Taken at the start and passed back into the later validity checks together with the source
    // lists.
    PathSet workFileSources;
    // Empty means that an output goes beside its source.
    std::optional<Path> folder;
    // Set only when the user picked a folder for this export; runExtraction then completes the
    // access setup.
    std::optional<std::string> accessID;
    OutputPlanner::NameOptions nameOptions;
    // Empty means that no conversion was asked for, and a picture's audio keeps its probed
    // extension.
    std::optional<AudioConversionPlan> extractionPlan;
    std::optional<AudioConversionPlan> stackSumPlan;
    ExtractAudioVariant variant = ExtractAudioVariant::untouched;
    ContextAudioExportFamily family = ContextAudioExportFamily::extract;
    // The session at the time of the call. A later mismatch stops further submission.
    QUuid session;
    // The audio files with their stack tracks, read just before admission, so the jobs and the
    // admitted set rest on the same snapshot.
    std::vector<std::pair<Path, std::vector<Path>>> stackEntries;
    // Sum of picture and audio jobs; the job overview opens only when it is above zero.
    std::int64_t createdJobs = 0;
};

// Tells whether an output placed beside its source would land in the audio list's work folder.
// Pictures are tested by their own path, audio files by the destination folder planned for them.
bool AppState::sourcesInAudioListWorkFolder(const std::vector<Path>& pictures, const std::vector<Path>& audioFiles) {
    for (const Path& picture : pictures)
        if (isInAudioListWorkFolder(picture)) return true;
    for (const Path& audio : audioFiles)
        if (isInAudioListWorkFolder(OutputPlanner::destinationFolder(audio) / audio.filename())) return true;
    return false;
}

// Must run on the thread of this object. It settles everything that needs no waiting and then
// starts the coroutine; a return before that point creates no jobs.
void AppState::extractAudio(std::vector<Path> pictures, std::vector<Path> audioFiles, ContextAudioExportFamily family,
                            ExtractAudioVariant variant, bool chooseFolder) {
    Q_ASSERT(QThread::currentThread() == thread());
    // This variant is not exported from here.
    if (variant == ExtractAudioVariant::toAudioList) return;
    // A blind comparison hides which chain is which: nothing rendered through it may leave.
    if (runsInserts(variant) && !(extractionSeams.exportAllowedDuringBlindCompare
                                      ? extractionSeams.exportAllowedDuringBlindCompare(*this)
                                      : checkExportAllowedDuringBlindCompare()))
        return;

    ExtractionRequest request;
    if (picturesTakePart(family)) request.pictures = pictures;
    if (audioFilesTakePart(family)) request.audioFiles = audioFiles;
    // The family filter may have emptied both lists, for example extract called with audio files
    // only.
    if (request.pictures.empty() && request.audioFiles.empty()) return;
    request.allSources = request.pictures;
    request.allSources.insert(request.allSources.end(), request.audioFiles.begin(), request.audioFiles.end());
    request.workFileSources = workFileSources(request.allSources);
    request.family = family;
    request.variant = variant;
    request.session = sessionID();

    // For a source bound to a prepared AAF project, the project.json is leased along with the
    // source itself.
    PathSet leased(request.allSources.begin(), request.allSources.end());
    for (const Path& source : request.allSources)
        if (auto binding = preparedAAFProjects().find(source); binding != preparedAAFProjects().end())
            leased.insert(binding->second.project.directory / "project.json");
    // Dropped without an explicit release, the lease releases itself.
    request.lease = jobManager().inputReaders()->acquireLease(std::move(leased));

    bool ask = chooseFolder;
    if (!ask) {
        QPointer<AppState> weak(this);
        // Holds copies of the arguments and a weak pointer, because it may run after this call has
        // returned or the state is gone. It starts over with a new request and a new lease.
        auto retry = [weak, pictures, audioFiles, family, variant] {
            if (weak) weak->extractAudio(pictures, audioFiles, family, variant, false);
        };
        const OutputFolderCheck check = checkOutputFolderAvailable(std::move(retry));
        if (!check.mayProceed) return;
        // A configured folder wins. Without one, the user is asked only if an output would
        // otherwise end up in the work folder.
        if (check.folder) request.folder = check.folder;
        else ask = sourcesInAudioListWorkFolder(request.pictures, request.audioFiles);
    }
    // The task is not awaited here. It gets a QPointer instead of relying on this, since the
    // object may be destroyed while the export waits.
    runExtractionRequest(QPointer<AppState>(this), std::move(request), ask);
}

// Completes the request with folder, naming and plans, then hands it to runExtraction under a
// stoppable task.
QCoro::Task<> AppState::runExtractionRequest(QPointer<AppState> state, ExtractionRequest request, bool chooseFolder) {
    if (chooseFolder) {
        auto choosing = state->outputLocation().chooseTemporaryFolder();
        const auto chosen = co_await std::move(choosing);
        // Covers both a cancelled dialog and a state that vanished while it was open. The request
        // goes out of scope, and its lease with it.
        if (!state || !chosen) co_return;
        request.folder = chosen->url;
        request.accessID = state->jobManager().openTemporaryOutputAccess(chosen->url, chosen->securityScopeStarted);
    }
    // Read after the dialog, so naming settings changed while it was open still count.
    request.nameOptions = OutputPlanner::NameOptions::current();
    // The settings are held weakly. If they are gone, both plans stay empty.
    if (auto settings = state->settingsRef().lock()) {
        request.extractionPlan = settings->makeExtractionPlan(request.variant);
        // The sum uses the extraction plan when there is one, otherwise the default WAV plan.
        if (isStackSumFamily(request.family)) request.stackSumPlan = request.extractionPlan.value_or(defaultStackSumPlan());
    }
    // The handle supplies the stop token that the probing and submitting steps check.
    auto task = std::make_shared<TaskHandle>();
    state->registerSessionTask(task, {});
    auto extraction = runExtraction(state, std::move(request), task);
    co_await std::move(extraction);
}

// Finds out which pictures have audio, resolves their plans, drops sources that are no longer
// valid and submits the rest under media admission.
QCoro::Task<> AppState::runExtraction(QPointer<AppState> state, ExtractionRequest request, TaskHandlePtr task) {
    const std::stop_token stop = task->stopToken();
    auto req = std::make_shared<ExtractionRequest>(std::move(request));
    // Each co_return below calls this first, so a new exit must do the same. The lease and task
    // are finished even without a state; the access setup needs a living one.
    auto end = [&] {
        if (req->accessID && state) state->jobManager().completeTemporaryOutputAccessSetup(*req->accessID);
        req->lease->release();
        task->finish();
    };
    if (!state) {
        end();
        co_return;
    }

    std::vector<ExtractionItem> items;
    // Collected over the whole loop, so several silent pictures lead to one notice.
    bool noAudio = false;
    for (const Path& picture : req->pictures) {
        auto probing = probeAudioExtension(picture, stop);
        const std::optional<std::string> extension = co_await std::move(probing);
        // Leaves the loop only; the check after it ends the request.
        if (!state) break;
        if (!extension) {
            noAudio = true;
            continue;
        }
        // With no plan there is no bitrate to resolve, so the probed extension is enough.
        if (!req->extractionPlan) {
            items.push_back({picture, *extension, std::nullopt});
            continue;
        }
        try {
            const AudioConversionPlan plan = *req->extractionPlan;
            // The lambda owns copies of the plan and path because it runs in the background.
            auto pending = AsyncBridge::inBackground(
                [plan, picture, stop] { return AudioExporter::planWithEffectiveBitrate(plan, picture, std::nullopt, stop); });
            AudioConversionPlan resolved = co_await pending;
            items.push_back({picture, *extension, std::move(resolved)});
        } catch (...) {
            // A picture whose plan cannot be resolved is reported and left out; the others go on.
            if (state) state->showNotice(QString::fromStdString(describeError(std::current_exception())));
        }
    }
    // Stands before the notices, so an outdated or stopped request shows no message about missing
    // audio.
    if (!state || state->sessionID() != req->session || stop.stop_requested()) {
        end();
        co_return;
    }
    if (noAudio) state->showNotice(QString::fromStdString(localized("extract.notice.noAudio")));
    if (items.empty() && req->audioFiles.empty()) {
        end();
        co_return;
    }

    // Probing may have taken a while, so both lists are reduced to the sources that still hold.
    const PathSet valid = state->stillValidSources(req->allSources, req->workFileSources);
    std::erase_if(items, [&](const ExtractionItem& item) { return !valid.contains(item.source); });
    std::erase_if(req->audioFiles, [&](const Path& url) { return !valid.contains(url); });

    // The stored inserts apply unless a render configuration hook supplies others. They are fixed
    // here, so the picture and audio jobs get the same configuration.
    InsertsConfig inserts = persistedActiveInserts();
    if (state->extractionSeams.captureRenderConfiguration) {
        auto capturing = state->extractionSeams.captureRenderConfiguration(inserts);
        inserts = co_await std::move(capturing);
        if (!state) {
            end();
            co_return;
        }
    }
    // Admission has to cover the stack tracks too, not only the main files. With one picture and
    // one audio file that has 2 tracks, the set holds 4 paths, if all differ.
    PathSet admitted;
    for (const ExtractionItem& item : items) admitted.insert(item.source);
    for (const Path& audio : req->audioFiles) {
        std::vector<Path> tracks;
        if (auto stack = state->stackSum().stacks.find(audio); stack != state->stackSum().stacks.end())
            tracks = stack->second;
        admitted.insert(audio);
        admitted.insert(tracks.begin(), tracks.end());
        req->stackEntries.emplace_back(audio, std::move(tracks));
    }
    // Captures by value, because the operation is handed over and runs under the manager's
    // control. The manager supplies mayContinue, which submitExtractionJobs asks before each
    // phase.
    auto operation = [state, req, items, inserts, stop](std::function<bool()> mayContinue) {
        return submitExtractionJobs(state, req, items, inserts, std::move(mayContinue), stop);
    };
    auto admission = state->jobManager().withMediaAdmission(std::move(admitted), std::move(operation), stop);
    co_await std::move(admission);
    // Comes after the admission has finished, so the lease covers the submission as well.
    end();
}

// Enqueues the picture jobs first and the audio jobs second. Every exit returns an empty set; the
// outcome shows in createdJobs and in the processed audio paths instead.
QCoro::Task<AppState::PathSet> AppState::submitExtractionJobs(QPointer<AppState> state,
                                                              std::shared_ptr<ExtractionRequest> req,
                                                              std::vector<ExtractionItem> items, InsertsConfig inserts,
                                                              std::function<bool()> mayContinue, std::stop_token stop) {
    // The order matters: state must be tested before its session is read.
    auto checksPass = [&] {
        return mayContinue() && state && state->sessionID() == req->session && !stop.stop_requested();
    };
    if (!items.empty()) {
        if (!checksPass()) co_return PathSet{};
        std::vector<std::pair<Path, Path>> planned;
        try {
            // Works on copies of the items, folder and options, so it does not read the request
            // while running on the lane.
            auto pending = AsyncBridge::onLane(stop, [items, folder = req->folder, options = req->nameOptions] {
                return planExtractionOutputs(items, folder, options);
            });
            planned = co_await pending;
        } catch (...) {
            // If planning fails, the submission ends here, before any job exists, and the audio
            // files are not enqueued either.
            co_return PathSet{};
        }
        if (!checksPass()) co_return PathSet{};
        std::vector<Path> pictures;
        for (const auto& [picture, output] : planned) pictures.push_back(picture);
        JobManager* manager = &state->jobManager();
        // Passed on as a function, so the manager can test the sources again when it prepares the
        // jobs.
        auto valid = state->stillValidExtractionSources(req->session, req->allSources, req->workFileSources);
        auto step = [manager, planned, hasFolder = req->folder.has_value(), access = req->accessID,
                     plan = req->extractionPlan, variant = req->variant, inserts,
                     valid](ResolvedSourcePlans resolved, AdmissionBoxPtr box,
                            std::shared_ptr<InputReadRegistry::Lease> lease, std::stop_token stepStop) {
            return manager->prepareExtractionJobs(std::move(resolved), std::move(box), std::move(lease), planned,
                                                  hasFolder, access, plan, variant, inserts, valid, stepStop);
        };
        // No plan is handed in for resolving, unlike in the audio branch below. The picture jobs
        // receive theirs through the step's capture.
        auto enqueueing = manager->enqueueMediaJobsResolvingPlans(std::nullopt, admissionItems(pictures), {},
                                                                  req->accessID, std::move(step), stop);
        const PathSet enqueued = co_await std::move(enqueueing);
        req->createdJobs += static_cast<std::int64_t>(enqueued.size());
        // Picture jobs already enqueued are not withdrawn here; only the audio part is skipped.
        if (!checksPass()) co_return PathSet{};
    } else if (!checksPass()) {
        co_return PathSet{};
    }

    // Checked again because enqueueing the pictures may have taken time.
    const PathSet valid = state->stillValidSources(req->audioFiles, req->workFileSources);
    std::vector<Path> files;
    for (const Path& url : req->audioFiles)
        if (valid.contains(url)) files.push_back(url);
    if (files.empty()) {
        // With no audio files left, the picture jobs alone decide whether the overview opens.
        if (req->createdJobs > 0) state->showJobOverview.set(true);
        co_return PathSet{};
    }
    // Marked before the wait, so the files count as processed while they are being enqueued. Those
    // that get no job are taken out again below.
    state->processedAudioURLs.modify([&](PathSet& processed) { processed.insert(files.begin(), files.end()); });

    PathSet result;
    if (isStackSumFamily(req->family) && req->stackSumPlan) {
        std::vector<std::pair<Path, std::vector<Path>>> entries;
        // Keeps the tracks from the snapshot and drops entries whose main file is no longer valid.
        for (const auto& entry : req->stackEntries)
            if (valid.contains(entry.first)) entries.push_back(entry);
        // A hook, when set, takes the place of the job manager and gets the same entries, plans
        // and folder.
        if (state->extractionSeams.enqueueStackSums) {
            auto enqueueing = state->extractionSeams.enqueueStackSums(*state, std::move(entries), *req->stackSumPlan,
                                                                      req->folder, req->accessID, req->variant, inserts);
            result = co_await std::move(enqueueing);
        } else {
            JobManager::StackSumJobRequest request;
            request.items = std::move(entries);
            request.audioPlan = *req->stackSumPlan;
            request.outputFolder = req->folder;
            request.temporaryOutputAccessID = req->accessID;
            request.extractVariant = req->variant;
            request.insertsConfig = inserts;
            auto enqueueing = state->jobManager().enqueueMediaJobs(std::move(request), stop);
            result = co_await std::move(enqueueing);
        }
    } else {
        JobManager* manager = &state->jobManager();
        auto step = [manager, files, plan = req->extractionPlan, folder = req->folder,
                     options = OutputPlanner::NameOptions::current(), access = req->accessID, variant = req->variant,
                     inserts](ResolvedSourcePlans resolved, AdmissionBoxPtr box,
                              std::shared_ptr<InputReadRegistry::Lease> lease, std::stop_token stepStop) {
            return manager->prepareUntouchedJobs(std::move(resolved), std::move(box), std::move(lease), files, plan,
                                                 folder, options, access, variant, inserts, stepStop);
        };
        // Here the plan goes in for resolving, since audio files did not pass through the bitrate
        // step in runExtraction.
        auto enqueueing = manager->enqueueMediaJobsResolvingPlans(req->extractionPlan, admissionItems(files), {},
                                                                  req->accessID, std::move(step), stop);
        result = co_await std::move(enqueueing);
    }
    if (!state) co_return PathSet{};
    // After a session change the processed set is left alone, as it no longer belongs to this
    // request. Otherwise, with files a and b and a result of only a, b is unmarked.
    if (state->sessionID() == req->session) {
        state->processedAudioURLs.modify([&](PathSet& processed) {
            for (const Path& url : files)
                if (!result.contains(url)) processed.erase(url);
        });
    }
    // Adds to the picture count: 2 picture jobs and 3 audio jobs make 5.
    req->createdJobs += static_cast<std::int64_t>(result.size());
    if (req->createdJobs > 0) state->showJobOverview.set(true);
    co_return PathSet{};
}

// Pairs each picture with its target path, in item order. The plan's extension and suffix parts
// win over the probed extension; parts "x" and "y" give the extra text "_x_y".
std::vector<std::pair<AppState::Path, AppState::Path>> AppState::planExtractionOutputs(
    const std::vector<ExtractionItem>& items, const std::optional<Path>& folder, const OutputPlanner::NameOptions& options) {
    std::vector<std::pair<Path, Path>> planned;
    for (const ExtractionItem& item : items) {
        // Only the context of this output is used; the file name is built anew below.
        OutputPlanner::PlannedOutput output = OutputPlanner::plan(item.source, folder, options);
        const Path target = folder ? *folder : item.source.parent_path();
        const std::string base = OutputPlanner::baseNameAndExtension(item.source).first;
        std::string extension = item.audioExtension;
        std::string extra;
        if (item.plan) {
            extension = item.plan->fileExtension;
            for (const std::string& part : item.plan->suffixParts) extra += "_" + part;
        }
        const std::string name = options.decorate(base, extra, extension);
        NameShiftContext& context = output.context;
        context.video = base;
        // Cleared because the audio comes from the picture itself and there is no separate audio
        // file to name.
        context.audio = std::nullopt;
        context.sourceAudio = std::nullopt;
        // Filled only if the plan has a loudness target.
        context.loudness = item.plan && item.plan->loudness ? std::optional(item.plan->loudness->suffixToken) : std::nullopt;
        context.fileExtension = extension;
        const std::string renamed = OutputPlanner::applyNameShift(name, context, std::nullopt, options);
        // The renamed text carries no extension, so it is added here before the path is made
        // unique.
        planned.emplace_back(item.source, OutputPlanner::uniqueURL(target / (renamed + "." + extension)));
    }
    return planned;
}

// Returns a filter that can outlive this call. It yields nothing once the state is gone or the
// session has changed.
std::function<AppState::PathSet(const AppState::PathSet&)> AppState::stillValidExtractionSources(
    QUuid session, std::vector<Path> allSources, PathSet workFileSources) {
    QPointer<AppState> weak(this);
    return [weak, session, allSources = std::move(allSources), workFileSources = std::move(workFileSources)](const PathSet& urls) {
        if (!weak || weak->sessionID() != session) return PathSet{};
        // Evaluated on each call, so the answer reflects the sources at that moment. Asked about
        // a, b and c when only a and c still hold, it returns a and c.
        const PathSet valid = weak->stillValidSources(allSources, workFileSources);
        PathSet answer;
        for (const Path& url : urls)
            if (valid.contains(url)) answer.insert(url);
        return answer;
    };
}

}  // namespace tarvello
