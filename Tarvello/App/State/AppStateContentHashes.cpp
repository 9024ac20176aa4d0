#include <algorithm>

#include "Tarvello/App/Records/ContentHashWork.h"
#include "Tarvello/App/Records/ProbeFindings.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/ProbeScheduling.h"

namespace tarvello {

namespace {

using Path = AppState::Path;

enum class DigestKind { prefingerprint, whole };

void writeDigest(QPointer<AppState> owner, DigestKind kind, const std::string& fileID, QUuid session,
                 QUuid generation, bool cancelled, std::optional<std::string> digest) {
    if (!owner) return;
    AppState& state = *owner;
    // A reset meanwhile zeroed the count and renewed the ids: nothing here is ours any more.
    if (state.sessionID() != session || state.analysisGeneration() != generation) return;
    state.contentHashAnalysisCount.set(lowerAnalysisCount(state.contentHashAnalysisCount()));
    if (digest && !cancelled) {
        const auto& videos = state.deduzEzuruVideos();
        auto it = std::find_if(videos.begin(), videos.end(), [&](const MediaFile& file) { return file.id() == fileID; });
        if (it != videos.end()) {
            const auto at = static_cast<std::size_t>(it - videos.begin());
            state.deduzEzuruVideos.modify([&](std::vector<MediaFile>& list) {
                (kind == DigestKind::prefingerprint ? list[at].contentPrefingerprint : list[at].contentHash) =
                    std::move(*digest);
            });
        }
    }
    // One pass once the last digest is in: one run while they land is outdated
    // by the next before it ends. Fingerprints still being measured take the
    // request along to the pass after their own last one, for the same reason.
    if (state.contentHashAnalysisCount() != 0) return;
    if (state.fingerprintBacklog.running > 0 && state.fingerprintBacklog.session == state.sessionID())
        state.fingerprintBacklog.landedSincePass = true;
    else
        state.scheduleDeduzEzuruResolveAfterBatch();
}

void startDigest(AppState& state, DigestKind kind, const Path& url) {
    auto& scheduled =
        kind == DigestKind::prefingerprint ? state.contentPrefingerprintScheduled : state.contentHashScheduled;
    if (scheduled().contains(url)) return;
    const auto& videos = state.deduzEzuruVideos();
    auto file = std::find_if(videos.begin(), videos.end(), [&](const MediaFile& f) { return f.url() == url; });
    if (file == videos.end() || !file->fileSize) return;
    const std::int64_t size = *file->fileSize;
    const std::string fileID = file->id();
    scheduled.modify([&](auto& set) { set.insert(url); });
    state.contentHashAnalysisCount.set(state.contentHashAnalysisCount() + 1);
    const QUuid session = state.sessionID();
    const QUuid generation = state.analysisGeneration();
    auto task = std::make_shared<TaskHandle>();
    state.registerSessionTask(task, {url});
    QPointer<AppState> owner(&state);
    TaskHandle* handle = task.get();
    const auto& measurements = state.probeMeasurements;
    std::function<std::optional<std::string>(std::stop_token)> measure;
    if (kind == DigestKind::prefingerprint)
        measure = [partial = measurements.partialFingerprint, url, size](std::stop_token stop) {
            return partial(url, size, stop);
        };
    else
        measure = [whole = measurements.fullContentHash, url](std::stop_token stop) { return whole(url, stop); };
    ProbeScheduling::measureUnderLimiter<std::string>(
        TaskLimiter::analysis(), task, std::move(measure),
        [owner, kind, fileID, session, generation, handle](std::optional<std::string> digest) {
            writeDigest(owner, kind, fileID, session, generation, handle->isCancelled(), std::move(digest));
        });
}

}  // namespace

void AppState::scheduleContentHashes() {
    if (deduzEzuruVideos().empty()) return;
    for (const auto& group : ContentHashing::candidateGroups(deduzEzuruVideos())) {
        const ContentHashWork work = ContentHashing::contentHashWork(group);
        for (const Path& url : work.prefingerprintURLs) startDigest(*this, DigestKind::prefingerprint, url);
        for (const Path& url : work.fullHashURLs) startDigest(*this, DigestKind::whole, url);
    }
}

}  // namespace tarvello
