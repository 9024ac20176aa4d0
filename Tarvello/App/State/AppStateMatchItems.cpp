#include <algorithm>
#include <chrono>
#include <map>

#include <QtCore/QPointer>

#include <QCoro/QCoroFuture>

#include "Platform/Files/FileIdentity.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"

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

FileDates AppState::readFileDates(const Path& url) {
    FileDates dates;
    // One status request for both; a file that cannot be read keeps none.
    if (const auto snapshot = fileSnapshot(url, true)) {
        dates.modified = fileSystemDate(snapshot->modifiedSeconds, snapshot->modifiedNanoseconds);
        if (snapshot->birthSeconds)
            dates.created = fileSystemDate(*snapshot->birthSeconds, snapshot->birthNanoseconds.value_or(0));
    }
    return dates;
}

FileDates AppState::cachedFileDates(const Path& url) const {
    // The file system is asked by `loadFileDates` on a worker, never here.
    const auto cached = fileDatesCache.find(url);
    return cached == fileDatesCache.end() ? FileDates{} : cached->second;
}

QCoro::Task<> AppState::loadFileDates() {
    validateFileDatesCache();
    std::vector<Path> missing;
    for (const MediaFile& file : deduzEzuruVideos())
        if (!fileDatesCache.contains(file.url())) missing.push_back(file.url());
    if (missing.empty()) co_return;
    QPointer<AppState> self(this);
    const PathSet signature = fileDatesCacheSignature;
    auto reading = AsyncBridge::inBackground([missing] {
        std::vector<std::pair<Path, FileDates>> read;
        read.reserve(missing.size());
        for (const Path& url : missing) read.emplace_back(url, readFileDates(url));
        return read;
    });
    std::vector<std::pair<Path, FileDates>> read;
    try {
        read = co_await reading;
    } catch (...) {
        co_return;
    }
    // Dates read for another set of inputs would outlive their validity.
    if (!self || self->fileDatesCacheSignature != signature) co_return;
    // A file that cannot be read is cached without dates, so it is not asked again.
    for (auto& [url, dates] : read) self->fileDatesCache.emplace(url, dates);
}

void AppState::validateFileDatesCache() {
    PathSet signature;
    for (const MediaFile& file : deduzEzuruVideos()) signature.insert(file.url());
    for (const MediaFile& file : audioFiles()) signature.insert(file.url());
    if (signature == fileDatesCacheSignature) return;
    fileDatesCache.clear();
    fileDatesCacheSignature = std::move(signature);
}

std::pair<std::vector<MatchItem>, std::vector<MatchItem>> AppState::buildDeduzEzuruProfiles(bool automatic) {
    validateFileDatesCache();
    PathSet settledAudio;
    for (const MatchPair& pair : deduzEzuruSettledPairs()) settledAudio.insert(pair.audioURL);
    const std::vector<MediaFile> pictures = sortedByURLText(deduzEzuruVideos());
    std::map<Path, const MediaFile*> byURL;
    for (const MediaFile& picture : pictures) byURL.emplace(picture.url(), &picture);  // the first wins
    std::pair<std::vector<MatchItem>, std::vector<MatchItem>> items;
    // Settled pictures take part all the same: a newer version still sets its
    // older one aside, and another mix of the same spot may still share it.
    for (const MediaFile& picture : pictures)
        items.first.push_back(videoMatchItem(picture.url(), picture.duration, *byURL.at(picture.url())));
    for (const MediaFile& audio : audioFiles()) {
        if ((!automatic && settledAudio.contains(audio.url())) ||
            deduzEzuruManuallyUnassignedAudio().contains(audio.url()))
            continue;
        items.second.push_back(audioMatchItem(audio.url(), audio.duration));
    }
    return items;
}

bool AppState::isLargeDeduzEzuruWorkload() const {
    return !deduzEzuruResult() && deduzEzuruSettledPairs().empty() && !audioFiles().empty() &&
           isLargeDeduzEzuruBatch();
}

bool AppState::deduzEzuruAnalysisPending() const {
    if (!isLargeDeduzEzuruWorkload()) return false;
    const auto loading = [](const MediaFile& file) { return file.isLoading; };
    return std::any_of(deduzEzuruVideos().begin(), deduzEzuruVideos().end(), loading) ||
           std::any_of(audioFiles().begin(), audioFiles().end(), loading);
}

bool AppState::pairAvoidsURLs(const MatchPair& pair, const PathSet& urls) {
    return !urls.contains(pair.videoURL) && !urls.contains(pair.audioURL);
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
