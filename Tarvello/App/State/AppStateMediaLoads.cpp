#include <algorithm>
#include <unordered_map>
#include <utility>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {

namespace {

// Replaces the entry with that id in the list, if it is still there.
bool replaceEntry(Observed<std::vector<MediaFile>>& list, const std::string& id, MediaFile loaded) {
    const auto& files = list();
    const auto it = std::find_if(files.begin(), files.end(), [&](const MediaFile& f) { return f.id() == id; });
    if (it == files.end()) return false;
    const auto at = static_cast<std::size_t>(it - files.begin());
    list.modify([&](std::vector<MediaFile>& all) { all[at] = std::move(loaded); });
    return true;
}

}  // namespace

MediaFile AppState::loadingPlaceholder(const Path& url, MediaKind kind) {
    return MediaFile(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), url, kind, std::nullopt,
                     std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr, true, std::nullopt, std::nullopt,
                     std::nullopt);
}

TaskHandlePtr AppState::startMediaLoad(const MediaFile& entry, const Path& url, MediaLoader loader) {
    const QUuid session = sessionID();
    return startSessionWork({url}, false, [url, session, entry, loader = std::move(loader)](std::stop_token stop) {
        return loader(url, session, entry, stop);
    });
}

TaskHandlePtr AppState::startAudioLoad(const MediaFile& entry, const Path& url) {
    QPointer<AppState> owner(this);
    return startMediaLoad(entry, url,
                          [owner](const Path& from, QUuid session, const MediaFile& listed, std::stop_token stop) {
                              return loadAudioFile(from, session, listed, std::move(stop), owner);
                          });
}

TaskHandlePtr AppState::startVideoLoad(const MediaFile& entry, const Path& url, MediaLoader loader) {
    const QUuid session = sessionID();
    auto task = startSessionWork({}, false, [url, session, entry, loader = std::move(loader)](std::stop_token stop) {
        return loader(url, session, entry, stop);
    });
    analyzeBlackLeadIn(url);
    return task;
}

AppState::Apply AppState::loadAudioFile(const Path& url, QUuid session, const MediaFile& entry, std::stop_token stop,
                                        QPointer<AppState> owner) {
    // Written in the order they come: the final facts find the row under the id the provisional ones gave it.
    bool shownEarly = false;
    const auto early = [&](const MediaFile& known) {
        shownEarly = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [owner, session, id = entry.id(), known, stop] {
                if (owner && owner->sessionID() == session && !stop.stop_requested())
                    owner->takeLoadedAudio(session, id, known, true);
            },
            Qt::QueuedConnection);
    };
    MediaFile inspected = MediaInspector::inspect(url, MediaKind::audio, stop, early);
    std::string id = shownEarly ? inspected.id() : entry.id();
    return [inspected = std::move(inspected), url, session, id = std::move(id), stop](AppState& state) mutable {
        if (state.sessionID() != session || stop.stop_requested()) return;
        if (!inspected.audio) {
            state.refuseUnreadableAudio(url, id, inspected.refusal);
            return;
        }
        state.takeLoadedAudio(session, id, std::move(inspected));
    };
}

void AppState::takeLoadedAudio(QUuid session, std::string id, MediaFile inspected, bool provisional) {
    loadedAudioBatch_.push_back({session, std::move(id), std::move(inspected), provisional});
    flushNextTurn(loadedAudioBatch_.size() == 1, &AppState::flushLoadedAudio);
}

void AppState::flushNextTurn(bool first, void (AppState::*flush)()) {
    if (!first) return;  // the flush is queued already
    QPointer<AppState> self(this);
    QTimer::singleShot(0, this, [self, flush] {
        if (self) (self.data()->*flush)();
    });
}

void AppState::flushLoadedAudio() {
    std::vector<LoadedAudio> batch = std::exchange(loadedAudioBatch_, {});
    // A reset since they were loaded made them facts of another workspace.
    std::erase_if(batch, [&](const LoadedAudio& loaded) { return loaded.session != sessionID(); });
    if (batch.empty()) return;
    std::unordered_map<std::string, std::size_t> listedAt;
    const auto& files = audioFiles();
    for (std::size_t i = 0; i < files.size(); ++i) listedAt.try_emplace(files[i].id(), i);
    std::vector<Path> urls;
    std::vector<std::pair<Path, std::optional<MediaFile::HeaderShortfall>>> replaced;
    std::vector<std::pair<std::size_t, MediaFile*>> writes;
    for (LoadedAudio& loaded : batch) {
        if (!loaded.provisional) urls.push_back(loaded.inspected.url());
        const auto at = listedAt.find(loaded.id);
        if (at == listedAt.end()) continue;
        const std::size_t row = at->second;
        // Facts of the same file given out earlier are replaced only where the final ones differ;
        // what was learnt of the row meanwhile stays.
        const MediaFile& shown = files[row];
        if (!loaded.provisional && shown.id() == loaded.inspected.id() && !shown.isLoading) {
            MediaFile& decoded = loaded.inspected;
            if (!decoded.contentHash) decoded.contentHash = shown.contentHash;
            if (!decoded.contentPrefingerprint) decoded.contentPrefingerprint = shown.contentPrefingerprint;
            if (MediaFile::factsAlike(shown, decoded)) continue;
        }
        writes.emplace_back(row, &loaded.inspected);
        listedAt.insert_or_assign(loaded.inspected.id(), row);
    }
    if (!writes.empty()) {
        audioFiles.modify([&](std::vector<MediaFile>& all) {
            for (const auto& [at, inspected] : writes) {
                replaced.emplace_back(inspected->url(), inspected->headerShortfall);
                all[at] = std::move(*inspected);
            }
        });
    }
    for (const auto& [url, cut] : replaced) noteHeaderShortfall(url, cut);
    // Also when the row went meanwhile: a row of the same file still wants its figure.
    for (const Path& url : urls) measureDisplayLoudness(url);
    scheduleDeduzEzuruResolveAfterLoad();
}

void AppState::refuseUnreadableAudio(const Path& url, const std::string& id, const std::optional<std::string>& reason) {
    const auto& files = audioFiles();
    const bool listed = std::any_of(files.begin(), files.end(), [&](const MediaFile& f) { return f.id() == id; });
    if (!listed) return;
    std::error_code error;
    const bool exists = std::filesystem::exists(url, error);
    removeAudioFiles({url}, true);
    if (reason && exists) return showIntakeProblem(QString::fromStdString(*reason));
    showIntakeProblem(QString::fromStdString(
        localizedFormat(exists ? "error.unsupportedFile" : "error.sourceMissing", {url.filename().string()})));
}

namespace {

QString shortfallTitle() { return QString::fromStdString(localized("error.wavShorterThanHeader.title")); }

}  // namespace

void AppState::showIntakeProblem(const QString& text) {
    // Several problems of one drop end in one box, a line each.
    const auto& shown = errorMessage();
    // A problem told again (a file inspected on two roads) leaves the box as it is.
    if (shown && shown->split(QLatin1Char('\n')).contains(text)) return;
    errorMessage.set(shown && !shown->isEmpty() ? *shown + QLatin1Char('\n') + text : text);
    // A box that no longer holds only kept files takes the general title.
    // The same for the launch's note of settings set aside, which a drop on the command line may join.
    static const std::vector<const char*> ownTitles{"error.wavShorterThanHeader.title", "multimono.warn.title",
                                                    "store.setAside.title"};
    for (const char* key : ownTitles)
        if (errorTitle() == QString::fromStdString(localized(key))) errorTitle.set(std::nullopt);
}

void AppState::noteHeaderShortfall(const Path& url, const std::optional<MediaFile::HeaderShortfall>& cut) {
    // A cut copy is kept, but said to be one: its sound ends before its header does.
    if (!cut) return;
    const bool onlyKeptFiles = !errorMessage() || errorMessage()->isEmpty() || errorTitle() == shortfallTitle();
    showIntakeProblem(QString::fromStdString(localizedFormat(
        "error.wavShorterThanHeader",
        {url.filename().string(), clockText(cut->presentSeconds), clockText(cut->statedSeconds)})));
    // The file was added: the box must not say it could not be.
    if (onlyKeptFiles) errorTitle.set(shortfallTitle());
}

AppState::Apply AppState::loadExtraVideo(const Path& url, QUuid session, const MediaFile& entry, std::stop_token stop) {
    MediaFile inspected = MediaInspector::inspect(url, MediaKind::video, stop);
    return [inspected = std::move(inspected), session, id = entry.id(), stop](AppState& state) mutable {
        if (state.sessionID() != session || stop.stop_requested()) return;
        replaceEntry(state.extraVideos, id, std::move(inspected));
    };
}

AppState::Apply AppState::loadReferenceVideo(const Path& url, QUuid session, const MediaFile& entry,
                                             std::stop_token stop) {
    return finishReferenceVideoLoad(url, session, entry.id(), stop);
}

AppState::Apply AppState::probeNewDeduzEzuruVideos(const Path& url, QUuid session, const MediaFile& entry,
                                                   std::stop_token stop) {
    MediaFile inspected = MediaInspector::inspect(url, MediaKind::video, stop);
    return [inspected = std::move(inspected), url, session, id = entry.id(), stop](AppState& state) mutable {
        if (state.sessionID() != session || stop.stop_requested()) return;
        replaceEntry(state.deduzEzuruVideos, id, std::move(inspected));
        state.analyzeBlackLeadIn(url);
        state.scheduleDeduzEzuruResolveAfterLoad();
    };
}

}  // namespace tarvello
