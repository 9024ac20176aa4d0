/*
 * Keeps access to input files alive and notices when they vanish. Each input can have a bookmark,
 * an open descriptor in heldInputs and an entry in the scope registry, the first two keyed by path
 * and the last by inputScopeKey. Bookmarks and descriptors are made on a worker and applied in the
 * session they were started for. When a file is missing, its bookmark and descriptor are used to
 * follow it to a new path; otherwise its entries, analysis and pairs are removed. Holds stay only
 * while their path is both listed and bookmarked.
 */
#include <algorithm>
#include <functional>
#include <system_error>
#include <unordered_set>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QThreadPool>

#include <QCoro/QCoroFuture>

#include "Platform/Files/Bookmark.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/MediaListLookup.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"

namespace tarvello {

namespace fs = std::filesystem;

namespace {

const Logger& scopeLog() {
    static const Logger log("security-scope");
    return log;
}

bool fileExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// URLs of the entries that are not loading and have no bookmark yet, in list order.
void appendUnbookmarked(std::vector<fs::path>& into, const std::vector<MediaFile>& files,
                        const std::map<fs::path, std::vector<std::uint8_t>>& bookmarks) {
    for (const MediaFile& file : files)
        if (!file.isLoading && !bookmarks.contains(file.url())) into.push_back(file.url());
}

bool listsLoadedEntry(const std::vector<MediaFile>& files, const fs::path& url) {
    return std::any_of(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == url && !f.isLoading; });
}

// Edits a copy and sets it back in one go. Every entry with this url leaves, loading ones
// included, and the list is set even if nothing matched.
template <class Property>
void eraseEntriesOf(Property& list, const fs::path& url) {
    auto files = list();
    std::erase_if(files, [&](const MediaFile& f) { return f.url() == url; });
    list.set(std::move(files));
}

}  // namespace

// ---- Input bookmarks and missing inputs

void AppState::releaseUnlistedInputHolds() {
    // removeMissingDeduzEzuruInputs raises the pause while inputs change their paths. A release in
    // the middle would close a descriptor whose new path is not listed yet.
    if (inputHoldReleasePause > 0 || heldInputs->size() == 0) return;
    ListedInputs& known = listedInputsStorage;
    const auto& videos = deduzEzuruVideos();
    const auto& audio = audioFiles();
    // Spelled alike is the same path: the set is made again only for another list.
    bool same = known.order.size() == videos.size() + audio.size();
    // The remembered order is the videos followed by the audio. With one video and two audio
    // files, order[0] is compared with the video and order[1] and order[2] with the audio, hence
    // the offset in the second loop.
    for (std::size_t i = 0; same && i < videos.size(); ++i) same = known.order[i].native() == videos[i].url().native();
    for (std::size_t i = 0; same && i < audio.size(); ++i)
        same = known.order[videos.size() + i].native() == audio[i].url().native();
    if (!same) {
        known.order.clear();
        known.set.clear();
        for (const MediaFile& file : videos) known.order.push_back(file.url());
        for (const MediaFile& file : audio) known.order.push_back(file.url());
        known.set.insert(known.order.begin(), known.order.end());
        // A release done for the former list says nothing about this one, so the early return
        // below must not take it for current.
        known.releasedAtHeldChange.reset();
    }
    // With the same list and no change among the holds since the last release, the pass over them
    // is skipped.
    if (known.releasedAtHeldChange == heldInputs->changes()) return;
    const PathSet& listed = known.set;
    const auto& bookmarks = inputBookmarks();
    heldInputs->releaseUnless([&](const Path& key) { return listed.contains(key) && bookmarks.contains(key); });
    // Read again after the release, because letting go of holds can itself move the counter; the
    // value from before would make the next call repeat the pass.
    known.releasedAtHeldChange = heldInputs->changes();
}

void AppState::harvestInputBookmarks() {
    // One harvest runs at a time, and none without a video in the list. The flag set below is
    // cleared by applyHarvestedInputBookmarks.
    if (deduzEzuruVideos().empty() || inputBookmarkHarvestInFlight()) return;
    std::vector<Path> candidates;
    appendUnbookmarked(candidates, deduzEzuruVideos(), inputBookmarks());
    appendUnbookmarked(candidates, audioFiles(), inputBookmarks());
    if (candidates.empty()) return;
    inputBookmarkHarvestInFlight.set(true);
    const QUuid session = sessionID();
    QPointer<AppState> weak(this);
    // The min keeps the unsigned subtraction from wrapping: with a capacity of 100 and 120 holds
    // it gives 100 - 100 = 0, not a huge number.
    const std::size_t room = heldInputs->capacity() - std::min(heldInputs->size(), heldInputs->capacity());
    WorkPools::shared().start([weak, session, candidates = std::move(candidates),
                                          access = inputScopeAccess, room] {
        auto harvested = createInputBookmarks(candidates, access, room);
        // The worker only carries the weak pointer along. It is tested and used in the queued
        // call, on the thread of the application object, where the state's lists may be changed.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, session, harvested = std::move(harvested)]() mutable {
                if (weak) weak->applyHarvestedInputBookmarks(session, std::move(harvested));
            },
            Qt::QueuedConnection);
    });
}

// Runs on the worker and uses nothing but its arguments. Bookmarks are not limited by
// descriptorRoom, descriptors are: with room for 2 and three files that open, the third gets its
// bookmark and a null `held`. A file whose bookmark cannot be made is left out altogether.
std::vector<std::pair<AppState::Path, AppState::HarvestedBookmark>> AppState::createInputBookmarks(
    const std::vector<Path>& candidates, const InputScopeAccess& access, std::size_t descriptorRoom) {
    std::vector<std::pair<Path, HarvestedBookmark>> harvested;
    if (!access.makeBookmark) return harvested;
    for (const Path& url : candidates) {
        // Only a regular file: a FIFO or device in an input's place is never opened.
        if (!regularFileExists(url)) continue;
        std::shared_ptr<HeldFile> held;
        if (descriptorRoom > 0)
            if (auto file = HeldFile::open(url)) {
                held = std::make_shared<HeldFile>(std::move(*file));
                --descriptorRoom;
            }
        auto bytes = access.makeBookmark(url);
        if (!bytes) continue;
        harvested.emplace_back(url, HarvestedBookmark{std::move(*bytes), std::move(held)});
    }
    return harvested;
}

void AppState::applyHarvestedInputBookmarks(QUuid session, std::vector<std::pair<Path, HarvestedBookmark>> harvested) {
    // After a reset the flag is the reset's; the descriptors close with `harvested`.
    if (sessionID() != session) return;
    inputBookmarkHarvestInFlight.set(false);
    if (deduzEzuruVideos().empty()) return;
    auto bookmarks = inputBookmarks();
    // One pass over the lists: a search of them per harvested file held the
    // window up for a quarter of a second at a few thousand files.
    std::unordered_set<Path, PathHash> listed;
    for (const MediaFile& file : deduzEzuruVideos()) listed.insert(file.url());
    for (const MediaFile& file : audioFiles()) listed.insert(file.url());
    std::vector<std::pair<Path, std::shared_ptr<HeldFile>>> descriptors;
    for (auto& [url, bookmark] : harvested) {
        // The lists may have changed while the worker ran: a bookmark made in the meantime wins
        // over the harvested one, and a file no longer listed gets none.
        if (bookmarks.contains(url) || !listed.contains(url)) continue;
        bookmarks.emplace(url, std::move(bookmark.bytes));
        if (bookmark.held) descriptors.emplace_back(url, std::move(bookmark.held));
    }
    // Bookmarks go in before the descriptors, since releaseUnlistedInputHolds lets go of a hold
    // whose path has no bookmark.
    inputBookmarks.set(std::move(bookmarks));
    // A HeldFile is moved out only when this is its sole owner; moving from a shared one would
    // empty it for the other owner too. A skipped input keeps its bookmark and merely has no hold.
    for (auto& [url, held] : descriptors)
        if (held.use_count() == 1) heldInputs->keep(url, std::move(*held));
}

// An url without a registry entry is left alone, so calling this twice stops the access once.
void AppState::endInputScope(const Path& url) {
    const std::string key = inputScopeKey(url);
    auto it = inputSecurityScopedURLs().find(key);
    if (it == inputSecurityScopedURLs().end()) return;
    // A copy, because the erase below destroys the entry `it` points to. The stored path is passed
    // to stop, as it is the one that start was given; `url` may be another spelling with the same
    // key.
    const Path stored = it->second;
    inputSecurityScopedURLs.modify([&](auto& registry) { registry.erase(key); });
    if (inputScopeAccess.stop) inputScopeAccess.stop(stored);
    scopeLog().debug("Input-Scope beendet: " + logPrivate(stored.string()));
}

// Results go together with their attempt marks, in-flight marks and generation, so a file listed
// later under the same path finds no trace of the former one in these stores.
void AppState::forgetAudioAnalysis(const Path& url) {
    audioEdgeTrims.modify([&](auto& map) { map.erase(url); });
    audioEdgeChecksErfolglos.modify([&](auto& set) { set.erase(url); });
    audioSignatures.modify([&](auto& map) { map.erase(url); });
    signatureProbesAttempted.modify([&](auto& set) { set.erase(url); });
    audioFingerprints.modify([&](auto& map) { map.erase(url); });
    fingerprintProbesAttempted.modify([&](auto& set) { set.erase(url); });
    signatureProbesInFlight.modify([&](auto& set) { set.erase(url); });
    audioEdgeChecksInFlight.modify([&](auto& set) { set.erase(url); });
    displayLoudnessInFlight.erase(url);
    displayLoudnessAttempted.erase(url);
    audioSemanticSummaries.modify([&](auto& map) { map.erase(url); });
    audioSemanticFreshness.modify([&](auto& map) { map.erase(url); });
    semanticProbesInFlight.modify([&](auto& set) { set.erase(url); });
    semanticProbeGeneration.modify([&](auto& map) { map.erase(url); });
}

// Changes no state, so it can run in the background. A loss comes back with `followed` only if the
// bookmark led to another path, and with `freshBookmark` only if one could be made there. On a
// stop it returns the losses found so far, which the caller checks again anyway.
std::vector<Verlust> AppState::detectLostInputs(const std::vector<InputCheck>& checks,
                                                const std::shared_ptr<const HeldFiles>& held,
                                                const InputScopeAccess& access, std::stop_token stop) {
    std::vector<Verlust> losses;
    for (const InputCheck& check : checks) {
        if (stop.stop_requested()) break;
        if (regularFileExists(check.url)) continue;
        Verlust loss{check.url, std::nullopt, std::nullopt};
        if (check.bookmark)
            // Only the bookmarked file itself: another file at its path is no trace of it.
            if (auto found = Bookmark::resolveSameFile(*check.bookmark, held.get(), check.url);
                found && *found != check.url) {
                loss.followed = *found;
                if (access.makeBookmark) loss.freshBookmark = access.makeBookmark(*found);
            }
        losses.push_back(std::move(loss));
    }
    return losses;
}

// Works in three steps: collect the files to check, look at them in the background, then confirm
// and settle each loss here. Returns true only if at least one loss was confirmed, whether the
// file was moved or removed. Each way out calls the release hook, except when the state itself is
// gone.
QCoro::Task<bool> AppState::removeMissingDeduzEzuruInputs(std::stop_token stop) {
    QPointer<AppState> self(this);
    // Goes through `self` because it is also called after the await, when the state may have been
    // destroyed.
    auto release = [&] {
        if (self && self->hooks.releaseUnreferencedWorkFiles) self->hooks.releaseUnreferencedWorkFiles(*self);
    };
    if (deduzEzuruVideos().empty()) {
        release();
        co_return false;
    }
    // Videos of settled pairs and audio of processed pairs are exempt: those files may disappear
    // from disk without counting as a loss.
    PathSet settledVideos;
    for (const MatchPair& pair : deduzEzuruSettledPairs()) settledVideos.insert(pair.videoURL);
    PathSet processedAudio;
    for (const MatchPair& pair : deduzEzuruProcessedPairs()) processedAudio.insert(pair.audioURL);
    auto checksOf = [&](const std::vector<MediaFile>& files, const PathSet& exempt) {
        std::vector<InputCheck> checks;
        for (const MediaFile& file : files) {
            if (file.isLoading || exempt.contains(file.url())) continue;
            auto bookmark = inputBookmarks().find(file.url());
            checks.push_back({file.url(), bookmark == inputBookmarks().end()
                                              ? std::nullopt
                                              : std::optional<std::vector<std::uint8_t>>(bookmark->second)});
        }
        return checks;
    };
    auto videoChecks = checksOf(deduzEzuruVideos(), settledVideos);
    auto audioChecks = checksOf(audioFiles(), processedAudio);
    if (videoChecks.empty() && audioChecks.empty()) {
        release();
        co_return false;
    }

    // Remembered before the await, so that results found for one session are not applied to the
    // next.
    const QUuid session = sessionID();
    // Shared ownership keeps the held files alive for the worker even if the state goes away
    // meanwhile.
    std::shared_ptr<const HeldFiles> held = heldInputs;
    // Made apart from the await: temporaries inside a co_await expression are not safe here.
    auto detecting = AsyncBridge::inBackground(
        [videoChecks = std::move(videoChecks), audioChecks = std::move(audioChecks), held, access = inputScopeAccess,
         stop] {
            auto videos = detectLostInputs(videoChecks, held, access, stop);
            auto audio = detectLostInputs(audioChecks, held, access, stop);
            return std::pair{std::move(videos), std::move(audio)};
        });
    std::pair<std::vector<Verlust>, std::vector<Verlust>> losses;
    try {
        losses = co_await detecting;
    } catch (...) {
        // A failed check counts as no loss at all: without a clear answer no input is removed.
        losses = {};
    }
    // Must come before any use of a member, since `this` may no longer exist once the coroutine
    // resumes.
    if (!self) co_return false;
    if (sessionID() != session || deduzEzuruVideos().empty() || (losses.first.empty() && losses.second.empty())) {
        release();
        co_return false;
    }

    // The workspace may have changed while the files were looked at: confirm each loss anew.
    settledVideos.clear();
    for (const MatchPair& pair : deduzEzuruSettledPairs()) settledVideos.insert(pair.videoURL);
    processedAudio.clear();
    for (const MatchPair& pair : deduzEzuruProcessedPairs()) processedAudio.insert(pair.audioURL);
    std::vector<Verlust> videoLosses, audioLosses;
    // A file that is back at its old path by now, has left the list or is loading again is no loss
    // any more and is dropped here, as is a video settled in the meantime.
    for (auto& loss : losses.first)
        if (listsLoadedEntry(deduzEzuruVideos(), loss.old) && !settledVideos.contains(loss.old) &&
            !regularFileExists(loss.old))
            videoLosses.push_back(std::move(loss));
    for (auto& loss : losses.second)
        if (listsLoadedEntry(audioFiles(), loss.old) && !processedAudio.contains(loss.old) &&
            !regularFileExists(loss.old))
            audioLosses.push_back(std::move(loss));
    if (videoLosses.empty() && audioLosses.empty()) {
        release();
        co_return false;
    }

    // Descriptors move with their inputs; the ones left behind close at the end.
    ++inputHoldReleasePause;
    std::vector<std::string> removedNames;
    auto forgetInput = [&](const Path& url) {
        inputBookmarks.modify([&](auto& bookmarks) { bookmarks.erase(url); });
        endInputScope(url);
    };
    // Moves wait for their turn below; any other loss leaves at once and is named.
    auto settleLosses = [&](const std::vector<Verlust>& confirmed, Observed<std::vector<MediaFile>>& list,
                            std::vector<Verlust>& moves, const std::function<void(const Path&)>& forgetRest) {
        for (const auto& loss : confirmed) {
            // A file followed to a path that is already listed is treated as gone, as moving it
            // would list that path twice. If a.mov was renamed to b.mov and b.mov is listed, a.mov
            // leaves and is named in the notice.
            if (loss.followed && !listsURL(list(), *loss.followed)) {
                startInputSecurityScope(*loss.followed);
                moves.push_back(loss);
                continue;
            }
            removedNames.push_back(loss.old.filename().string());
            eraseEntriesOf(list, loss.old);
            forgetRest(loss.old);
            forgetInput(loss.old);
        }
    };

    std::vector<Verlust> videoMoves, audioMoves;
    settleLosses(videoLosses, deduzEzuruVideos, videoMoves, [&](const Path& url) { forgetVideoAnalysis(url); });

    // Includes the audio that is about to move, because what was retired here belongs to the old
    // path.
    std::vector<Path> lostAudio;
    for (const auto& loss : audioLosses) lostAudio.push_back(loss.old);
    retireMultiMonoAssetsOfURLs(lostAudio);
    // removeStack hands out the tracks as it drops the stack; they are needed afterwards to retire
    // their work resources.
    auto dissolveStack = [&](const Path& url) {
        std::vector<Path> tracks;
        stackSum.modify([&](StackSumStore& store) { tracks = store.removeStack(url); });
        retireWorkResourcesOfURLs(tracks);
    };
    settleLosses(audioLosses, audioFiles, audioMoves, [&](const Path& url) {
        // settleLosses has just taken the entry out of audioFiles directly, so an index built from
        // the former list no longer fits.
        audioFileIndexStale = true;
        dissolveStack(url);
        dudarEzeduStacks.erase(url);
        forgetAudioAnalysis(url);
    });

    // Moved files count as lost here too. A pair names its files by path, so if x.wav moved to
    // y.wav, each pair with x.wav would point to an entry that no longer exists.
    PathSet lost;
    for (const auto& loss : videoLosses) lost.insert(loss.old);
    for (const auto& loss : audioLosses) lost.insert(loss.old);
    std::vector<MatchPair> settled = deduzEzuruSettledPairs();
    std::erase_if(settled, [&](const MatchPair& p) { return lost.contains(p.videoURL) || lost.contains(p.audioURL); });
    deduzEzuruSettledPairs.set(std::move(settled));
    oneToManyDeduzEzuruPairs.set(dropPairsOfRemovedFiles(oneToManyDeduzEzuruPairs(), lost));
    versionAutomationDeduzEzuruPairs.set(dropPairsOfRemovedFiles(versionAutomationDeduzEzuruPairs(), lost));

    // Called before the new path is appended, so that the new entry finds its bookmark and
    // descriptor in place. Dereferencing `followed` is fine because settleLosses puts only losses
    // with a followed path among the moves.
    auto moveBookmarkAndHold = [&](const Verlust& loss) {
        inputBookmarks.modify([&](auto& bookmarks) { moveBookmark(bookmarks, loss); });
        heldInputs->move(loss.old, *loss.followed);
    };
    // The old entry and its analysis go first, then the file is appended under its new path like a
    // newly added one. It therefore lands at the end of the list, not in its old place.
    for (const auto& loss : videoMoves) {
        eraseEntriesOf(deduzEzuruVideos, loss.old);
        forgetVideoAnalysis(loss.old);
        moveBookmarkAndHold(loss);
        appendDeduzEzuruVideos(*loss.followed);
    }
    for (const auto& loss : audioMoves) {
        eraseEntriesOf(audioFiles, loss.old);
        audioFileIndexStale = true;
        forgetAudioAnalysis(loss.old);
        moveBookmarkAndHold(loss);
        bool moved = true;
        stackSum.modify([&](StackSumStore& store) { moved = store.moveStack(loss.old, *loss.followed); });
        // If the stack cannot be carried over to the new path, it is dissolved and the work
        // resources of its tracks are retired, as for audio that is gone.
        if (!moved) dissolveStack(loss.old);
        // The record is keyed by its main track and names it inside as well, so three places
        // change together. A record under old.wav with stem kinds for old.wav and drums.wav ends
        // up under new.wav with kinds for new.wav and drums.wav.
        if (auto node = dudarEzeduStacks.extract(loss.old)) {
            DudarEzeduStackRecord record = std::move(node.mapped());
            record.mainTrackURL = *loss.followed;
            if (auto kind = record.stemKinds.extract(loss.old))
                record.stemKinds.insert_or_assign(*loss.followed, std::move(kind.mapped()));
            dudarEzeduStacks.insert_or_assign(*loss.followed, std::move(record));
        }
        appendAudioFile(*loss.followed);
    }
    // Lowered only after the moved inputs are listed and bookmarked under their new paths. The
    // release that follows then closes just the holds whose inputs have left, and it does nothing
    // if the count is still above zero.
    --inputHoldReleasePause;
    releaseUnlistedInputHolds();

    // One notice names all removed files in sorted order: b.mov and a.wav read as "a.wav, b.mov".
    // Files that were followed to a new path are not mentioned.
    if (!removedNames.empty()) {
        std::sort(removedNames.begin(), removedNames.end());
        std::string joined;
        for (const auto& name : removedNames) joined += (joined.empty() ? "" : ", ") + name;
        showNotice(QString::fromStdString(localizedFormat("notice.deduzEzuru.fileMissing", {joined})));
    }
    release();
    co_return true;
}

// An entry is made only after start succeeded, so each registered scope is one that endInputScope
// has to stop. The check for an existing key keeps a second start from going unmatched by a stop.
void AppState::startInputSecurityScope(const Path& url) {
    const std::string key = inputScopeKey(url);
    if (inputSecurityScopedURLs().contains(key)) return;
    if (!inputScopeAccess.start || !inputScopeAccess.start(url)) return;
    inputSecurityScopedURLs.modify([&](auto& registry) { registry[key] = url; });
    scopeLog().debug("Input-Scope gestartet: " + logPrivate(url.string()));
}

// Makes a bookmark if the file exists and has none, then sees to the scope. The two are
// independent: without a bookmark the scope is still started.
void AppState::startForceFieldScope(const Path& url) {
    if (!inputBookmarks().contains(url) && fileExists(url) && inputScopeAccess.makeBookmark) {
        if (auto bookmark = inputScopeAccess.makeBookmark(url)) {
            inputBookmarks.modify([&](auto& bookmarks) { bookmarks[url] = std::move(*bookmark); });
        }
    }
    const std::string key = inputScopeKey(url);
    // An open scope that already covers this file is enough, whatever path it was started for; the
    // bookmark made above stays either way.
    for (const auto& [entryKey, stored] : inputSecurityScopedURLs()) {
        if (inputScopeCovers(inputScopeKey(stored), key)) return;
    }
    const Path resolved(key);
    if (!inputScopeAccess.start || !inputScopeAccess.start(resolved)) return;
    inputSecurityScopedURLs.modify([&](auto& registry) { registry[key] = resolved; });
    scopeLog().debug("Force-Field-Scope gestartet: " + logPrivate(key));
}

// Returns the path and whether the bookmark is stale. A missing hook, data that cannot be resolved
// and a path where nothing exists all give nullopt.
std::optional<std::pair<AppState::Path, bool>> AppState::resolveInputBookmark(const std::vector<std::uint8_t>& data,
                                                                              BookmarkResolutionOptions) {
    // Access is granted per path here, so the scope option changes nothing about resolving.
    if (!inputScopeAccess.resolveBookmark) return std::nullopt;
    auto resolved = inputScopeAccess.resolveBookmark(data);
    if (!resolved || !fileExists(resolved->path)) return std::nullopt;
    return std::pair{resolved->path, resolved->stale};
}

// Resets the session and cancels the cloud work, then cuts scopes and bookmarks down to what the
// retained file needs and makes sure that it has a scope of its own or one that covers it, as far
// as start allows.
void AppState::narrowScopesToForceFieldFile(const Path& retained) {
    resetSessionState();
    cloudPrep().cancelAll();

    const std::string retainedKey = inputScopeKey(retained);
    // Keys are gathered first, because erasing from the registry inside the loop over it would
    // invalidate the iteration.
    std::vector<std::string> leaving;
    for (const auto& [key, stored] : inputSecurityScopedURLs()) {
        if (!inputScopeCovers(inputScopeKey(stored), retainedKey)) leaving.push_back(key);
    }
    for (const auto& key : leaving) {
        const auto& registry = inputSecurityScopedURLs();
        auto it = registry.find(key);
        if (it == registry.end()) continue;
        const Path stored = it->second;
        if (inputScopeAccess.stop) inputScopeAccess.stop(stored);
        inputSecurityScopedURLs.modify([&](auto& entries) { entries.erase(key); });
    }

    // Copied out before the whole map is replaced; afterwards the retained file has the only
    // bookmark, or there is none.
    std::optional<std::vector<std::uint8_t>> kept;
    if (auto it = inputBookmarks().find(retained); it != inputBookmarks().end()) kept = it->second;
    PathMap<std::vector<std::uint8_t>> narrowed;
    if (kept) narrowed[retained] = *kept;
    inputBookmarks.set(std::move(narrowed));

    // What is left in the registry covers the retained file. startForceFieldScope then only adds a
    // missing bookmark and returns at the covering entry.
    if (!inputSecurityScopedURLs().empty()) {
        startForceFieldScope(retained);
        return;
    }
    if (kept) {
        // No scope is left, so access is sought through the bookmark first. It may lead to a path
        // other than `retained`, and the scope is started for that path.
        if (auto resolved = resolveInputBookmark(*kept, {.withSecurityScope = true})) {
            startInputSecurityScope(resolved->first);
            // A stale bookmark is replaced by one made from the resolved path but stored under
            // `retained`, the key it is looked up by.
            if (resolved->second && inputScopeAccess.makeBookmark) {
                if (auto fresh = inputScopeAccess.makeBookmark(resolved->first)) {
                    inputBookmarks.modify([&](auto& bookmarks) { bookmarks[retained] = std::move(*fresh); });
                }
            }
        }
    }
    // Ends early if the scope just started covers the file. Otherwise, as when no bookmark was
    // kept or it did not resolve, access is started for the retained path itself.
    startForceFieldScope(retained);
}

}  // namespace tarvello
