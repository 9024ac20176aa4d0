/*
 * Answers whether a start is possible now, which files it would take and why it is refused, and
 * checks the output folder before a start goes on. The answers derive from shared state: listed
 * files, processed sets, reservations of starts under way, the matching result and the settings.
 * canStartProcessing decides and startDisabledReason then names the rule that blocked, so a rule
 * changed in one must be changed in the other. When a custom output folder cannot be used, the
 * start is parked as a callback, which the last three methods resume or drop.
 */
#include <algorithm>

#include <QtCore/QPointer>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Jobs/Manager/JobSourceCheck.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello {

// Forwards to the overload that takes a set, so a path listed twice counts once.
void AppState::releaseStartReservations(const std::vector<Path>& urls) {
    releaseStartReservations(PathSet(urls.begin(), urls.end()));
}

// Settings that no longer exist count as loudness off.
bool AppState::isLoudnessEnabled() const {
    const auto settings = settingsRef().lock();
    return settings && settings->loudness() != LoudnessOption::off;
}

// Computed on first use and kept in unstartedAudioStorage, so the stored value has to be dropped
// whenever the audio list, the processed set or the reservations change. A file whose audio
// details are missing still sets any but adds no channel count, so any can be true while
// channelCounts is empty.
const AppState::UnstartedAudio& AppState::unstartedAudio() const {
    if (unstartedAudioStorage) return *unstartedAudioStorage;
    UnstartedAudio found;
    for (const MediaFile& file : audioFiles()) {
        if (processedAudioURLs().contains(file.url()) || startreservierungen().contains(file.url())) continue;
        found.any = true;
        // Each channel count is kept once, in list order: files with 2, 6 and 2 channels give {2,
        // 6}.
        if (file.audio && std::find(found.channelCounts.begin(), found.channelCounts.end(), file.audio->channels) ==
                              found.channelCounts.end())
            found.channelCounts.push_back(file.audio->channels);
    }
    return unstartedAudioStorage.emplace(std::move(found));
}

bool AppState::hasUnstartedAudio() const { return unstartedAudio().any; }

std::vector<std::int64_t> AppState::unstartedAudioChannelCounts() const { return unstartedAudio().channelCounts; }

namespace {

// A unit that cannot take the sounds' channels would fail their delivery after
// the start; the chain's slots say which.
bool insertsRefuseListedAudio(const AppState& state) {
    const auto inserts = state.insertsStore().lock();
    return inserts && !inserts->channelLayoutProblems(state.unstartedAudioChannelCounts()).empty();
}

}  // namespace

std::optional<std::string> AppState::uninstalledInsertsSlot() const {
    const auto inserts = insertsStore().lock();
    return inserts ? inserts->uninstalledSlot() : std::nullopt;
}

// The order of the checks matters: chain and loudness problems block every kind of start, then
// deduzEzuruVideos, when there are any, settle the answer alone, and the rules for plain audio and
// video come last.
bool AppState::canStartProcessing() const {
    if (insertsRefuseListedAudio(*this)) return false;
    // Inserts act only where sound is written anew; a chain that cannot load
    // would fail every such delivery after the start.
    if (uninstalledInsertsSlot()) return false;
    const auto settings = settingsRef().lock();
    if (settings && settings->hasInvalidCustomLoudness()) return false;
    if (!deduzEzuruVideos().empty()) {
        if (!deduzEzuruResult() || deduzEzuruResult()->pairs.empty()) return false;
        for (const MatchPair& pair : deduzEzuruResult()->pairs) {
            // One pair not yet processed is enough: with three pairs of which two are done, a
            // start is still possible.
            if (!deduzEzuruProcessedPairs().contains(pair)) return true;
        }
        return false;
    }
    const bool hasAudio = hasUnstartedAudio();
    // With no audio left, the waiting videos can only be converted, which needs settings that
    // yield a plan for them.
    if (!hasAudio && !pendingVideoURLs().empty()) return settingsYieldVideoPlan();
    // With a reference video, unstarted audio is enough by itself; the audio format and loudness
    // rules below apply to audio without a picture.
    if (referenceVideo()) return hasAudio;
    if (!hasAudio) return false;
    // Audio alone in its own format only has something to do when loudness is normalised.
    if (!settings || settings->audioFormat() == AudioFormatOption::keepOriginal ||
        settings->audioFormat() == AudioFormatOption::keepOriginalAACMP4)
        return isLoudnessEnabled();
    return true;
}

// True while matching runs and has nothing new to start. An empty pair list counts as waiting too,
// because all_of holds for an empty range.
bool AppState::waitsForMatching() const {
    if (deduzEzuruVideos().empty() || !isDeduzEzuruWorking()) return false;
    if (!deduzEzuruResult()) return true;
    const auto& pairs = deduzEzuruResult()->pairs;
    return std::all_of(pairs.begin(), pairs.end(),
                       [&](const MatchPair& pair) { return deduzEzuruProcessedPairs().contains(pair); });
}

// Returns a key for the reason, or nothing when a start is possible or the workspace is empty. The
// first match wins, so the more specific causes stand before the general ones.
std::optional<std::string> AppState::startDisabledReason() const {
    if (canStartProcessing()) return std::nullopt;
    const auto settings = settingsRef().lock();
    if (settings && settings->hasInvalidCustomLoudness()) return "start.disabled.invalidLoudness";
    if (waitsForMatching()) return "start.disabled.matching";
    if (insertsRefuseListedAudio(*this)) return "start.disabled.insertsChannels";
    if (uninstalledInsertsSlot()) return "start.disabled.insertsNotInstalled";
    // A start that waits for an answer holds its files: they are not delivered yet.
    if (pendingMonoWarning() || lengthDialogItem() || pendingPCMMovHint() || multichannelFoldPending() ||
        pendingOutputRetry() || pairsInDoubt())
        return "start.disabled.awaitingAnswer";
    // The same rules as the start itself, so that every disabled Start says why.
    if (!deduzEzuruVideos().empty()) {
        if (isDeduzEzuruWorking()) return std::nullopt;
        if (!deduzEzuruResult() || deduzEzuruResult()->pairs.empty()) return "start.disabled.noPair";
        return "start.disabled.nothingPending";
    }
    const bool hasAudio = hasUnstartedAudio();
    // A plan from the settings would have let canStartProcessing succeed, so here the settings ask
    // for no change to the waiting videos.
    if (!hasAudio && !pendingVideoURLs().empty()) return "start.disabled.videoKeepsFormat";
    if (!hasAudio) return hasContent() ? std::optional<std::string>("start.disabled.nothingPending") : std::nullopt;
    // Audio without a reference video gets here when its format is kept and loudness is off.
    if (!referenceVideo()) {
        // Inserts run only where the sound is written anew, so they alone change nothing.
        const auto inserts = insertsStore().lock();
        if (inserts && inserts->config().hasActiveSlots()) return "start.disabled.insertsNeedConversion";
        return "start.disabled.nothingToChange";
    }
    return std::nullopt;
}

bool AppState::isProcessed(const MediaFile& file) const {
    return file.kind() == MediaKind::audio ? processedAudioURLs().contains(file.url())
                                           : processedVideoURLs().contains(file.url());
}

bool AppState::isVideoBusy(const Path& url) const {
    if (videoStartreservierungen().contains(url)) return true;
    // The reference video takes part in an audio start, so it is busy as long as any audio file is
    // reserved.
    if (referenceVideo() && referenceVideo()->url() == url && !startreservierungen().empty()) return true;
    return jobManager_->isSourceInUse(url);
}

// The reference video comes first, then the extra videos in their order, without those processed
// or busy.
std::vector<AppState::Path> AppState::pendingVideoURLs() const {
    std::vector<Path> candidates;
    if (referenceVideo()) candidates.push_back(referenceVideo()->url());
    for (const MediaFile& video : extraVideos()) candidates.push_back(video.url());
    std::vector<Path> pending;
    for (Path& url : candidates) {
        if (!processedVideoURLs().contains(url) && !isVideoBusy(url)) pending.push_back(std::move(url));
    }
    return pending;
}

// Keeps the order of the given paths and drops those that have left the list or are already
// processed. Reserved files stay in, since a start under way asks about its own files.
std::vector<AppState::Path> AppState::pendingAudioURLs(const std::vector<Path>& urls) const {
    PathSet listed;
    for (const MediaFile& file : audioFiles()) listed.insert(file.url());
    std::vector<Path> pending;
    for (const Path& url : urls) {
        if (listed.contains(url) && !processedAudioURLs().contains(url)) pending.push_back(url);
    }
    return pending;
}

// Maps audio paths to their start offset against the picture. A path missing from the result has
// no known offset; an unknown picture gives an empty map.
std::map<AppState::Path, double> AppState::audioStartOffsets(const Path& pictureURL,
                                                             const std::vector<Path>& audioURLs) const {
    const RowLookup& lookup = rowLookup();
    const auto find = [](const auto& index, const Path& url) -> const MediaFile* {
        const auto it = index.find(url);
        return it == index.end() ? nullptr : it->second;
    };
    const MediaFile* picture = find(lookup.pictureByURL, pictureURL);
    std::map<Path, double> offsets;
    if (!picture) return offsets;
    const MatchItem pictureItem = videoMatchItem(pictureURL, picture->duration, *picture);
    // Offsets within a few hundredths of a second are measurement noise, not a lead-in.
    constexpr double leastOffset = 0.02;
    for (const Path& url : audioURLs) {
        const MediaFile* audio = find(lookup.audioByURL, url);
        if (!audio) continue;
        // An offset computed from the two items wins; the one stored with the matching result is
        // the fallback.
        if (const auto lead = DeduzEzuruEngine::programStartOffset(pictureItem, audioMatchItem(url, audio->duration))) {
            offsets.emplace(url, *lead);
            continue;
        }
        if (!deduzEzuruResult()) continue;
        const auto& stored = deduzEzuruResult()->pairAudioOffsets;
        const auto it = stored.find(MatchPair{url, pictureURL});
        // A stored offset of 0.015 s is left out, one of 0.5 s is kept. Negative values are
        // dropped by the same test.
        if (it != stored.end() && it->second > leastOffset) offsets.emplace(url, it->second);
    }
    return offsets;
}

// Returns whether the start may go on and in which folder; no folder means the place of the
// source. On refusal the retry callback is stored and the alert shown, so the caller has to stop
// and leave the rest to the answer.
AppState::OutputFolderCheck AppState::checkOutputFolderAvailable(std::function<void()> retry) {
    OutputLocationStore& store = outputLocation();
    if (store.mode() != OutputLocationMode::custom) return {true, std::nullopt};
    if (outputLocationFallbackOnce()) {
        // The permission is used up here, so it covers a single check.
        outputLocationFallbackOnce.set(false);
        return {true, std::nullopt};
    }
    if (auto folder = store.resolvedCustomFolder()) return {true, std::move(folder)};
    // The whole path: a last name alone does not tell which folder it is.
    const std::optional<Path> stored = store.customFolderURL();
    outputFolderIssueName.set(stored ? QString::fromStdString(stored->string()) : QStringLiteral("\u2014"));
    outputFolderIssueCause.set(QString());
    if (stored)
        if (const auto trouble = outputFolderTrouble(*stored)) {
            // Indexed by the numeric value of the trouble, so the keys must keep the order of its
            // enumerators, and a new enumerator needs an entry here.
            static constexpr const char* keys[] = {"outputLocation.unavailable.gone", "outputLocation.unavailable.replaced",
                                                   "outputLocation.unavailable.readOnly",
                                                   "outputLocation.unavailable.noPermission"};
            outputFolderIssueCause.set(
                QString::fromStdString(localizedFormat(keys[static_cast<int>(*trouble)], {stored->string()})));
        }
    pendingOutputRetry.set(std::move(retry));
    showOutputFolderAlert.set(true);
    return {false, std::nullopt};
}

QCoro::Task<bool> AppState::reselectOutputFolderAndRetry() {
    showOutputFolderAlert.set(false);
    QPointer<AppState> self(this);
    auto choosing = outputLocation().chooseCustomFolder();
    const bool chosen = co_await std::move(choosing);
    // The state may have been destroyed while the folder dialog was open; no member may be touched
    // before this test.
    if (!self) co_return false;
    if (!chosen) {
        pendingOutputRetry.set(nullptr);
        // Giving up the choice ends the waiting start, so the audio files it held are freed.
        startreservierungen.set({});
        co_return false;
    }
    std::function<void()> retry = pendingOutputRetry();
    // Cleared before the call, because the retry checks the folder again and may store a new
    // callback that must survive.
    pendingOutputRetry.set(nullptr);
    if (retry) retry();
    co_return true;
}

void AppState::useOriginalLocationOnceAndRetry() {
    showOutputFolderAlert.set(false);
    // Set before the retry runs, since the check inside the retry reads it.
    outputLocationFallbackOnce.set(true);
    std::function<void()> retry = pendingOutputRetry();
    pendingOutputRetry.set(nullptr);
    if (retry) retry();
    // A grant that no check consumed must not carry over to a later start.
    if (outputLocationFallbackOnce()) outputLocationFallbackOnce.set(false);
}

void AppState::cancelOutputFolderAlert() {
    showOutputFolderAlert.set(false);
    pendingOutputRetry.set(nullptr);
    startreservierungen.set({});
}

}  // namespace tarvello
