#include <chrono>

#include "Platform/Files/FileIdentity.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {
namespace {

// Times the file system reports beyond any calendar are no dates.
std::optional<MatchDate> fileSystemDate(std::int64_t seconds, std::uint32_t nanoseconds) {
    constexpr std::int64_t reach = std::int64_t{1} << 42;
    if (seconds < -reach || seconds > reach) return std::nullopt;
    return MatchDate(std::chrono::seconds(seconds)) + std::chrono::microseconds(nanoseconds / 1000);
}

template <class Map>
auto cachedAnalysis(const Map& map, const AppState::Path& url) -> std::optional<typename Map::mapped_type> {
    const auto found = map.find(url);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

}  // namespace

FileDates AppState::cachedFileDates(const Path& url) const {
    if (const auto cached = fileDatesCache.find(url); cached != fileDatesCache.end()) return cached->second;
    FileDates dates;
    // One status request for both; a file that cannot be read keeps none.
    if (const auto snapshot = fileSnapshot(url, true)) {
        dates.modified = fileSystemDate(snapshot->modifiedSeconds, snapshot->modifiedNanoseconds);
        if (snapshot->birthSeconds)
            dates.created = fileSystemDate(*snapshot->birthSeconds, snapshot->birthNanoseconds.value_or(0));
    }
    fileDatesCache.emplace(url, dates);
    return dates;
}

void AppState::validateFileDatesCache() {
    PathSet signature;
    for (const MediaFile& file : deduzEzuruVideos()) signature.insert(file.url());
    for (const MediaFile& file : audioFiles()) signature.insert(file.url());
    if (signature == fileDatesCacheSignature) return;
    fileDatesCache.clear();
    fileDatesCacheSignature = std::move(signature);
}

MatchItem AppState::videoMatchItem(const Path& url, std::optional<double> duration,
                                   const std::optional<MediaFile>& file) const {
    std::optional<MediaFile> media = file;
    if (!media)
        for (const MediaFile& candidate : deduzEzuruVideos())
            if (candidate.url() == url) {
                media = candidate;
                break;
            }
    MatchItem item;
    item.url = url;
    item.duration = duration;
    const FileDates dates = cachedFileDates(url);
    item.creationDate = dates.created;
    item.modificationDate = dates.modified;
    item.edgeTrims = cachedAnalysis(videoEdgeTrims(), url);
    if (media) {
        item.fileSize = media->fileSize;
        item.contentHash = media->contentHash;
        if (const auto& video = media->video) {
            if (video->frameRate > 0) item.frameRate = video->frameRate;
            item.pixelWidth = video->width;
            item.pixelHeight = video->height;
            if (video->metadataCreationDate)
                item.metadataCreationDate = std::chrono::time_point_cast<std::chrono::microseconds>(*video->metadataCreationDate);
        }
    }
    item.audioSignature = cachedAnalysis(audioSignatures(), url);
    item.visualSlateEvidence = cachedAnalysis(visualSlateEvidence(), url);
    item.embeddedLeadInSilent = cachedAnalysis(videoLeadInSilence(), url);
    item.embeddedLeadOutSilent = cachedAnalysis(videoLeadOutSilence(), url);
    item.audioFingerprint = cachedAnalysis(audioFingerprints(), url);
    return item;
}

MatchItem AppState::audioMatchItem(const Path& url, std::optional<double> duration) const {
    MatchItem item;
    item.url = url;
    item.duration = duration;
    item.edgeTrims = cachedAnalysis(audioEdgeTrims(), url);
    item.audioSignature = cachedAnalysis(audioSignatures(), url);
    item.audioFingerprint = cachedAnalysis(audioFingerprints(), url);
    return item;
}

}  // namespace tarvello
