#include <algorithm>
#include <exception>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/MediaListLookup.h"

namespace tarvello {

bool AppState::quickDropSetting() { return settingFlag("quickdrop.enabled"); }

void AppState::addDroppedMedia(const std::vector<Path>& videoURLs, const std::vector<Path>& audioURLs) {
    const std::size_t videoCount = extraVideos().size() + (referenceVideo() ? 1 : 0) + deduzEzuruVideos().size() +
                                   videoURLs.size();
    const bool silent = audioFiles().empty() && audioURLs.empty();
    if (!deduzEzuruVideos().empty() || (!silent && videoCount >= 2)) {
        addToDeduzEzuru(videoURLs, audioURLs, true);
        return;
    }

    // Whether the chosen video conversion writes only QuickTime or MXF.
    auto conversionNeedsMOVOrMXF = [this] {
        const auto settings = settingsRef().lock();
        if (!settings) return false;
        const auto plan = settings->makeVideoConversionPlan();
        return plan && VideoConversionPlan::needsMOVOrMXF(plan->codec);
    };
    auto startProcessing = [this] {
        if (hooks.startProcessing) hooks.startProcessing(*this);
    };

    if (videoURLs.size() < 2) {
        if (videoURLs.size() == 1) {
            if (referenceVideo()) showNotice(QString::fromStdString(localized("notice.videoReplaced")));
            setReferenceVideoFile(videoURLs.front());
        }
        appendAudioFiles(audioURLs);

        if (isMiniModeActive()) {
            if ((referenceVideo() || !extraVideos().empty()) && !audioFiles().empty()) beginForceFieldCycleIfReady();
            // A picture and its sound: the quick-drop window's cycle runs by
            // itself, once the picture's lead-in is known.
            if (referenceVideo() && videoEdgeChecksInFlight().contains(referenceVideo()->url()))
                miniStartAwaitingLeadIn = referenceVideo()->url();
            else
                startQuickDropPictureWhenClear();
            return;
        }
        if (!quickDropSetting()) return;
        if (!audioURLs.empty()) {
            startProcessing();
        } else if (!videoURLs.empty()) {
            const auto& processed = processedAudioURLs();
            const bool unprocessedAudio = std::any_of(audioFiles().begin(), audioFiles().end(), [&](const MediaFile& f) {
                return !processed.contains(f.url());
            });
            if (conversionNeedsMOVOrMXF() || unprocessedAudio) startProcessing();
        }
        return;
    }

    for (const auto& url : videoURLs) appendExtraVideo(url);
    appendAudioFiles(audioURLs);
    if (!isMiniModeActive() && quickDropSetting() && conversionNeedsMOVOrMXF()) startProcessing();
}

// A long black lead-in is asked about over the quick-drop window; the sound is
// started from its question, with Start, once it has been read.
void AppState::startQuickDropPictureWhenClear() {
    if (!isMiniModeActive() || !referenceVideo() || !hasUnstartedAudio() || pendingBlackLeadWarning()) return;
    if (hooks.startProcessing) hooks.startProcessing(*this);
}

void AppState::addToDeduzEzuru(const std::vector<Path>& videoURLs, const std::vector<Path>& audioURLs, bool resolve) {
    if (const auto reference = referenceVideo()) {
        if (!listsURL(deduzEzuruVideos(), reference->url()))
            deduzEzuruVideos.modify([&](std::vector<MediaFile>& all) { all.push_back(*reference); });
        referenceVideo.set(std::nullopt);
    }
    for (const MediaFile& file : extraVideos())
        if (!listsURL(deduzEzuruVideos(), file.url()))
            deduzEzuruVideos.modify([&](std::vector<MediaFile>& all) { all.push_back(file); });
    extraVideos.modify([](std::vector<MediaFile>& all) { all.clear(); });
    if (deduzEzuruRetryStep() != 0) deduzEzuruRetryStep.set(0);

    const std::size_t total = deduzEzuruVideos().size() + audioFiles().size() + videoURLs.size() + audioURLs.size();
    if (total <= largeDeduzEzuruBatchLimit) {
        for (const auto& url : videoURLs) appendDeduzEzuruVideos(url);
        appendAudioFiles(audioURLs);
        if (resolve) scheduleDeduzEzuruResolve();
        return;
    }
    loadDeduzEzuruVideos(videoURLs, audioURLs);
}

void AppState::appendExtraVideo(const Path& url) {
    if (listsURL(extraVideos(), url)) return;
    MediaFile placeholder = loadingPlaceholder(url, MediaKind::video);
    extraVideos.modify([&](std::vector<MediaFile>& all) { all.push_back(placeholder); });
    startVideoLoad(placeholder, url, &AppState::loadExtraVideo);
}

void AppState::appendAudioFile(const Path& url) { appendAudioFiles({url}); }

void AppState::appendAudioFiles(const std::vector<Path>& urls) {
    PathSet listed;
    for (const MediaFile& file : audioFiles()) listed.insert(file.url());
    std::vector<MediaFile> placeholders;
    for (const Path& url : urls)
        if (listed.insert(url).second) placeholders.push_back(loadingPlaceholder(url, MediaKind::audio));
    if (placeholders.empty()) return;
    audioFiles.modify([&](std::vector<MediaFile>& all) { all.insert(all.end(), placeholders.begin(), placeholders.end()); });
    audioFileIndexStale = true;
    for (const MediaFile& placeholder : placeholders) startAudioLoad(placeholder, placeholder.url());
}

void AppState::setReferenceVideoFile(const Path& url) {
    const auto& current = referenceVideo();
    const auto& retained = miniForceFieldRetainedURL();
    if (miniForceFieldRetainedKind() == MiniForceFieldRetainedKind::video && retained && current &&
        *retained == current->url() && url != current->url() &&
        (isMiniForceFieldEnabled() || miniForceFieldClearWhenIdle())) {
        const Path old = current->url();
        miniForceFieldRetainedURL.set(url);
        miniDropOrder.modify([&](std::vector<Path>& order) {
            std::erase(order, old);
            order.push_back(url);
        });
        startForceFieldScope(url);
    }
    // The same file again reloads it.
    MediaFile placeholder = loadingPlaceholder(url, MediaKind::video);
    referenceVideo.set(placeholder);
    startVideoLoad(placeholder, url, &AppState::loadReferenceVideo);
}

}  // namespace tarvello
