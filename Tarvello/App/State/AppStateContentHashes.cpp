/*
 * Measures content digests of the matching pictures in the background and writes them into their
 * list entries. Scheduling picks the due files, marks them, raises a shared count by the whole
 * batch and starts one task per digest under the analysis limiter. Each landing in the same
 * session and generation lowers the count by one, and the landing that brings it to zero asks for
 * a new matching pass or leaves the request to the fingerprints.
 */
#include <algorithm>
#include <map>
#include <vector>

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
    // Lowered for failed and cancelled digests too; otherwise the count would never return to zero
    // and the closing pass would not come.
    state.contentHashAnalysisCount.set(lowerAnalysisCount(state.contentHashAnalysisCount()));
    if (digest && !cancelled) {
        const auto& videos = state.deduzEzuruVideos();
        // Found by id, not by path: an entry that left the list during the measurement simply
        // loses its digest.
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

struct DigestStart {
    DigestKind kind;
    Path url;
    std::int64_t size = 0;
    std::string fileID;
};

void startDigest(AppState& state, const DigestStart& start) {
    // Noted at the start, so that writeDigest can tell whether the state was reset while the
    // digest was being measured.
    const QUuid session = state.sessionID();
    const QUuid generation = state.analysisGeneration();
    auto task = std::make_shared<TaskHandle>();
    state.registerSessionTask(task, {start.url});
    QPointer<AppState> owner(&state);
    TaskHandle* handle = task.get();
    const auto& measurements = state.probeMeasurements;
    std::function<std::optional<std::string>(std::stop_token)> measure;
    // The measuring function, path and size are copied into the closure, so the measurement itself
    // reads nothing from the state.
    if (start.kind == DigestKind::prefingerprint)
        measure = [partial = measurements.partialFingerprint, url = start.url, size = start.size](std::stop_token stop) {
            return partial(url, size, stop);
        };
    else
        measure = [whole = measurements.fullContentHash, url = start.url](std::stop_token stop) { return whole(url, stop); };
    ProbeScheduling::measureUnderLimiter<std::string>(
        TaskLimiter::analysis(), task, std::move(measure),
        [owner, kind = start.kind, fileID = start.fileID, session, generation, handle](std::optional<std::string> digest) {
            writeDigest(owner, kind, fileID, session, generation, handle->isCancelled(), std::move(digest));
        });
}

}  // namespace

void AppState::scheduleContentHashes() {
    if (deduzEzuruVideos().empty()) return;
    std::map<Path, const MediaFile*> byURL;
    // The first entry of a path wins. The pointers lead into the live list and are used only
    // before anything is set below.
    for (const MediaFile& file : deduzEzuruVideos()) byURL.try_emplace(file.url(), &file);
    std::vector<DigestStart> due;
    PathSet prefingerprints = contentPrefingerprintScheduled(), wholes = contentHashScheduled();
    const auto take = [&](DigestKind kind, const Path& url, PathSet& scheduled) {
        const auto file = byURL.find(url);
        // The size is checked before the insert: a file whose size is not known yet stays
        // unmarked, and a later call can still take it. A path already marked for this kind of
        // digest is skipped.
        if (file == byURL.end() || !file->second->fileSize || !scheduled.insert(url).second) return;
        due.push_back({kind, url, *file->second->fileSize, file->second->id()});
    };
    for (const auto& group : ContentHashing::candidateGroups(deduzEzuruVideos())) {
        const ContentHashWork work = ContentHashing::contentHashWork(group);
        for (const Path& url : work.prefingerprintURLs) take(DigestKind::prefingerprint, url, prefingerprints);
        for (const Path& url : work.fullHashURLs) take(DigestKind::whole, url, wholes);
    }
    if (due.empty()) return;
    // Told once for all: a change told per digest had every view look again
    // thousands of times before the window could answer.
    contentPrefingerprintScheduled.set(std::move(prefingerprints));
    contentHashScheduled.set(std::move(wholes));
    // Raised for the whole batch before the first start. Three digests take it from 0 to 3, and
    // the landings go 2, 1, 0 with one pass at the end; counting them singly could reach zero
    // early.
    contentHashAnalysisCount.set(contentHashAnalysisCount() + static_cast<std::int64_t>(due.size()));
    for (const DigestStart& start : due) startDigest(*this, start);
}

}  // namespace tarvello
