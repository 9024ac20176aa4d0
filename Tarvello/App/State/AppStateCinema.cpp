/*
 * Connects the cinema features to the app state: it starts upmix jobs, picks the picture and sound
 * for a package, checks them in the background and queues the package job. The source pickers work
 * from an explicit row or from the selection and return nothing when the choice is ambiguous.
 * startDCPLeqMPreflight publishes a dialog item first and then fills it from a worker in two
 * steps, matched by session and item id. Both coroutines hold the state weakly and test it again
 * after the folder dialog, since it can be gone by then.
 */
#include <exception>
#include <stdexcept>

#include <QtCore/QThreadPool>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/Manager/MediaAdmission.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "Tarvello/Vadezi/DCP/DCPChoices.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<Defaults> cinemaDefaults() {
    try {
        return TarvelloTestEnvironment::defaults();
    } catch (const std::runtime_error&) {
        return nullptr;  // no settings store: the cinema features count as off
    }
}

// Empty stands for both "no settings store" and "switched off", so callers need a single test
// before they start anything.
std::optional<VadeziPreferences> enabledCinemaPreferences() {
    auto defaults = cinemaDefaults();
    if (!defaults) return std::nullopt;
    VadeziPreferences preferences = VadeziPreferences::load(*defaults);
    if (!preferences.enabled) return std::nullopt;
    return preferences;
}

bool dcpBackendInstalled() { return installedDCPEssenceBackend() != nullptr; }

// The named 7.1 cases decide by themselves; for described or unknown layouts the channel count
// decides. An unknown layout with 8 channels becomes sevenOne, one with 6 becomes fiveOne, as does
// any other count.
VadeziLayout dcpLayoutOf(const Kanalbelegung& belegung) {
    using Fall = Kanalbelegung::Fall;
    switch (belegung.fall()) {
    case Fall::siebenEinsWave:
    case Fall::siebenEinsFilm: return VadeziLayout::sevenOne;
    case Fall::beschrieben:
    case Fall::unbekannt: return belegung.kanalzahl() == 8 ? VadeziLayout::sevenOne : VadeziLayout::fiveOne;
    default: return VadeziLayout::fiveOne;
    }
}

VadeziChannel cinemaChannelOf(AudioKanalrolle role) {
    switch (role) {
    case AudioKanalrolle::left: return VadeziChannel::left;
    case AudioKanalrolle::right: return VadeziChannel::right;
    case AudioKanalrolle::center: return VadeziChannel::center;
    case AudioKanalrolle::lfe: return VadeziChannel::lfe;
    case AudioKanalrolle::leftSurround:
    case AudioKanalrolle::leftSideSurround: return VadeziChannel::leftSideSurround;
    case AudioKanalrolle::rightSurround:
    case AudioKanalrolle::rightSideSurround: return VadeziChannel::rightSideSurround;
    case AudioKanalrolle::leftRearSurround: return VadeziChannel::leftRearSurround;
    case AudioKanalrolle::rightRearSurround: return VadeziChannel::rightRearSurround;
    }
    return VadeziChannel::left;
}

// Parameters are taken by value because the coroutine outlives the call that started it;
// references to the caller's variables would dangle after the first suspension. The lease comes
// along so that it is held while the user picks a folder and the job is being queued.
QCoro::Task<> runVadeziUpmixStart(QPointer<AppState> state, std::shared_ptr<InputReadRegistry::Lease> lease,
                                  QUuid session, fs::path source, VadeziLayout layout, VadeziPreferences preferences,
                                  TaskHandlePtr task) {
    const auto end = [&] {
        lease->release();
        task->finish();
    };
    // Nothing has been opened yet at this point, so leaving takes no more than releasing the lease
    // and finishing the task.
    if (!state || state->sessionID() != session || task->isCancelled()) {
        end();
        co_return;
    }
    auto choosing =
        state->outputLocation().chooseTemporaryFolder(QString::fromStdString(localized("vadezi.upmix.folderTitle")));
    const std::optional<TemporaryOutputFolder> folder = co_await std::move(choosing);
    // The dialog may have stayed open for a long time: the state can have been destroyed, or no
    // folder was chosen.
    if (!state || !folder) {
        end();
        co_return;
    }
    JobManager& manager = state->jobManager();
    const std::string access = manager.openTemporaryOutputAccess(folder->url, folder->securityScopeStarted);
    const VadeziUpmixConfiguration configuration{layout, preferences.upmixStyle, preferences.leqMContourEnabled,
                                                 preferences.vadeziLoudness, preferences.analysisQuality};
    // The exception is kept and shown after the try block, so success, failure and cancellation
    // all reach the same closing steps. Cancellation is swallowed on purpose of the flow: it sets
    // no error and therefore shows no notice.
    std::exception_ptr error;
    try {
        auto enqueueing = manager.enqueueVadeziUpmix(source, folder->url, configuration, access, task->stopToken());
        co_await std::move(enqueueing);
    } catch (const CancellationError&) {
    } catch (...) {
        error = std::current_exception();
    }
    // Enqueueing may have suspended, so the state is tested once more and the job manager fetched
    // again instead of using the reference from before. The access setup is completed after a
    // failure too.
    if (state) {
        if (error) state->showNotice(QString::fromStdString(describeError(error)));
        state->jobManager().completeTemporaryOutputAccessSetup(access);
    }
    end();
}

}  // namespace

// MARK: cinema upmix

void AppState::startVadeziUpmix(const Path& source, VadeziLayout layout) {
    // With the cinema features off this returns before a lease or a task exists, so there is
    // nothing to undo.
    const auto preferences = enabledCinemaPreferences();
    if (!preferences) return;
    auto lease = jobManager().inputReaders()->acquireLease({source});
    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, {});
    runVadeziUpmixStart(QPointer<AppState>(this), std::move(lease), sessionID(), source, layout, *preferences, task);
}

// MARK: package sources

std::optional<AppState::Path> AppState::dcpVideoURL(const std::optional<Path>& video) const {
    if (video) {
        if (selectedVideoURLs().size() < 2) return video;
        return selectedVideoURLs().contains(*video) ? std::nullopt : video;
    }
    const auto selected = selectedVideoURLsInDisplayOrder();
    if (selected.size() == 1) return selected.front();
    if (selected.empty()) {
        const auto displayed = displayedVideoURLs();
        if (displayed.size() == 1) return displayed.front();
    }
    return std::nullopt;
}

// Follows the same rule as dcpVideoURL for a given file, which must also have a multi-mono asset.
// Without one, the selection is searched if it contains at least one asset, otherwise the whole
// audio list.
std::optional<MultiMonoAsset> AppState::dcpAudioAsset(const std::optional<Path>& audio) const {
    if (audio) {
        const auto found = multiMonoAssets.find(*audio);
        if (found == multiMonoAssets.end()) return std::nullopt;
        if (selectedAudioURLs().size() < 2) return found->second;
        if (selectedAudioURLs().contains(*audio)) return std::nullopt;
        return found->second;
    }
    // Counts only entries that have an asset, so other files do not make the choice ambiguous.
    // Three files with one asset among them give that asset; two assets give nothing.
    const auto single = [this](const std::vector<Path>& urls) -> std::optional<MultiMonoAsset> {
        std::optional<MultiMonoAsset> only;
        int count = 0;
        for (const Path& url : urls) {
            const auto found = multiMonoAssets.find(url);
            if (found == multiMonoAssets.end()) continue;
            if (++count == 1) only = found->second;
        }
        if (count == 1) return only;
        return std::nullopt;
    };
    const auto selected = selectedAudioURLsInListOrder();
    const bool anySelectedAsset = std::any_of(selected.begin(), selected.end(),
                                              [this](const Path& url) { return multiMonoAssets.contains(url); });
    // Two selected assets end here with nothing; there is no fallback to the full list, because
    // the user's selection has already narrowed the choice.
    if (anySelectedAsset) return single(selected);
    std::vector<Path> listed;
    for (const MediaFile& file : audioFiles()) listed.push_back(file.url());
    return single(listed);
}

std::optional<std::pair<AppState::Path, MultiMonoAsset>> AppState::dcpSourcePair(const std::optional<Path>& video,
                                                                                 const std::optional<Path>& audio) const {
    if (!dcpBackendInstalled()) return std::nullopt;
    auto picture = dcpVideoURL(video);
    if (!picture) return std::nullopt;
    auto asset = dcpAudioAsset(audio);
    if (!asset) return std::nullopt;
    return std::pair{*picture, *asset};
}

// Maps each usable audio file to the picture it would be packaged with. The picture is resolved
// once from the selection, so the entries share it, and without a clear picture the map stays
// empty.
AppState::PathMap<AppState::Path> AppState::dcpAudioTargets() const {
    PathMap<Path> targets;
    if (!dcpBackendInstalled()) return targets;
    const auto picture = dcpVideoURL(std::nullopt);
    if (!picture) return targets;
    for (const MediaFile& file : audioFiles())
        if (dcpAudioAsset(file.url())) targets[file.url()] = *picture;
    return targets;
}

// True when only the sound stands in the way: a backend and a clear picture are there, but this
// file has no multi-mono asset yet.
bool AppState::dcpNeedsUpmixFirst(const Path& audio) const {
    return dcpBackendInstalled() && !multiMonoAssets.contains(audio) && dcpVideoURL(std::nullopt).has_value();
}

// Offers a stereo file for upmixing only while no multi-mono asset exists at all. Files with
// another channel count, or without audio details, are passed over: one 2-channel and one
// 6-channel file give the 2-channel one, two 2-channel files give nothing.
std::optional<AppState::Path> AppState::dcpMixToUpmix(const Path& video) const {
    if (!dcpBackendInstalled() || !multiMonoAssets.empty() || !dcpVideoURL(video)) return std::nullopt;
    std::optional<Path> stereo;
    for (const MediaFile& file : audioFiles()) {
        if (!file.audio || file.audio->channels != 2) continue;
        if (stereo) return std::nullopt;  // several: which one is the user's to say
        stereo = file.url();
    }
    return stereo;
}

// MARK: package sheet and preflight

void AppState::startDCPLeqMPreflight(const Path& videoURL, const Path& interleavedURL) {
    const auto found = multiMonoAssets.find(interleavedURL);
    if (found == multiMonoAssets.end()) return;
    const auto preferences = enabledCinemaPreferences();
    if (!preferences) return;
    const VadeziLayout layout = dcpLayoutOf(found->second.belegung);
    std::map<VadeziChannel, Path> channelFiles;
    for (const auto& [role, file] : found->second.quellen) channelFiles[cinemaChannelOf(role)] = file;
    DCPDialogItem item = DCPDialogItem::make(videoURL, interleavedURL, layout, channelFiles, preferences->dcpCompatibility);
    const QUuid itemID = item.id;
    // The item is published before the worker starts, so the sheet need not wait for the checks
    // and the results have an id to be matched against.
    dcpDialogItem.set(std::move(item));

    const QUuid session = sessionID();
    // Only the newest preflight counts; an earlier one is told to stop before its handle is
    // replaced.
    if (dcpLeqMPreflightTask) dcpLeqMPreflightTask->cancel();
    auto task = std::make_shared<TaskHandle>();
    dcpLeqMPreflightTask = task;
    PathSet files;
    for (const auto& [channel, file] : channelFiles) files.insert(file);
    registerSessionTask(task, files);

    QPointer<AppState> weak(this);
    const DCPCompatibility compatibility = preferences->dcpCompatibility;
    const std::stop_token stop = task->stopToken();
    // Runs on a pool thread and therefore works on captured copies. The weak pointer is only
    // tested and used inside posted work, on the application's thread, where the state can't
    // vanish between test and call.
    WorkPools::shared().start([weak, task, stop, videoURL, channelFiles, layout, compatibility, session,
                                          itemID] {
        const auto post = [](std::function<void()> work) {
            if (auto* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
        };
        const auto cancelled = [stop] { return stop.stop_requested(); };
        const DCPPreflight::PictureInspection picture = DCPPreflight::inspectPicture(videoURL);
        const DCPPreflight::SoundCheck sound = DCPPreflight::checkSound(channelFiles, layout, false, cancelled);
        DCPPreflightResult result = DCPPreflight::evaluate(picture.picture, picture.message, sound.findings,
                                                           sound.audioSampleCount, layout, sound.leqM, compatibility);
        // Posted before the second sound check begins, so the main result does not wait for it.
        post([weak, session, itemID, result] {
            if (weak) weak->applyDCPPreflightResult(session, itemID, result);
        });
        std::optional<std::string> late;
        if (!stop.stop_requested()) {
            // The second pass sets the flag that was false in the first and is skipped after a
            // stop. Only its first warning is kept; findings of other severities are ignored here.
            const DCPPreflight::SoundCheck measured = DCPPreflight::checkSound(channelFiles, layout, true, cancelled);
            for (const auto& finding : measured.findings)
                if (finding.severity == DCPPreflightSeverity::warning) {
                    late = finding.message;
                    break;
                }
        }
        // Posted even when there is no late warning, because this is also where the task is
        // finished. Being queued after the first result, it is handled after it.
        post([weak, session, itemID, late, task] {
            if (weak && late) weak->appendLateDCPWarning(session, itemID, *late);
            task->finish();
        });
    });
}

// One blocking finding is enough to close the sheet: its message appears as a notice and the
// result is not stored. Otherwise the complete result goes into the item.
void AppState::applyDCPPreflightResult(const QUuid& session, const QUuid& itemID, const DCPPreflightResult& result) {
    // The item is dereferenced further down, so takesLateResult has to refuse when no dialog is
    // open as well as when the id or session differs.
    if (!takesLateResult(dcpDialogItem(), itemID, sessionID() == session)) return;
    for (const auto& finding : result.findings) {
        if (finding.severity != DCPPreflightSeverity::blocking) continue;
        dcpDialogItem.set(std::nullopt);
        showNotice(QString::fromStdString(finding.message));
        return;
    }
    // Changed as a copy and put back through set, so the update passes through the same setter as
    // every other change here.
    auto item = *dcpDialogItem();
    item.preflight = result;
    dcpDialogItem.set(std::move(item));
}

void AppState::appendLateDCPWarning(const QUuid& session, const QUuid& itemID, const std::string& message) {
    if (!takesLateResult(dcpDialogItem(), itemID, sessionID() == session)) return;
    auto item = *dcpDialogItem();
    item.nachgereichteWarnungen.push_back(message);
    dcpDialogItem.set(std::move(item));
}

// Builds the plan purely from its arguments; the time is passed in instead of being read here, so
// equal inputs give an equal plan.
DCPAuthoringPlan AppState::dcpPlanFor(const DCPDialogItem& item, const DCPSheetChoices& choices, const Path& destination,
                                      std::chrono::system_clock::time_point now) {
    DCPAuthoringPlan plan;
    plan.composition.title = choices.title;
    plan.composition.contentKind = choices.contentKind;
    plan.composition.version = 1;
    plan.composition.aspect = choices.placement.aspect;
    plan.composition.resolution = choices.placement.resolution();
    plan.composition.audioLanguage = choices.language;
    plan.composition.subtitleLanguage = "XX";
    plan.composition.territory = choices.territory;
    plan.composition.layout = item.layout;
    plan.composition.date = now;
    plan.layout = item.layout;
    plan.picture = choices.picture;
    plan.placement = choices.placement;
    plan.editRate = choices.editRate;
    plan.frameCount = choices.picture.frameCount;
    // Maximum compatibility gets 150, any other setting 200.
    plan.bitrateMbps = item.compatibility == DCPCompatibility::maximumCompatibility ? 150 : 200;
    // Slots follow the layout's assignment, and a channel without a file leaves its slot out of
    // the map instead of adding an empty path.
    for (const auto& [slot, channel] : dcpSlotAssignment(item.layout))
        if (auto file = item.channelFiles.find(channel); file != item.channelFiles.end()) plan.audioSlots[slot] = file->second;
    plan.audioSampleCount = choices.preflight.audioSampleCount;
    plan.audioConform1001 = choices.audioConform1001;
    plan.compatibility = item.compatibility;
    plan.destination = destination;
    // Set when the picture names no colour primaries, which records that Rec. 709 is an assumption
    // and not something read from the file.
    plan.assumedRec709 = !choices.picture.colorPrimaries.has_value();
    return plan;
}

// Item and choices are passed by value, so the plan is built from what was confirmed even if the
// dialog state changes while the folder dialog is open.
QCoro::Task<> AppState::confirmDCPDialog(QPointer<AppState> state, QUuid session, DCPDialogItem item,
                                         DCPSheetChoices choices, TaskHandlePtr task) {
    if (!state || state->sessionID() != session || task->isCancelled()) {
        task->finish();
        co_return;
    }
    auto choosing =
        state->outputLocation().chooseTemporaryFolder(QString::fromStdString(localized("vadezi.dcp.folderTitle")));
    const std::optional<TemporaryOutputFolder> folder = co_await std::move(choosing);
    if (!state || !folder) {
        task->finish();
        co_return;
    }
    JobManager& manager = state->jobManager();
    const std::string access = manager.openTemporaryOutputAccess(folder->url, folder->securityScopeStarted);
    // Language and territory are remembered only once a folder has been chosen; backing out of the
    // folder dialog leaves the stored choices as they were. Without a settings store the job is
    // still queued.
    if (auto defaults = cinemaDefaults()) {
        DCPLanguageChoice::store(choices.language, *defaults);
        DCPTerritoryChoice::store(choices.territory, *defaults);
    }
    const DCPAuthoringPlan plan = dcpPlanFor(item, choices, folder->url, std::chrono::system_clock::now());
    manager.enqueueDCPJob(plan, item.videoURL, item.interleavedURL, access);
    // Follows the enqueue call, which is given the same access token, so the setup is closed only
    // after the job has been handed over.
    manager.completeTemporaryOutputAccessSetup(access);
    task->finish();
}

}  // namespace tarvello
