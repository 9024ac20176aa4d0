#include <algorithm>
#include <exception>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "VadeziMixer/Export/VadeziUpmixExporter.h"

namespace tarvello {

namespace {

constexpr std::string_view revealSettingKey = "output.revealInFinder";


// A failed or cancelled job gives its sources back to the next start.
void makeSourcesProcessableAgain(AppState& state, const Job& job) {
    const auto& audio = job.sourceAudioURL();
    const auto& video = job.sourceVideoURL();
    if (audio && !video) {
        state.processedAudioURLs.modify([&](auto& processed) { processed.erase(*audio); });
        return;
    }
    if (!audio && video) {
        state.processedVideoURLs.modify([&](auto& processed) { processed.erase(*video); });
        return;
    }
    if (!audio) return;
    const MatchPair pair{*audio, *video};
    const bool oneToMany =
        state.oneToManyDeduzEzuruPairs().contains(pair) || state.versionAutomationDeduzEzuruPairs().contains(pair);
    state.deduzEzuruProcessedPairs.modify([&](auto& processed) { processed.erase(pair); });
    const auto& processed = state.deduzEzuruProcessedPairs();
    if (std::none_of(processed.begin(), processed.end(), [&](const MatchPair& p) { return p.audioURL == *audio; }))
        state.processedAudioURLs.modify([&](auto& urls) { urls.erase(*audio); });
    const auto& settled = state.deduzEzuruSettledPairs();
    const bool audioSettled =
        std::any_of(settled.begin(), settled.end(), [&](const MatchPair& p) { return p.audioURL == *audio; });
    if (!oneToMany) {
        state.deduzEzuruSettledPairs.modify(
            [&](auto& pairs) { std::erase_if(pairs, [&](const MatchPair& p) { return p.audioURL == *audio; }); });
        state.deduzEzuruManuallyUnassignedAudio.modify([&](auto& urls) { urls.erase(*audio); });
    } else if (!audioSettled) {
        state.deduzEzuruManuallyUnassignedAudio.modify([&](auto& urls) { urls.erase(*audio); });
    }
    if (!state.deduzEzuruVideos().empty()) state.scheduleDeduzEzuruResolve();
}

// A listed picture whose sound has all been laid in leaves with that sound, so
// that the next spot's picture starts a workspace of its own. Sound still
// listed and not finished (waiting, running or failed) keeps it.
bool pictureIsFinished(const AppState& state, const AppState::Path& video) {
    const auto& reference = state.referenceVideo();
    const auto& extras = state.extraVideos();
    const bool listed = (reference && reference->url() == video) ||
                        std::any_of(extras.begin(), extras.end(), [&](const MediaFile& f) { return f.url() == video; });
    if (!listed) return false;
    const auto& finished = state.pendingCompletedAudio();
    const auto& files = state.audioFiles();
    return std::all_of(files.begin(), files.end(), [&](const MediaFile& f) { return finished.contains(f.url()); });
}

// A finished job's sources wait for the flush: a settled pair as a pair, else its
// audio (with its picture once the picture is finished), else its picture.
void queueForFlush(AppState& state, const Job& job) {
    const auto& audio = job.sourceAudioURL();
    const auto& video = job.sourceVideoURL();
    if (!audio) {
        if (!video) return;
        state.pendingCompletedVideo.modify([&](auto& urls) { urls.insert(*video); });
        state.scheduleCompletedFlush();
        return;
    }
    std::optional<MatchPair> settledPair;
    if (video) {
        const auto& settled = state.deduzEzuruSettledPairs();
        auto it = std::find_if(settled.begin(), settled.end(),
                               [&](const MatchPair& p) { return p.audioURL == *audio && p.videoURL == *video; });
        if (it != settled.end()) settledPair = *it;
    }
    if (settledPair) {
        state.pendingCompletedDeduzEzuruPairs.modify([&](auto& pairs) { pairs.insert(*settledPair); });
    } else {
        state.pendingCompletedAudio.modify([&](auto& urls) { urls.insert(*audio); });
        if (video && pictureIsFinished(state, *video)) state.pendingCompletedVideo.modify([&](auto& urls) { urls.insert(*video); });
    }
    if (job.sourceRename()) state.nameShiftSourceBookkeeping.awaitingFlush.insert(*audio);
    state.scheduleCompletedFlush();
}

// A finished upmix takes its source's place in the list: its channel files come
// in as one group, which is what a cinema package is made from.
void listUpmixResult(AppState& state, const Job& job) {
    const auto& source = job.sourceAudioURL();
    const auto& folder = job.producedURL();
    if (!source || !folder || !job.vadeziUpmix() || state.isMiniModeActive()) return;
    const auto& listed = state.audioFiles();
    if (std::none_of(listed.begin(), listed.end(), [&](const MediaFile& file) { return file.url() == *source; })) return;
    const VadeziLayout layout = job.vadeziUpmix()->layout;
    const std::string base = VadeziUpmixExporter::baseName(*source);
    std::vector<AppState::Path> channelFiles;
    for (const VadeziChannel channel : channels(layout)) {
        const AppState::Path url = *folder / VadeziUpmixExporter::channelFileName(base, channel, layout);
        std::error_code error;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(url, error))) channelFiles.push_back(url);
    }
    if (!channelFiles.empty()) state.handleDroppedURLs(channelFiles);
}

}  // namespace

// Read at the moment of use; a store that cannot be opened reads as unset.
bool AppState::settingFlag(std::string_view key) {
    try {
        return TarvelloTestEnvironment::defaults()->boolean(key);
    } catch (const std::exception&) {
        return false;
    }
}

void AppState::showJobFailure(const Job& job) {
    const std::string& reason = job.state().reason;
    const std::string ownText = reason.empty() ? localized("error.operationFailed") : reason;
    // What stopped it: a cause it shares with other jobs (a full volume, where
    // each job's text names its own output), else its text.
    const std::string& shared = job.state().cause;
    const std::string cause = shared.empty() ? ownText : shared;
    const QString title = QString::fromStdString(localized("job.failed.title"));
    // Jobs that fail while the alert of an earlier one is still up join it.
    const bool alertUp = errorTitle() == title && errorMessage() && *errorMessage() == failureAlertText_;
    if (!alertUp) {
        // A reason that names its cause (the generic one does not) was alerted in this run already.
        const bool namesItsCause = !reason.empty() && reason != localized("error.operationFailed");
        if (namesItsCause && failureCausesShown_.contains(cause)) return;
        failureAlertCauses_.clear();
    }
    failureCausesShown_.insert(cause);
    auto group = std::find_if(failureAlertCauses_.begin(), failureAlertCauses_.end(),
                              [&](const FailureGroup& each) { return each.cause == cause; });
    if (group == failureAlertCauses_.end()) group = failureAlertCauses_.insert(group, FailureGroup{cause, {}, ownText});
    if (std::find(group->names.begin(), group->names.end(), job.displayName()) == group->names.end())
        group->names.push_back(job.displayName());
    // Each cause once, with the jobs it stopped; a cause of one job reads as before.
    QStringList lines;
    for (const FailureGroup& each : failureAlertCauses_) {
        if (each.names.size() == 1) {
            lines << QString::fromStdString(localizedFormat("job.failed.message", {each.names.front(), each.firstText}));
            continue;
        }
        constexpr std::size_t listed = 5;
        std::string list;
        for (std::size_t i = 0; i < each.names.size() && i < listed; ++i)
            list += (i ? ", " : "") + localizedFormat("job.failed.jobName", {each.names[i]});
        if (each.names.size() > listed)
            list += " " + localizedFormat("alert.list.more", {std::int64_t(each.names.size() - listed)});
        lines << QString::fromStdString(each.cause) << QString::fromStdString(localizedFormat("job.failed.jobs", {list}));
    }
    failureAlertText_ = lines.join(QLatin1Char('\n'));
    errorTitle.set(title);
    errorMessage.set(failureAlertText_);
}

void AppState::handleJobFinished(const JobPtr& job) {
    releaseUnreferencedWorkFiles();
    // When the run of jobs has ended, its causes may be alerted again in the next.
    struct RunEnd {
        AppState& state;
        ~RunEnd() {
            if (state.jobManager().activeJobCount() == 0) state.failureCausesShown_.clear();
        }
    } runEnd{*this};
    switch (job->state().kind) {
    case JobState::Case::waiting:
    case JobState::Case::running:
        return;
    case JobState::Case::failed:
        showJobFailure(*job);
        [[fallthrough]];
    case JobState::Case::cancelled:
        if (job->sourceRename() && job->sourceAudioURL()) vetoNameShiftSource(*job->sourceAudioURL());
        makeSourcesProcessableAgain(*this, *job);
        processPendingNameShiftSources();
        if (miniForceFieldClearWhenIdle()) scheduleMiniCleanup();
        return;
    case JobState::Case::done:
        break;
    }

    if (settingFlag(revealSettingKey)) {
        // Working names, work folders and temporary items are never shown; the same test the notifications use.
        revealFilesInFinder({job->producedURL().value_or(job->outputURL())});
    }
    if (job->isNonVideoOutput()) return;
    if (job->vadeziUpmix() && job->producedURL()) {
        const std::string name = job->producedURL()->filename().string();
        showNotice(QString::fromStdString(localizedFormat("vadezi.notice.done", {name})));
        listUpmixResult(*this, *job);
    }
    queueForFlush(*this, *job);
    processPendingNameShiftSources();
    scheduleMiniCleanup();
}

}  // namespace tarvello
