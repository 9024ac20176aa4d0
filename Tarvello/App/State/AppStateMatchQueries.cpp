/*
 * Answers questions about the stored match result and the live file lists: why audio stayed
 * unmatched, whether a retry can still help, which picture comes nearest in length, and whether a
 * pending question still holds. Nearly everything here reads state and leaves it alone. The
 * exceptions are the suggestion lookup, which fills two caches, and the answer to a question,
 * which assigns a pair in an undo step and then clears the question. The result is optional, and
 * without one each query comes back empty, false or zero. A stored result can lag behind the lists
 * and pair sets, so the question is checked against them again whenever it is asked for or
 * answered.
 */
#include <algorithm>
#include <unordered_set>

#include <QtCore/QPointer>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/LengthCheckRules.h"
#include "Tarvello/App/State/MediaListLookup.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"

namespace tarvello {

namespace {

// Largest length difference a nearest-picture suggestion may have.
constexpr double suggestionMaximumDifference = 2.0;

// The flag picks the side compared: true for the picture, false for the audio. The container type
// is left open because the settled pairs are a vector while the prepared and processed pairs are
// sets.
bool queryPairsName(const auto& pairs, const std::filesystem::path& url, bool picture) {
    return std::any_of(pairs.begin(), pairs.end(),
                       [&](const MatchPair& pair) { return (picture ? pair.videoURL : pair.audioURL) == url; });
}

}  // namespace

// The first line of a row is the localized reason; file names follow only for reasons that carry
// some, namely taken pictures and ambiguous candidates.
AppState::ReasonRow AppState::unmatchedReasonText(const UnmatchedAudio& unmatched) const {
    ReasonRow row{unmatched.audioURL.filename().string(), {}};
    std::visit(
        [&](const auto& reason) {
            using Reason = std::decay_t<decltype(reason)>;
            if constexpr (std::is_same_v<Reason, UnmatchedReason::NoLengthMatch>) {
                row.lines.push_back(localized("match.reason.noLength"));
            } else if constexpr (std::is_same_v<Reason, UnmatchedReason::ManuallyUnassigned>) {
                row.lines.push_back(localized("match.reason.manuallyUnassigned"));
            } else if constexpr (std::is_same_v<Reason, UnmatchedReason::AutomaticAssignmentPaused>) {
                row.lines.push_back(localized("match.reason.paused"));
            } else if constexpr (std::is_same_v<Reason, UnmatchedReason::PictureTaken>) {
                row.lines.push_back(localized("match.reason.pictureTaken"));
                for (const auto& picture : reason.pictures) row.lines.push_back(picture.filename().string());
            } else {
                // Takes whatever reason has no branch above and reads its candidates, so a new
                // reason type without such a member fails to compile until it gets its own branch.
                row.lines.push_back(localized("export.unmatched.ambiguousHeader"));
                for (const auto& candidate : reason.candidates) row.lines.push_back(candidate.filename().string());
            }
        },
        unmatched.reason.value);
    return row;
}

void AppState::exportUnmatchedAudioReport() {
    const auto& result = deduzEzuruResult();
    // With no result or nothing unmatched, no export is started, so an empty report is never
    // handed over.
    if (!result || result->unmatchedAudio.empty()) return;
    std::vector<JobManager::UnmatchedAudioEntry> rows;
    for (const UnmatchedAudio& unmatched : result->unmatchedAudio) {
        ReasonRow row = unmatchedReasonText(unmatched);
        rows.push_back({std::move(row.name), std::move(row.lines)});
    }
    jobManager().exportUnmatchedAudio(std::move(rows));
}

// A retry is offered only while it could change something: there is unmatched audio, at least one
// picture is in no pair, and the tolerance at the current step is still below its cap.
// lengthToleranceSeconds never exceeds 1.0, so once it gets there a further step would widen
// nothing.
bool AppState::canRetryDeduzEzuru() const {
    const auto& result = deduzEzuruResult();
    if (isDeduzEzuruPaused() || !result || result->unmatchedAudio.empty()) return false;
    // Asked on every rebuild of the inspector: one pass over the pairs, not one per picture.
    std::unordered_set<Path, PathHash> paired;
    for (const MatchPair& pair : result->pairs) paired.insert(pair.videoURL);
    const bool freePicture = std::any_of(deduzEzuruVideos().begin(), deduzEzuruVideos().end(),
                                         [&](const MediaFile& f) { return !paired.contains(f.url()); });
    return freePicture && lengthToleranceSeconds(deduzEzuruRetryStep()) < 1.0;
}

// A picture counts as taken when a settled, preparing or processed pair holds it, or when its file
// is also listed as audio. A pair that is merely proposed in the result does not block it.
// Rejection is tested for the exact pair, so a picture turned down for one audio file stays
// available to another.
bool AppState::isDeduzEzuruCandidateAvailable(const Path& videoURL, const Path& audioURL) const {
    return !deduzEzuruAudioURLs().contains(videoURL) && !queryPairsName(deduzEzuruSettledPairs(), videoURL, true) &&
           !queryPairsName(deduzEzuruPairsPreparing(), videoURL, true) &&
           !queryPairsName(deduzEzuruProcessedPairs(), videoURL, true) &&
           !deduzEzuruRejectedPairs().contains(MatchPair{audioURL, videoURL});
}

// Keeps the given order, which openDeduzEzuruQuestion relies on when it compares the outcome with
// the full candidate list.
std::vector<AppState::Path> AppState::unmatchedCandidateRows(const Path& audioURL,
                                                             const std::vector<Path>& videoURLs) const {
    std::vector<Path> rows;
    for (const Path& video : videoURLs)
        if (isDeduzEzuruCandidateAvailable(video, audioURL)) rows.push_back(video);
    return rows;
}

std::optional<NearestCandidateSuggestion> AppState::nearestCandidateSuggestion(const Path& audioURL) {
    // A stored "no suggestion" counts as a hit too, so a fruitless search is not repeated. A hit
    // returns before the pictures are compared, so this function does not renew an entry by
    // itself.
    if (const auto cached = nearestCandidateSuggestionCache.find(audioURL);
        cached != nearestCandidateSuggestionCache.end())
        return cached->second;
    const std::vector<MatchItem> pictures = nearestCandidatePictureItems();
    // The profiles are reused while the picture items are equal, position by position. Sizes are
    // compared first because std::equal with three iterators would otherwise read past the end of
    // a shorter cached list.
    const bool current = pictures.size() == nearestCandidatePictures.size() &&
                         std::equal(pictures.begin(), pictures.end(), nearestCandidatePictures.begin(),
                                    [](const MatchItem& item, const auto& profiled) { return item == profiled.first; });
    if (!current) {
        nearestCandidatePictures.clear();
        nearestCandidatePictures.reserve(pictures.size());
        for (const MatchItem& picture : pictures) nearestCandidatePictures.emplace_back(picture, FileProfile(picture));
    }
    auto suggestion = computeNearestCandidateSuggestion(audioURL, nearestCandidatePictures);
    nearestCandidateSuggestionCache.emplace(audioURL, suggestion);
    return suggestion;
}

// Items follow the order of the picture list, so a mere reordering also makes the caller rebuild
// its cached profiles.
std::vector<MatchItem> AppState::nearestCandidatePictureItems() const {
    std::vector<MatchItem> pictures;
    pictures.reserve(deduzEzuruVideos().size());
    for (const MediaFile& file : deduzEzuruVideos()) pictures.push_back(videoMatchItem(file.url(), file.duration, file));
    return pictures;
}

// Variant without the cache: it profiles every listed picture anew on each call and leaves the
// state unchanged.
std::optional<NearestCandidateSuggestion> AppState::computeNearestCandidateSuggestion(const Path& audioURL) const {
    std::vector<std::pair<MatchItem, FileProfile>> profiled;
    for (MatchItem& picture : nearestCandidatePictureItems()) {
        // Must be built before the next line moves the picture away.
        FileProfile profile(picture);
        profiled.emplace_back(std::move(picture), std::move(profile));
    }
    return computeNearestCandidateSuggestion(audioURL, profiled);
}

std::optional<NearestCandidateSuggestion> AppState::computeNearestCandidateSuggestion(
    const Path& audioURL, const std::vector<std::pair<MatchItem, FileProfile>>& profiledPictures) const {
    // No suggestion is made while matching is paused, nor below for audio that is no longer listed
    // or whose duration is unknown.
    if (isDeduzEzuruPaused()) return std::nullopt;
    const auto& files = audioFiles();
    const auto audio = std::find_if(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == audioURL; });
    if (audio == files.end() || !audio->duration) return std::nullopt;
    // Pictures the search must skip: those in any pair of the result, and older versions whose
    // replacement is still listed. If the replacement has been removed, the older version can be
    // suggested again.
    std::set<MatchURL> assigned;
    if (const auto& result = deduzEzuruResult()) {
        for (const MatchPair& pair : result->pairs) assigned.insert(pair.videoURL);
        // An older version is never offered while the version that replaces it is listed.
        for (const SupersededVideo& older : result->supersededVideos)
            if (listsURL(deduzEzuruVideos(), older.supersededByURL)) assigned.insert(older.videoURL);
    }
    const MatchItem audioItem = audioMatchItem(audioURL, audio->duration);
    const auto candidate = DeduzEzuruEngine::nearestProfiledCandidate(audioItem, profiledPictures, assigned,
                                                                      deduzEzuruRejectedPairs(), suggestionMaximumDifference);
    if (!candidate) return std::nullopt;
    // Fetches the item and profile already built for the chosen picture; the fallback rebuilds
    // both from its URL and duration.
    const auto picked = std::find_if(profiledPictures.begin(), profiledPictures.end(),
                                     [&](const auto& picture) { return picture.first.url == candidate->videoURL; });
    const MatchItem pictureItem =
        picked != profiledPictures.end() ? picked->first : videoMatchItem(candidate->videoURL, candidate->videoDuration);
    const MatchNameEvidence names = DeduzEzuruEngine::nameEvidence(
        audioItem, FileProfile(audioItem), pictureItem,
        picked != profiledPictures.end() ? picked->second : FileProfile(pictureItem));
    // The tolerance is read now and becomes part of the suggestion, so a cached suggestion keeps
    // the value that applied when it was computed.
    const std::int64_t tolerance =
        LengthCheckRules::usableTolerance(TarvelloTestEnvironment::defaults()->integer(LengthToleranceSetting::key));
    return NearestCandidateSuggestion{
        candidate->videoURL,
        candidate->videoURL.filename().string(),
        candidate->videoDuration,
        candidate->audioDuration,
        candidate->videoFrameRate,
        LengthDifferenceEvaluation{candidate->videoDuration, candidate->audioDuration, candidate->videoFrameRate,
                                   tolerance},
        names,
    };
}

// Returns the stored question only if all it refers to still holds: its audio is still unmatched,
// the affected audio and the candidates are still listed, and no settled or preparing pair has
// taken the audio. Otherwise the question is withheld, though it stays in the result.
std::optional<MatchDecisionQuestion> AppState::openDeduzEzuruQuestion() const {
    if (isDeduzEzuruPaused() || isDeduzEzuruBusy()) return std::nullopt;
    const auto& result = deduzEzuruResult();
    if (!result || !result->decisionQuestion) return std::nullopt;
    const MatchDecisionQuestion& question = *result->decisionQuestion;
    const auto& unmatched = result->unmatchedAudio;
    if (std::none_of(unmatched.begin(), unmatched.end(),
                     [&](const UnmatchedAudio& u) { return u.audioURL == question.audioURL; }))
        return std::nullopt;
    for (const Path& url : question.affectedAudioURLs)
        if (!listsURL(audioFiles(), url)) return std::nullopt;
    for (const Path& url : question.candidateURLs)
        if (!listsURL(deduzEzuruVideos(), url)) return std::nullopt;
    // One lost candidate withdraws the whole question. With three candidates of which one has
    // since been settled elsewhere, two rows remain, the lists differ and nothing is asked.
    if (unmatchedCandidateRows(question.audioURL, question.candidateURLs) != question.candidateURLs) return std::nullopt;
    if (queryPairsName(deduzEzuruSettledPairs(), question.audioURL, false) ||
        queryPairsName(deduzEzuruPairsPreparing(), question.audioURL, false))
        return std::nullopt;
    return question;
}

bool AppState::answerDeduzEzuruQuestion(const MatchDecisionQuestion& question, const Path& videoURL) {
    const auto open = openDeduzEzuruQuestion();
    // The caller's copy must equal the question open now, so an answer to one that has changed or
    // lapsed is refused.
    if (!open || *open != question) return false;
    if (isDeduzEzuruPaused() || isDeduzEzuruBusy()) return false;
    const auto& candidates = question.candidateURLs;
    if (std::find(candidates.begin(), candidates.end(), videoURL) == candidates.end()) return false;
    if (queryPairsName(deduzEzuruSettledPairs(), question.audioURL, false) ||
        queryPairsName(deduzEzuruSettledPairs(), videoURL, true) ||
        queryPairsName(deduzEzuruPairsPreparing(), question.audioURL, false) ||
        queryPairsName(deduzEzuruPairsPreparing(), videoURL, true))
        return false;
    const auto rows = unmatchedCandidateRows(question.audioURL, candidates);
    if (std::find(rows.begin(), rows.end(), videoURL) == rows.end()) return false;
    bool assigned = false;
    // The outcome comes back through the captured flag, so performUndoable has to run the closure
    // before it returns.
    performUndoable([&] { assigned = assignAudioToVideo(question.audioURL, videoURL, false); });
    if (!assigned) return false;
    // Read again after the assignment, which may have replaced the result. Only the question is
    // cleared; the rest of the result is written back as it was.
    if (deduzEzuruResult() && deduzEzuruResult()->decisionQuestion) {
        MatchResult result = *deduzEzuruResult();
        result.decisionQuestion.reset();
        deduzEzuruResult.set(std::move(result));
    }
    return true;
}

// The first count is of distinct pictures, not pairs: two audio files on one picture count as 1,
// and a picture in both the result and the processed pairs is counted once. The second is the
// number of unmatched audio files.
std::pair<std::int64_t, std::int64_t> AppState::deduzEzuruSummaryCounts() const {
    const auto& result = deduzEzuruResult();
    if (!result) return {0, 0};
    PathSet pictures;
    for (const MatchPair& pair : result->pairs) pictures.insert(pair.videoURL);
    for (const MatchPair& pair : deduzEzuruProcessedPairs()) pictures.insert(pair.videoURL);
    return {static_cast<std::int64_t>(pictures.size()), static_cast<std::int64_t>(result->unmatchedAudio.size())};
}

std::pair<std::int64_t, std::int64_t> AppState::deduzEzuruTierCounts() const {
    const auto& result = deduzEzuruResult();
    if (!result) return {0, 0};
    std::int64_t high = 0, other = 0;
    for (const MatchPair& pair : result->pairs) {
        const auto tier = result->pairConfidence.find(pair);
        // A pair without a confidence entry goes into neither count, so the sum can fall short of
        // the pairs: of five pairs with three high, one lower and one without an entry, the result
        // is {3, 1}.
        if (tier == result->pairConfidence.end()) continue;
        ++(tier->second == MatchConfidence::high ? high : other);
    }
    return {high, other};
}

}  // namespace tarvello
