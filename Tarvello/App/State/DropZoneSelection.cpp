#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/Primitives/FileManagerReveal.h"
#include "Tarvello/Jobs/OutputDelivery/OutputVisibility.h"
#include "Tarvello/Media/Multichannel/MultiMonoStellvertreter.h"

namespace tarvello {

void AppState::applyRubberBandSelection(const PathSet& urls) {
    auto visible = [&](const Path& url) { return matchesDropZoneSearch(url); };
    PathSet videos;
    for (const auto& url : displayedVideoURLs())
        if (urls.contains(url) && visible(url)) videos.insert(url);
    PathSet audio;
    for (const auto& file : audioFiles())
        if (urls.contains(file.url()) && visible(file.url())) audio.insert(file.url());
    selectedVideoURLs.set(std::move(videos));
    selectedAudioURLs.set(std::move(audio));

    const bool shift = undoSurroundings.shiftKeyDown
                           ? undoSurroundings.shiftKeyDown()
                           : (QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier) != 0;
    if (!shift) selectedAdditionalTracks.set({});

    const auto selected = selectedAudioEntries();
    if (focusedAudioEntry() && selected.contains(*focusedAudioEntry())) return;
    std::optional<AudioEntryIdentity> focus;
    for (const auto& entry : visibleAudioEntries())
        if (selected.contains(entry)) {
            focus = entry;
            break;
        }
    focusedAudioEntry.set(std::move(focus));
}

void AppState::resetDeduzEzuruLengthQueue(bool releasingPreparingPairs) {
    if (releasingPreparingPairs && !deduzEzuruLengthPendingPairs().empty()) {
        auto preparing = deduzEzuruPairsPreparing();
        for (const auto& pair : deduzEzuruLengthPendingPairs()) preparing.erase(pair);
        deduzEzuruPairsPreparing.set(std::move(preparing));
    }
    deduzEzuruLengthQueue.set({});
    deduzEzuruLengthPendingPairs.set({});
    deduzEzuruLengthResolutions.set({});
    activeDeduzEzuruLengthEntry.set(std::nullopt);
}

std::optional<AppState::Path> AppState::keptAudioURL(const Path& ignoredSibling) const {
    if (!deduzEzuruResult()) return std::nullopt;
    const auto& kept = pairLookup().keptByIgnoredSibling;
    const auto it = kept.find(ignoredSibling);
    return it == kept.end() ? std::nullopt : std::optional<Path>(it->second);
}

namespace {

// Only a file that is not there counts as missing; any other failure keeps it.
bool doesNotExist(const std::filesystem::path& url) {
    struct stat info {};
    return ::stat(url.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace

void AppState::revealFilesInFinder(const std::vector<Path>& urls) {
    if (urls.empty()) return;
    std::vector<Path> sources;
    sources.reserve(urls.size());
    for (const auto& url : urls) sources.push_back(MultiMonoStellvertreter::sourceURL(url));
    std::vector<Path> shown = Fertigmeldung::visibleOutputs(sources);
    if (shown.empty()) return;
    std::erase_if(shown, doesNotExist);
    if (shown.empty()) {
        notice.set(QString::fromStdString(localized("task.outputMissing")));
        return;
    }
    if (undoSurroundings.revealInFileManager) {
        undoSurroundings.revealInFileManager(shown);
        return;
    }
    // Nothing on the desktop showed the file: say where it is.
    QPointer<AppState> self(this);
    const std::string folder = shown.front().parent_path().string();
    showInFileManager(shown, [self, folder] {
        if (self) self->showNotice(QString::fromStdString(localizedFormat("reveal.noFileManager", {folder})));
    });
}

std::set<std::string> AppState::stemRolesInWorkspace(const AAFPreparedProjectReference& project) const {
    const PathSet inUse = referencedAudioURLs(audioFiles(), stackSum());
    std::set<std::string> roles;
    for (const auto& [url, binding] : preparedAAFProjects())
        if (inUse.contains(url) && binding.project == project) roles.insert(binding.role);
    return roles;
}

}  // namespace tarvello
