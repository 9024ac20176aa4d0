/*
 * Pulls the sound track out of pictures' movie files, either into new entries of the audio list or
 * as an additional track of one sound's stack. Both ways check the request, register a session
 * task and start a coroutine that probes the file extension and then extracts in the background
 * into a new work folder. Every wait can outlast the session or the AppState itself, so after
 * these steps sessionHolds is asked again before the state is touched. A file written for a
 * session that has ended is removed instead of being listed. New audio entries trigger another
 * matching pass, stack tracks do not.
 */
#include <algorithm>
#include <system_error>

#include <QtCore/QThread>

#include <QCoro/QCoroFuture>

#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/MediaListLookup.h"
#include "Tarvello/App/State/SessionTaskEnd.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/Media/Export/AudioTrackExtraction.h"
#include "Tarvello/Media/MediaInspector.h"

namespace tarvello {

namespace {

namespace fs = std::filesystem;

const Logger& pictureAudioLog() {
    static const Logger log("processing");
    return log;
}

// The file's size when it is a regular file with data.
bool holdsData(const fs::path& file) {
    // With the error_code overload a missing or unreadable file counts as holding no data instead
    // of throwing.
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return !error && size > 0;
}

// Extracts the first sound track of `video` into `file` in a new folder of the
// audio-list work folder; throws and leaves no folder on failure.
fs::path extractIntoWorkFolder(const fs::path& video, const std::string& baseName, const std::string& extension,
                               std::stop_token stop) {
    // A fresh UUID folder per extraction lets two files share a base name without overwriting each
    // other, and the file itself keeps a readable name.
    const fs::path folder = audioListWorkFolder() / QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    fs::create_directories(folder);
    const fs::path file = folder / (baseName + "." + extension);
    // The folder goes with whatever a failed copy left in it.
    auto removeFolder = [&] {
        // A failed cleanup is swallowed so that it cannot replace the extraction error on its way
        // to the caller.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    };
    try {
        AudioTrackExtractor::extract(video, file, {}, stop);
    } catch (...) {
        removeFolder();
        throw;
    }
    // An extractor that returns normally but leaves a missing or empty file is turned into a
    // failure here, so a returned path had data in it when it was checked.
    if (!holdsData(file)) {
        removeFolder();
        throw AudioExportError::failed(localized("error.export.emptyWorkFileAudioList"));
    }
    return file;
}

// The pointer is tested first because the other two tests need a living AppState or come after it.
// False means the AppState is gone, another session has begun or the task was cancelled; the
// result must then be dropped silently.
bool sessionHolds(const QPointer<AppState>& state, QUuid session, const TaskHandlePtr& task) {
    return state && state->sessionID() == session && !task->isCancelled();
}

}  // namespace

// Any exception, a cancelled probe included, ends as nullopt. Callers therefore have to check the
// session before they report a missing result as "no audio".
QCoro::Task<std::optional<std::string>> AppState::probeAudioExtension(Path movie, std::stop_token stop) {
    try {
        auto pending = AsyncBridge::inBackground(
            [movie, stop] { return AudioTrackExtractor::suggestedExtension(movie, stop); });
        co_return co_await pending;
    } catch (...) {
        co_return std::nullopt;
    }
}

// A queued job counts as busy as well as a running one; a file without a tile is not busy.
bool AppState::isDudarEzeduBusy(const Path& url) const {
    const auto tile = dudarEzeduTiles().find(url);
    if (tile == dudarEzeduTiles().end()) return false;
    using Case = DudarEzeduJobState::Case;
    return tile->second.state.state == Case::running || tile->second.state.state == Case::queued;
}

// Compares stems without their extensions, so "take.wav" blocks "take" for an .m4a too. With
// "take" and "take 2" in the list, the base "take" is refused, n = 2 is refused and n = 3 returns
// "take 3".
std::string AppState::uniqueAudioListBaseName(const std::string& base) const {
    std::set<std::string> taken;
    for (const MediaFile& file : audioFiles()) taken.insert(file.url().stem().string());
    if (!taken.contains(base)) return base;
    for (std::int64_t n = 2;; ++n) {
        std::string candidate = base + " " + std::to_string(n);
        if (!taken.contains(candidate)) return candidate;
    }
}

// ---- Extract to the audio list

void AppState::extractAudioToAudioList(std::vector<Path> pictures) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (pictures.empty()) return;
    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, {});
    runExtractToAudioList(QPointer<AppState>(this), std::move(pictures), sessionID(), task);
}

// Works through the pictures one after the other, so each name is chosen with the earlier results
// already in the list. The AppState is held through a QPointer because it may be destroyed while
// the coroutine is suspended.
QCoro::Task<> AppState::runExtractToAudioList(QPointer<AppState> state, std::vector<Path> videos, QUuid session,
                                              TaskHandlePtr task) {
    const std::stop_token stop = task->stopToken();
    bool noAudio = false;
    for (const Path& video : videos) {
        if (!sessionHolds(state, session, task)) break;
        auto probing = probeAudioExtension(video, stop);
        const std::optional<std::string> extension = co_await std::move(probing);
        if (!sessionHolds(state, session, task)) break;
        if (!extension) {
            // Only remembered here: several silent pictures lead to one notice after the loop, not
            // one each.
            noAudio = true;
            continue;
        }
        const std::string base = state->uniqueAudioListBaseName(video.stem().string());
        std::optional<Path> written;
        std::exception_ptr failure;
        try {
            auto pending = AsyncBridge::inBackground(
                [video, base, extension, stop] { return extractIntoWorkFolder(video, base, *extension, stop); });
            written = co_await pending;
        } catch (...) {
            failure = std::current_exception();
        }
        // Comes before the failure branch, so an extraction that failed because the task was
        // cancelled shows no notice.
        if (!sessionHolds(state, session, task)) {
            // A reset while the file was written: it belongs to no workspace.
            if (written) removeIfInAudioListWorkFolder(*written);
            break;
        }
        // One failed picture is reported and skipped; the remaining ones are still extracted.
        if (failure) {
            const std::string text = describeError(failure);
            state->showNotice(
                QString::fromStdString(localizedFormat("extract.notice.listFailed", {video.filename().string()})));
            pictureAudioLog().error("Extract-to-AudioList fehlgeschlagen: " + logPrivate(text));
            continue;
        }
        auto adding = state->addExtractedAudioToList(*written);
        co_await std::move(adding);
    }
    // The loop may have been left by a break, or the state may have gone during the last wait, so
    // the session is checked once more.
    if (noAudio && sessionHolds(state, session, task))
        state->showNotice(QString::fromStdString(localized("extract.notice.noAudio")));
    task->finish();
}

// Puts a placeholder into the list at once and swaps it for the inspected file later. After the
// co_await the object may be gone, so from there on members are reached through `self` and not
// through `this`.
QCoro::Task<> AppState::addExtractedAudioToList(Path url) {
    QPointer<AppState> self(this);
    for (const MediaFile& file : audioFiles())
        if (file.url() == url) co_return;
    const MediaFile placeholder = loadingPlaceholder(url, MediaKind::audio);
    audioFiles.modify([&](auto& files) { files.push_back(placeholder); });
    audioFileIndexStale = true;
    const QUuid session = sessionID();
    auto pending = AsyncBridge::inBackground([url] { return MediaInspector::inspect(url, MediaKind::audio); });
    MediaFile inspected = co_await pending;
    if (!self || self->sessionID() != session) co_return;
    const auto& files = self->audioFiles();
    // The list may have been reordered or shortened during the inspection, so the entry is looked
    // up by the placeholder's id instead of a remembered position. If it was removed meanwhile,
    // the result is dropped.
    const auto entry = std::find_if(files.begin(), files.end(),
                                    [&](const MediaFile& file) { return file.id() == placeholder.id(); });
    if (entry == files.end()) co_return;
    const auto position = static_cast<std::size_t>(entry - files.begin());
    self->audioFiles.modify([&](auto& list) { list[position] = std::move(inspected); });
    self->audioFileIndexStale = true;
    self->scheduleDeduzEzuruResolve();
    const std::string base = url.stem().string();
    pictureAudioLog().info("Audio zur Audioliste extrahiert: " + logPrivate(base));
    self->showNotice(QString::fromStdString(localizedFormat("extract.notice.listAdded", {base})));
}

// ---- Video audio as an additional stack track

void AppState::addVideoAudioToStack(std::vector<Path> videos, Path target,
                                    std::function<void(VideoToStackDropResult)> completion) {
    Q_ASSERT(QThread::currentThread() == thread());
    // The same picture dropped twice counts once: [a, a] becomes [a] and passes the size check
    // below, while [a, b] is refused.
    std::vector<Path> distinct;
    for (const Path& url : videos)
        if (std::find(distinct.begin(), distinct.end(), url) == distinct.end()) distinct.push_back(url);
    auto refuse = [&](VideoToStackDropResult result) {
        if (completion) completion(result);
    };
    // An empty drop also lands here, which guarantees that front() below has an element.
    if (distinct.size() != 1) return refuse(VideoToStackDropResult::multipleVideos);
    const Path video = distinct.front();
    // Tile payloads are plain text any program can write: a file no tile shows
    // names no picture, so no movie outside the workspace is ever extracted.
    if (const auto shown = displayedVideoURLs(); std::find(shown.begin(), shown.end(), video) == shown.end())
        return refuse(VideoToStackDropResult::multipleVideos);
    // Dragging one picture out of a selection of two or more is treated like dropping several.
    if (selectedVideoURLs().contains(video) && selectedVideoURLs().size() >= 2)
        return refuse(VideoToStackDropResult::multipleVideos);
    if (!listsURL(audioFiles(), target) || processedAudioURLs().contains(target) || isDudarEzeduBusy(target))
        return refuse(VideoToStackDropResult::targetLocked);
    std::vector<Path> existing;
    if (auto stack = stackSum().stacks.find(target); stack != stackSum().stacks.end()) existing = stack->second;
    // Each extraction gets a new path, so comparing track paths would not reveal the same video.
    // The origins map leads from an extracted track back to its video and makes the duplicate
    // visible before any work starts.
    for (const Path& track : existing)
        if (auto origin = directVideoAdditionalTrackOrigins().find(track);
            origin != directVideoAdditionalTrackOrigins().end() && origin->second == video)
            return refuse(VideoToStackDropResult::duplicate);
    if (existing.size() >= stackCapacity) return refuse(VideoToStackDropResult::capacityExceeded);

    auto task = std::make_shared<TaskHandle>();
    registerSessionTask(task, {});
    runVideoToStack(QPointer<AppState>(this), video, std::move(target), sessionID(), task, std::move(completion));
}

// Calls `completion` once with the outcome while the session still holds, and not at all after a
// reset or cancellation. Callers must not wait for it unconditionally.
QCoro::Task<> AppState::runVideoToStack(QPointer<AppState> state, Path video, Path target, QUuid session,
                                        TaskHandlePtr task, std::function<void(VideoToStackDropResult)> completion) {
    const std::stop_token stop = task->stopToken();
    const SessionTaskEnd end{task};
    auto complete = [&](VideoToStackDropResult result) {
        if (completion) completion(result);
    };
    auto probing = probeAudioExtension(video, stop);
    const std::optional<std::string> extension = co_await std::move(probing);
    if (!extension) {
        if (sessionHolds(state, session, task)) complete(VideoToStackDropResult::noAudioTrack);
        co_return;
    }
    std::optional<Path> written;
    std::exception_ptr failure;
    try {
        auto pending = AsyncBridge::inBackground([video, extension, stop] {
            // The plain stem is enough here, without the numbering used for the audio list, since
            // the work folder is unique.
            return extractIntoWorkFolder(video, video.stem().string(), *extension, stop);
        });
        written = co_await pending;
    } catch (...) {
        failure = std::current_exception();
    }
    // Past this block `written` holds a path: the try above either filled it or set `failure`.
    if (failure) {
        if (sessionHolds(state, session, task)) {
            pictureAudioLog().error("Direkter Video-zu-Stack-Drop fehlgeschlagen: " + logPrivate(describeError(failure)));
            complete(VideoToStackDropResult::extractionFailed);
        }
        co_return;
    }
    if (!sessionHolds(state, session, task)) {
        removeIfInAudioListWorkFolder(*written);
        co_return;
    }
    // The target was free when the drop was accepted, but it may have been processed or queued
    // during the extraction, so it is checked again.
    if (state->processedAudioURLs().contains(target) || state->isDudarEzeduBusy(target)) {
        removeIfInAudioListWorkFolder(*written);
        complete(VideoToStackDropResult::targetLocked);
        co_return;
    }
    // The track is added to a copy; if the store refuses it, the visible stacks stay unchanged and
    // only the extracted file has to be removed.
    StackSumStore stacks = state->stackSum();
    const StackSumStore::AddResult added = stacks.add(std::vector<Path>{*written}, std::vector<Path>{target});
    if (added != StackSumStore::AddResult::success) {
        removeIfInAudioListWorkFolder(*written);
        switch (added) {
        case StackSumStore::AddResult::duplicate: complete(VideoToStackDropResult::duplicate); break;
        case StackSumStore::AddResult::capacityExceeded: complete(VideoToStackDropResult::capacityExceeded); break;
        case StackSumStore::AddResult::targetLocked: complete(VideoToStackDropResult::targetLocked); break;
        default: complete(VideoToStackDropResult::extractionFailed); break;
        }
        co_return;
    }
    state->stackSum.set(std::move(stacks));
    // Records which video the track came from; the duplicate check in addVideoAudioToStack relies
    // on this entry.
    state->directVideoAdditionalTrackOrigins.modify([&](auto& origins) { origins[*written] = video; });
    pictureAudioLog().info("Videoaudio direkt als Zusatzspur hinzugefügt: " + logPrivate(video.filename().string()));
    complete(VideoToStackDropResult::success);
}

}  // namespace tarvello
