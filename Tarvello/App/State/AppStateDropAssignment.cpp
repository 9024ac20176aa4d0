#include <algorithm>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Intake/DroppedMediaEntry.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace {

// With no matching pictures yet, a tile takes audio only when it can become one of two or more.
bool dropHasPictureRoom(const AppState& state) {
    return !state.deduzEzuruVideos().empty() || state.displayedVideoURLs().size() >= 2;
}

}  // namespace

bool AppState::acceptsAssignmentDrop(const Path& videoURL) const {
    if (!dropHasPictureRoom(*this)) return false;
    const std::vector<Path> displayed = displayedVideoURLs();
    if (std::find(displayed.begin(), displayed.end(), videoURL) == displayed.end()) return false;
    const std::vector<Path> targets = videoActionTargets(videoURL);
    const PathSet locked = [&] {
        PathSet pictures;
        for (const MatchPair& pair : deduzEzuruProcessedPairs()) pictures.insert(pair.videoURL);
        return pictures;
    }();
    return std::none_of(targets.begin(), targets.end(), [&](const Path& url) { return locked.contains(url); });
}

bool AppState::isTileAssignableDrop(const std::vector<Path>& urls) const {
    if (urls.empty()) return false;
    for (const Path& url : urls) {
        const std::string extension = DroppedMedia::lowercasedExtension(url);
        if (DroppedMedia::isDirectoryURL(url) || !DroppedMedia::audioExtensions().contains(extension) ||
            DroppedMedia::videoExtensions().contains(extension))
            return false;
    }
    if (urls.size() == 1) return true;
    const auto grouping = MultiMonoErkennung::groupCandidates(urls);
    return grouping.gruppen.size() == 1 && grouping.rest.empty() &&
           std::holds_alternative<MultiMonoErkennung::Pruefung>(MultiMonoErkennung::check(grouping.gruppen.front()));
}

void AppState::noteDwellRequired(const std::vector<Path>& urls, std::uint64_t generation) {
    if (generation != mediaIntentGeneration || urls.empty()) return;
    if (isTileAssignableDrop(urls)) {
        // Nothing is added: the user learns to hold the drag over the tile.
        showNotice(QString::fromStdString(localized("drop.assignment.dwellRequired")));
        return;
    }
    handleDroppedURLs(urls);
}

bool AppState::assignDroppedFilesToTile(const std::vector<Path>& urls, const Path& videoURL) {
    if (!dropHasPictureRoom(*this) || !isTileAssignableDrop(urls)) return false;
    if (urls.size() == 1) return placeAudioOnVideoTile(urls.front(), videoURL);
    const auto grouping = MultiMonoErkennung::groupCandidates(urls);
    if (grouping.gruppen.empty()) return false;
    const std::vector<Path> sources = grouping.gruppen.front().urls();
    pendingTileAssignments.push_back(PendingTileAssignment{PathSet(sources.begin(), sources.end()), videoURL});
    groupMultiMonoFiles(grouping.gruppen, {}, {});
    return true;
}

}  // namespace tarvello
