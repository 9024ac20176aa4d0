/*
 * Decides which mix belongs to which picture. A pass profiles the distinct files, sets superseded
 * pictures aside, scores the free mixes against the pictures open to them and turns good scores
 * into weighted edges for a one-to-one solver. What is left may then share a used picture, or,
 * with version automation, spread over further versions. The steps work on shared tables indexed
 * by file position and on the set of taken pictures, so each depends on what the earlier ones
 * placed. The nearest-length search and the text dump stand apart from the pass.
 */
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Matching/DeduzEzuruDecisionQuestion.h"
#include "Tarvello/Matching/DeduzEzuruEvidenceLabels.h"
#include "Tarvello/Matching/DeduzEzuruInstanceIndex.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"
#include "Tarvello/Media/Export/AudioRoleCatalog.h"

namespace tarvello::DeduzEzuruEngine {
namespace {

// In step 8 a lower score is let through for a guide or for the only twin by name; the second half
// of step 12 makes no such exception.
constexpr double passAcceptableScore = 0.62;
// Slightly below 0.1 so that rounding does not undo a margin of one tenth: 0.7 - 0.6 comes out as
// 0.09999999999999998 in a double and still counts as decided.
constexpr double decidedMargin = 0.099999999;
constexpr double assignmentEpsilon = 0.1;
// An offset must exceed this to be stored: 0.02 itself and negative offsets are left out, 0.021 is
// kept.
constexpr double storedOffsetAbove = 0.02;
constexpr std::size_t evidenceOfBlockedPictures = 3;
constexpr std::size_t unmatchedCandidateCount = 3;

// A measured value that is not a number counts as not measured.
MatchItem withUsableMatchFacts(MatchItem item) {
    // Infinite values go as well as NaN. A NaN would make ordered comparisons false and let a
    // length or rate fail without a reason.
    if (item.duration && !std::isfinite(*item.duration)) item.duration.reset();
    if (item.frameRate && !std::isfinite(*item.frameRate)) item.frameRate.reset();
    return item;
}

// The first item of each URL, in the engine's URL order, so that the order the
// caller lists them in does not change the result.
std::vector<MatchItem> distinctInURLOrder(const std::vector<MatchItem>& items) {
    // The keys are sorted, not the items: an item is large to move.
    std::vector<std::pair<std::string, std::size_t>> keyed;
    // Doubles are recognised by the path as written. The entry listed first wins, even when a
    // later one carries other measured values.
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (seen.insert(items[i].url.native()).second) keyed.emplace_back(absoluteString(items[i].url), i);
    // Paths that differ as written but share one absolute text keep the caller's order, because
    // the sort is stable.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<MatchItem> out;
    out.reserve(keyed.size());
    for (const auto& entry : keyed) out.push_back(withUsableMatchFacts(items[entry.second]));
    return out;
}

// A higher number is placed earlier. In a broadcast run the order is broadcast mix 5, full mix 4,
// web mix 3; when the medium is unknown both special mixes get 3 and the full mix leads. Stems
// come last with 0.
int audioOrderPriority(AudioRole role, TargetMedium context) {
    switch (role) {
        case AudioRole::webMix: return context == TargetMedium::web ? 5 : 3;
        case AudioRole::broadcastMix: return context == TargetMedium::broadcast ? 5 : 3;
        case AudioRole::fullMix: return 4;
        case AudioRole::bareTitle: return 2;
        case AudioRole::neutral: return 1;
        case AudioRole::stem: return 0;
    }
    return 0;
}

// True when one set contains the other: {a} and {a, b} nest, {a, b} and {a, c} do not.
// std::includes needs sorted ranges, which std::set provides. An empty set nests with everything,
// so callers check for empty motifs themselves.
bool motifsNest(const std::set<std::string>& a, const std::set<std::string>& b) {
    return std::includes(a.begin(), a.end(), b.begin(), b.end()) || std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// Two files that both lack a version identity are not equal in it; without the first two checks
// the dereference would also be invalid.
bool equalVersionIdentity(const FileProfile& a, const FileProfile& b) {
    return a.versionIdentity && b.versionIdentity && *a.versionIdentity == *b.versionIdentity;
}

// The candidate points into the picture's item and profile, so it must not outlive the list that
// holds them, nor may that list move its elements.
PictureCandidate asPictureCandidate(const ProfiledItem& picture, const PairScore& score) {
    return {&picture.first,      &picture.second,      score.score,
            score.durationClass, score.excluded,      score.notes,
            score.lengthEvidence, score.fingerprintDecisive, score.fingerprintOffset};
}

// An M&E is a version of its scene's mix for other languages, not a stem to
// leave aside, though it scores as one.
bool isMusicAndEffects(const FileProfile& profile) {
    return std::any_of(profile.rangedTokens.begin(), profile.rangedTokens.end(), [](const RangedToken& t) {
        return AudioRoleCatalog::musicAndEffectsTerms().contains(normalizedToken(t.token));
    });
}

// The pointer leads into the reason itself and is valid only while that reason lives unchanged;
// other kinds of reason give null.
const std::vector<MatchURL>* ambiguousCandidateList(const UnmatchedReason& reason) {
    const auto* ambiguous = std::get_if<UnmatchedReason::Ambiguous>(&reason.value);
    return ambiguous ? &ambiguous->candidates : nullptr;
}

// The pictures each name key leads to, ascending.
std::unordered_map<std::string, std::vector<std::size_t>> picturesByKey(
    const std::vector<ProfiledItem>& pictures, const std::string FileProfile::*key) {
    // Pictures with an empty key are left out, otherwise nameless files would find one another as
    // equals. Positions are appended in rising order, which keeps every list ascending.
    std::unordered_map<std::string, std::vector<std::size_t>> out;
    for (std::size_t j = 0; j < pictures.size(); ++j)
        if (!(pictures[j].second.*key).empty()) out[pictures[j].second.*key].push_back(j);
    return out;
}

}  // namespace

// Lets a mix and a picture be compared by name alone: "Spot_A.wav" and "spot_a.mov" both give
// "spot_a".
std::string lowercasedStem(const MatchURL& url) {
    return unicode::lowercased(withoutPathExtension(url.filename().native()));
}

// The word is normalised before the lookup, so the set must hold normalised words too.
bool isOutsideWordSet(std::string_view word, const std::set<std::string>& set) {
    return !set.contains(normalizedToken(word));
}

namespace {

// Settled pairs are input, not output: they occupy their pictures and mixes but are not repeated
// in the result's pairs. A requested stop leaves the function by an exception, so no half-finished
// result is returned. everyPair turns off the narrowing by instance numbers and the reuse of kept
// rows in step 12.
MatchResult matchPass(const std::vector<MatchItem>& videoInput, const std::vector<MatchItem>& audioInput,
                      const std::vector<MatchPair>& settledPairs, std::int64_t toleranceQuarterFrames,
                      std::optional<double> toleranceSeconds, bool trustMetadataCreationDate,
                      bool automaticallyAssignVersions, const std::set<MatchPair>& rejectedPairs,
                      const std::vector<LearnedRule>& learnedRules, std::stop_token stop, bool everyPair) {
    MatchResult result;

    // 1-3: distinct files, audio profiles, the picture versions that stay.
    const std::vector<MatchItem> videos = distinctInURLOrder(videoInput);
    // Both lists are now in URL order without doubles, so positions taken from them do not depend
    // on how the caller sorted its input.
    const std::vector<MatchItem> audios = distinctInURLOrder(audioInput);
    std::vector<ProfiledItem> allAudioProfiles;
    allAudioProfiles.reserve(audios.size());
    for (const MatchItem& audio : audios) {
        throwIfCancelled(stop);
        allAudioProfiles.emplace_back(audio, FileProfile(audio));
    }
    // Each picture is profiled here once; a road that reads it against a
    // group of its own (the picture versions, the kept run) adjusts a copy.
    std::vector<ProfiledItem> allVideoProfiles;
    allVideoProfiles.reserve(videos.size());
    for (const MatchItem& video : videos) {
        throwIfCancelled(stop);
        allVideoProfiles.emplace_back(video, FileProfile(video));
    }
    {
        // The mixes' dates are read as the run writes them before they back
        // the pictures of their days.
        std::vector<FileProfile*> mixes;
        // The pointers are gathered only after both profile lists are complete, since a growing
        // vector could move the profiles they lead to.
        for (ProfiledItem& audio : allAudioProfiles) mixes.push_back(&audio.second);
        std::vector<const FileProfile*> pictures;
        for (const ProfiledItem& video : allVideoProfiles) pictures.push_back(&video.second);
        settleDateOrders(mixes, pictures);
        // So are the languages and the rates their names write.
        settleLanguageCodes(mixes, pictures);
        settleRunTogetherRates(mixes, pictures);
        settleRevisionMarks(mixes, pictures);
    }
    // The pictures' own sound is heard before their versions are weighed.
    GuideTracks ownSounds;
    // Without a fingerprint on some picture the search is skipped and ownSounds stays empty; it is
    // handed on either way.
    if (std::any_of(videos.begin(), videos.end(), [](const MatchItem& v) { return v.audioFingerprint.has_value(); }))
        ownSounds = findGuideTracks(allVideoProfiles, allAudioProfiles);
    throwIfCancelled(stop);
    SupersededPictures versions = supersededProfiledVideos(allVideoProfiles, trustMetadataCreationDate,
                                                           automaticallyAssignVersions, allAudioProfiles, &ownSounds,
                                                           stop, everyPair);
    // A picture the user settled a mix on stays, even beside a newer version.
    std::set<MatchURL> settledPictures;
    for (const MatchPair& pair : settledPairs) settledPictures.insert(pair.videoURL);
    // The predicate also does the work: a superseded picture with a settled mix is put back among
    // the kept ones and its retention reason is overwritten. That is sound because each element is
    // tested exactly once.
    const auto restored = std::erase_if(versions.superseded, [&](const SupersededVideo& older) {
        if (!settledPictures.contains(older.videoURL)) return false;
        const auto item = std::find_if(videos.begin(), videos.end(), [&](const MatchItem& v) { return v.url == older.videoURL; });
        // A picture not found among the distinct items cannot be restored and stays superseded.
        if (item == videos.end()) return false;
        versions.kept.push_back(*item);
        versions.retention[older.videoURL] = VideoRetentionReason::currentRevision;
        return true;
    });
    // Restored pictures were appended at the end. The kept list must be back in URL order, because
    // later steps take a picture's position for its place in that order.
    if (restored > 0)
        std::stable_sort(versions.kept.begin(), versions.kept.end(),
                         [](const MatchItem& a, const MatchItem& b) { return absoluteString(a.url) < absoluteString(b.url); });
    result.supersededVideos = std::move(versions.superseded);
    result.videoRetention = std::move(versions.retention);
    // The kept pictures take their profiles over, to be read in the run they stay in.
    std::vector<ProfiledItem> videoProfiles;
    {
        // Finds a kept picture's profile by its path. The keys are copies of the path text, so
        // they survive the moves below.
        std::unordered_map<std::string, std::size_t> profileAt;
        for (std::size_t i = 0; i < allVideoProfiles.size(); ++i)
            profileAt.emplace(allVideoProfiles[i].first.url.native(), i);
        videoProfiles.reserve(versions.kept.size());
        for (MatchItem& video : versions.kept) {
            // The profile is looked up before the item is moved away on the next line, since the
            // lookup needs the item's path. A kept picture without a profile would make at()
            // throw.
            FileProfile& profile = allVideoProfiles[profileAt.at(video.url.native())].second;
            videoProfiles.emplace_back(std::move(video), std::move(profile));
        }
        // Its kept profiles have been moved out, so the list is emptied and not read again.
        allVideoProfiles = {};
    }
    {
        // Pictures first, then mixes: the two halves are cut apart below at the number of
        // pictures. Names are read once more here because the superseded pictures no longer belong
        // to the run and should not sway how dates, languages and numbers are understood.
        std::vector<FileProfile*> run;
        for (ProfiledItem& file : videoProfiles) run.push_back(&file.second);
        for (ProfiledItem& file : allAudioProfiles) run.push_back(&file.second);
        settleDateOrders(run);
        settleLanguageCodes(run);
        settleRunTogetherRates(run);
        countSeriesNumbers(run);
        const std::vector<FileProfile*> pictures(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(videoProfiles.size()));
        const std::vector<FileProfile*> mixes(run.begin() + static_cast<std::ptrdiff_t>(videoProfiles.size()), run.end());
        countFolderInstances(pictures, mixes);
        countFolderNumbers(pictures, mixes);
    }

    throwIfCancelled(stop);
    // 4-6: the medium of the run, audio siblings, the audio order.
    TargetMedium context = TargetMedium::unknown;
    // An empty run has no first picture to ask. One picture of another medium is enough to leave
    // the context unknown: two web pictures and one broadcast picture favour neither kind of mix.
    if (!videoProfiles.empty()) {
        const TargetMedium first = videoProfiles.front().second.medium;
        const bool uniform = std::all_of(videoProfiles.begin(), videoProfiles.end(),
                                         [&](const ProfiledItem& v) { return v.second.medium == first; });
        if (uniform) context = first;
    }
    // The run's own profiles are not needed after this: they move over.
    AudioSiblings siblings = audioSiblings(std::move(allAudioProfiles));
    // Ignored siblings leave the run here. They get no position, so audioAt finds nothing for them
    // and they appear neither as pairs nor as unmatched.
    result.ignoredAudioSiblings = std::move(siblings.ignored);
    struct OrderedAudio {
        int priority;
        std::string sortKey, urlText;
        std::size_t kept;  // the keys are sorted, not the profiles: a profile is large to move
    };
    std::vector<OrderedAudio> ordered;
    for (std::size_t i = 0; i < siblings.kept.size(); ++i) {
        const ProfiledItem& file = siblings.kept[i];
        ordered.push_back({audioOrderPriority(file.second.role, context), FileProfile::nameSortKey(file.first.url),
                           absoluteString(file.first.url), i});
    }
    // The URL text breaks the last ties, so equal priorities and name keys still give one fixed
    // order. This order sets the mixes' positions and thereby the order in which steps 8, 11 and
    // 12 visit them.
    std::stable_sort(ordered.begin(), ordered.end(), [](const OrderedAudio& a, const OrderedAudio& b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        if (a.sortKey != b.sortKey) return a.sortKey < b.sortKey;
        return a.urlText < b.urlText;
    });
    std::vector<ProfiledItem> audioProfiles;
    audioProfiles.reserve(ordered.size());
    // Each kept index occurs once in the sorted list, so no profile is moved from twice.
    for (const OrderedAudio& entry : ordered) audioProfiles.push_back(std::move(siblings.kept[entry.kept]));

    throwIfCancelled(stop);
    // 7: the tables of the run.
    // The run's files by their paths as written, and by their positions: the
    // steps below look a file up for every pair they weigh, and a path is
    // hashed once where a tree of paths walks their components at every step.
    std::unordered_map<std::string_view, std::size_t> audioPositions, picturePositions;
    // The keys are views into the paths held by the profile lists. From here on neither list may
    // grow, be reordered or lose elements, or the keys would dangle and the positions would be
    // wrong.
    for (std::size_t a = 0; a < audioProfiles.size(); ++a) audioPositions.emplace(audioProfiles[a].first.url.native(), a);
    for (std::size_t j = 0; j < videoProfiles.size(); ++j) picturePositions.emplace(videoProfiles[j].first.url.native(), j);
    const auto positionIn = [](const std::unordered_map<std::string_view, std::size_t>& positions,
                               const MatchURL& url) -> std::optional<std::size_t> {
        const auto found = positions.find(url.native());
        return found == positions.end() ? std::nullopt : std::optional(found->second);
    };
    const auto audioAt = [&](const MatchURL& url) { return positionIn(audioPositions, url); };
    const auto pictureAt = [&](const MatchURL& url) { return positionIn(picturePositions, url); };
    const auto audioOf = [&](const MatchURL& url) -> const ProfiledItem* {
        const auto at = audioAt(url);
        return at ? &audioProfiles[*at] : nullptr;
    };
    const auto videoOf = [&](const MatchURL& url) -> const ProfiledItem* {
        const auto at = pictureAt(url);
        return at ? &videoProfiles[*at] : nullptr;
    };
    // The list keeps the caller's order for later walks, the set answers whether a pair is
    // settled.
    std::vector<MatchPair> settled;
    std::unordered_set<MatchPair, MatchPairHash> settledSet;
    std::set<MatchURL> takenPictures;
    // By position: the mixes placed, settled or in this pass.
    std::vector<char> assignedAudio(audioProfiles.size(), 0);
    // A mix outside the run is passed over without effect.
    const auto assign = [&](const MatchURL& audioURL) {
        if (const auto a = audioAt(audioURL)) assignedAudio[*a] = 1;
    };
    const auto isAssigned = [&](const MatchURL& audioURL) {
        const auto a = audioAt(audioURL);
        return a && assignedAudio[*a];
    };
    for (const MatchPair& pair : settledPairs) {
        // A settled pair is dropped when its picture is not in the run or when it was listed
        // before. A pair whose mix is not in the run is kept: its picture is still taken, which
        // step 12 has to reckon with.
        if (!pictureAt(pair.videoURL) || !settledSet.insert(pair).second) continue;
        settled.push_back(pair);
        assign(pair.audioURL);
        takenPictures.insert(pair.videoURL);
    }
    ScoringInputs inputs;
    inputs.toleranceQuarterFrames = toleranceQuarterFrames;
    inputs.toleranceSeconds = toleranceSeconds;
    inputs.learnedRules = learnedRules;
    // Core tokens are a set, so a word counts once per file. A word in three pictures and two
    // mixes gives 3, 2 and, in the shared table, 5.
    std::map<std::string, std::int64_t> videoCounts, audioCounts;
    for (const ProfiledItem& video : videoProfiles)
        for (const std::string& token : video.second.coreTokens) ++videoCounts[token], ++inputs.tokenFrequencies[token];
    for (const ProfiledItem& audio : audioProfiles)
        for (const std::string& token : audio.second.coreTokens) ++audioCounts[token], ++inputs.tokenFrequencies[token];
    // At least 1, even for a run without files.
    inputs.fileCount = std::max<std::int64_t>(static_cast<std::int64_t>(videoProfiles.size() + audioProfiles.size()), 1);
    // A word numbered differently in two names of the run tells them apart,
    // whichever side the second number is on: a scene's mix without its picture
    // is another scene, not a second mix of the scenes that are there.
    inputs.instanceWords = varyingStructuralWords(videoProfiles, audioProfiles);
    inputs.motifTokens = motifTokens(videoCounts, static_cast<std::int64_t>(videoProfiles.size()), audioCounts,
                                     static_cast<std::int64_t>(audioProfiles.size()));
    const GuideTracks guides = findGuideTracks(videoProfiles, audioProfiles, &ownSounds);
    // The inputs hold only a pointer, so guides has to stay alive and in place for as long as
    // pairs are scored.
    inputs.guides = &guides;
    inputs.distinguished = distinguishedTwinNames(videoProfiles, audioProfiles);
    inputs.newerVersions = outdatedMixVersions(audioProfiles);
    for (const ProfiledItem& audio : audioProfiles)
        if (!audio.second.identityKey.empty()) inputs.audioIdentities.insert(audio.second.identityKey);
    for (const ProfiledItem& video : videoProfiles)
        if (!video.second.identityKey.empty()) inputs.videoIdentities.insert(video.second.identityKey);
    // A mix and its picture by their names: equal but for the role words.
    const auto twins = [&](const FileProfile& audio, const FileProfile& video) {
        return twinNames(audio, video, inputs.distinguished);
    };
    // Names of one item, written alike but for what tells no items apart
    // (a width, a separator within a word, a format word), unless case or
    // partings tell the run's files apart or their folders do.
    const auto sameItem = [&](const FileProfile& audio, const FileProfile& video) {
        // Two empty identity keys are equal as text but say nothing about the files, so they are
        // ruled out first.
        return !audio.identityKey.empty() && audio.identityKey == video.identityKey && !inOtherFolders(audio, video) &&
               !otherWritingOfTwinName(audio, video, inputs.distinguished);
    };
    // Rejections are rare; a pass asks about every pair it weighs.
    const auto rejected = [&](const MatchURL& audioURL, const MatchURL& videoURL) {
        return !rejectedPairs.empty() && rejectedPairs.contains(MatchPair{audioURL, videoURL});
    };
    // A settled mix may lie outside the run and have no profile; its motif is then read from its
    // path alone.
    const auto motifOf = [&](const MatchURL& audio) {
        const ProfiledItem* known = audioOf(audio);
        return FileProfile::motifSignature(known ? known->second : FileProfile(MatchItem{audio}));
    };

    PairScoreTable scores(audioProfiles.size());
    // The score of a pair by its paths, the empty excluded score for a file the run does not hold.
    const auto storedScore = [&](const MatchURL& audioURL, const MatchURL& videoURL) -> const PairScore& {
        // A static object, because the function returns a reference and a local score would be
        // gone on return.
        static const PairScore excluded = emptyExcludedScore();
        const auto a = audioAt(audioURL);
        const auto j = a ? pictureAt(videoURL) : std::nullopt;
        return j ? storedPairScore(*a, *j, scores) : excluded;
    };
    std::vector<Evaluation> evaluations(audioProfiles.size());
    // Throws for a mix outside the run. The callers pass mixes taken from edges, and edges are
    // built from the run's own files.
    const auto evaluationOf = [&](const MatchURL& audioURL) -> Evaluation& { return evaluations.at(audioAt(audioURL).value()); };
    std::vector<DeduzEzuruGlobalAssignment::Edge> edges;
    std::unordered_map<MatchPair, std::string, MatchPairHash> decisionDetails;
    // Remembers in step 8 that a language ruled out some picture. Excluded scores are not kept in
    // the table, so step 11 could not find this out later.
    std::vector<char> languageBlocked(audioProfiles.size(), 0);
    std::map<MatchURL, std::vector<std::set<std::string>>> claimedMotifs;
    // A settled mix holds its picture as a mix placed in this pass does: a
    // further mix of the same creative (a stereo beside a 5.1) may share it.
    for (const MatchPair& pair : settled) claimedMotifs[pair.videoURL].push_back(motifOf(pair.audioURL));
    std::unordered_set<MatchPair, MatchPairHash> pairSet;
    // The places in `result.pairs` of each picture's pairs, so that a picture's
    // mixes are found without reading every pair.
    std::vector<std::vector<std::size_t>> pairsOnPicture(videoProfiles.size());
    const auto addPair = [&](const MatchPair& pair, MatchConfidence confidence) {
        // The index is noted before the pair is appended, so it is the place the new pair is about
        // to take.
        if (const auto j = pictureAt(pair.videoURL)) pairsOnPicture[*j].push_back(result.pairs.size());
        result.pairs.push_back(pair);
        pairSet.insert(pair);
        // The pairs come mostly in the table's order: the end is tried first.
        result.pairConfidence.insert_or_assign(result.pairConfidence.end(), pair, confidence);
    };
    // A mix whose sound is the picture's own is the strongest evidence there
    // is: such a pair is certain however it was placed.
    const auto sharedConfidence = [&](const MatchPair& pair, MatchConfidence evaluated) {
        if (storedScore(pair.audioURL, pair.videoURL).fingerprintDecisive) return MatchConfidence::high;
        // Sharing a picture caps the confidence: a mix evaluated as high still gets medium here,
        // and low stays low.
        return evaluated == MatchConfidence::low ? MatchConfidence::low : MatchConfidence::medium;
    };
    // The mix a picture's name points at, when that is not the mix whose sound
    // it carries: the mix named like it, else the one of its own number. An
    // empty URL where the names only say that the guide is another part.
    const auto namedInstead = [&](const MatchURL& guide, const MatchURL& videoURL) -> std::optional<MatchURL> {
        const ProfiledItem* video = videoOf(videoURL);
        const ProfiledItem* guideFile = audioOf(guide);
        if (!video || !guideFile) return std::nullopt;
        const FileProfile& picture = video->second;
        // When the guide itself is named like the picture, sound and name agree and no other mix
        // is looked for.
        if (twins(guideFile->second, picture)) return std::nullopt;
        // An equal name is asked for before any number, so a twin wins over a mix that merely
        // shares the picture's number.
        for (const ProfiledItem& audio : audioProfiles)
            if (audio.first.url != guide && twins(audio.second, picture)) return audio.first.url;
        // Only a contradiction between the numbers of guide and picture goes further; names that
        // say nothing about numbers raise no doubt.
        if (instanceRelation(guideFile->second, picture, inputs.instanceWords) != InstanceRelation::conflict)
            return std::nullopt;
        for (const ProfiledItem& audio : audioProfiles)
            if (audio.first.url != guide &&
                instanceRelation(audio.second, picture, inputs.instanceWords) == InstanceRelation::anchor)
                return audio.first.url;
        return MatchURL{};
    };
    const auto fileName = [](const MatchURL& url) { return url.filename().native(); };
    // The pairs whose selection line says why they are to be checked.
    std::unordered_set<MatchPair, MatchPairHash> doubtful;
    // Where a picture's own sound and the names point at different mixes, no
    // pair of the picture is certain, and a sentence names both.
    const auto checkAgainstGuide = [&](const MatchPair& pair, MatchConfidence& confidence, std::string& detail) {
        // A picture without a known guide leaves confidence and detail as the caller set them.
        const MatchURL* guide = guides.guide(pair.videoURL);
        if (!guide) return;
        // A second mix of the same sound (the 5.1 beside the stereo) is the picture's too.
        const auto own = guides.evidence(pair.audioURL, pair.videoURL);
        // First case: the picture carries another mix's sound and this mix does not match it
        // decisively. The pair stands, at no more than medium, and its sentence names both files.
        if (*guide != pair.audioURL && !(own && own->tier == FingerprintTier::decisive)) {
            confidence = std::min(confidence, MatchConfidence::medium);
            detail = localizedFormat("match.note.guideOfAnotherMix",
                                     {distinctFileName(*guide, pair.audioURL), distinctFileName(pair.audioURL, *guide)});
            doubtful.insert(pair);
            return;
        }
        // The names are read against the mix the picture carries: a second
        // mix of its sound (its 5.1, its fold) shares its picture, and the
        // picture named after either is its own.
        const auto named = namedInstead(*guide, pair.videoURL);
        // Second case: sound and names agree, or the name points at this very mix. This raises the
        // confidence to high even if the caller had evaluated it lower.
        if (!named || *named == pair.audioURL) {
            confidence = MatchConfidence::high;
            return;
        }
        // Third case: this mix has the picture's sound, but the name points elsewhere. An empty
        // URL means that no particular mix can be named, so the sentence mentions the guide alone.
        confidence = std::min(confidence, MatchConfidence::medium);
        doubtful.insert(pair);
        detail = named->empty()
                     ? localizedFormat("match.note.guideAgainstNumber", {fileName(*guide)})
                     : localizedFormat("match.note.guideAgainstName",
                                       {distinctFileName(*guide, *named), distinctFileName(*named, *guide)});
    };
    const auto storeOffset = [&](const MatchPair& pair, const std::optional<double>& offset) {
        if (offset && *offset > storedOffsetAbove) result.pairAudioOffsets[pair] = *offset;
    };
    const auto evidenceOf = [&](const ProfiledItem& audio, const ProfiledItem& video, const PairScore& score) {
        return buildEvidence(audio.first, audio.second, video.first, video.second, score,
                             guides.evidence(audio.first.url, video.first.url), true);
    };

    throwIfCancelled(stop);
    // 8: every free audio file scored against every picture its numbered words
    // leave open (the others are excluded as other instances), its own choice
    // and its edges.
    std::vector<char> settledPicture(videoProfiles.size(), 0);
    for (std::size_t j = 0; j < videoProfiles.size(); ++j)
        settledPicture[j] = takenPictures.contains(videoProfiles[j].first.url) ? 1 : 0;
    // A picture that numbers a word of the run's instances that the mix
    // numbers otherwise is another instance (scene 4's picture for scene 3's
    // mix): such pairs are excluded before anything else is weighed, so only
    // the others are scored.
    const InstanceIndex instanceIndex(videoProfiles, &inputs.instanceWords);
    // A guide pair is not held back by its numbers: its pictures stay open.
    std::unordered_map<std::string, std::vector<std::size_t>> guidedPictures;
    // Turns the guides around, from picture to mix into mix to pictures, so that each mix finds
    // the pictures carrying its sound in one lookup.
    for (std::size_t j = 0; j < videoProfiles.size(); ++j)
        if (const MatchURL* guide = guides.guide(videoProfiles[j].first.url)) guidedPictures[guide->native()].push_back(j);
    // The two indexes spare comparing every mix with every picture's name; a hit is still
    // confirmed by twins or sameItem.
    const auto byTwinName = picturesByKey(videoProfiles, &FileProfile::foldedTwinName);
    const auto byIdentity = picturesByKey(videoProfiles, &FileProfile::identityKey);
    // Returns positions in rising order without repeats. The walk over blocked pictures in step 8
    // advances through this list in step with the pictures and would miss entries in any other
    // order.
    const auto openPictures = [&](const ProfiledItem& audio) {
        std::vector<std::size_t> open;
        if (everyPair) {
            open.resize(videoProfiles.size());
            for (std::size_t j = 0; j < open.size(); ++j) open[j] = j;
            return open;
        }
        open = instanceIndex.open(audio.second);
        if (const auto guided = guidedPictures.find(audio.first.url.native()); guided != guidedPictures.end()) {
            // A guided picture may already be open, so the joined list is sorted first and then
            // freed of doubles; std::unique removes only neighbours.
            open.insert(open.end(), guided->second.begin(), guided->second.end());
            std::sort(open.begin(), open.end());
            open.erase(std::unique(open.begin(), open.end()), open.end());
        }
        return open;
    };
    // The evidence of the pairs, by positions: the pictures that keep a mix
    // without a candidate here, the pairs and their candidates at the close.
    // It goes into the result's table at once, in the table's order.
    struct PairEvidence {
        std::size_t audio, picture;
        std::vector<MatchEvidence> evidence;
    };
    std::vector<PairEvidence> pairEvidence;
    for (std::size_t a = 0; a < audioProfiles.size(); ++a) {
        // A row scores every open picture: a stop is seen within one.
        throwIfCancelled(stop);
        const ProfiledItem& audio = audioProfiles[a];
        const MatchURL& audioURL = audio.first.url;
        // A settled mix is skipped before addRow. Step 12 recognises it by the missing row and
        // treats it as not scored.
        if (assignedAudio[a]) continue;
        const std::vector<std::size_t> open = openPictures(audio);
        // Runs parallel to open: row[p] is the score of the picture at position open[p], not of
        // picture p.
        std::vector<PairScore> row;
        row.reserve(open.size());
        // The row is added even if no score is kept in it, so that a mix whose pictures were all
        // excluded still counts as scored.
        scores.addRow(a);
        for (const std::size_t j : open) {
            const ProfiledItem& video = videoProfiles[j];
            row.push_back(pairScore(audio.first, audio.second, video.first, video.second, inputs));
            // Excluded scores stay out of the table. Later steps rely on this and read a missing
            // pair in an existing row as excluded.
            if (!row.back().excluded) scores.keep(a, j, row.back());
            if (row.back().blockingEvidence == MatchEvidenceKind::language) languageBlocked[a] = 1;
        }
        // The empty argument means that no claimed motifs are taken into account yet. The mixes
        // still free in step 11 are evaluated again, then with the pictures and motifs claimed by
        // that time.
        const Evaluation& evaluation = evaluations[a] =
            evaluateAudio(audio.first, audio.second, videoProfiles, open, takenPictures, {}, inputs.instanceWords,
                          inputs.motifTokens, trustMetadataCreationDate, rejectedPairs, row);

        // Twins by their names, wherever their numbers put them.
        std::set<std::size_t> twin;
        // An empty key leads nowhere by design. Settled pictures are left out, so they neither
        // become twins nor spoil the count below.
        const auto twinsOf = [&](const auto& index, const std::string& key) {
            if (key.empty()) return;
            const auto found = index.find(key);
            if (found == index.end()) return;
            for (const std::size_t j : found->second)
                if (!settledPicture[j] &&
                    (twins(audio.second, videoProfiles[j].second) || sameItem(audio.second, videoProfiles[j].second)))
                    twin.insert(j);
        };
        twinsOf(byTwinName, audio.second.foldedTwinName);
        twinsOf(byIdentity, audio.second.identityKey);
        // Both indexes can lead to the same picture, which the set counts once. Pictures outside
        // open count too: two equally named pictures make the name ambiguous even if one of them
        // was not scored.
        const std::size_t twinCount = twin.size();
        std::vector<std::size_t> eligible;  // positions in `open`
        for (std::size_t p = 0; p < open.size(); ++p) {
            const std::size_t j = open[p];
            if (settledPicture[j]) continue;
            // Without length evidence a pair is not eligible, however alike the names are; neither
            // is a pair the caller lists as rejected.
            if (row[p].excluded || !row[p].lengthEvidence || rejected(audioURL, videoProfiles[j].first.url)) continue;
            eligible.push_back(p);
        }
        std::vector<std::size_t> candidates;  // positions in `open`
        if (!eligible.empty()) {
            // Only the best length class among the eligible pictures goes on. One picture in a
            // higher class pushes out those in lower classes whatever their scores are, except a
            // guide.
            DurationClass bestClass = DurationClass::unknown;
            for (std::size_t p : eligible) bestClass = std::max(bestClass, row[p].durationClass);
            for (std::size_t p : eligible) {
                // When exactly one picture bears the mix's name, it may fall below the acceptable
                // score, though not below the best length class.
                const bool onlyTwin = twinCount == 1 && twin.contains(open[p]);
                const bool guide = guides.isGuide(audioURL, videoProfiles[open[p]].first.url);
                if (guide || (row[p].durationClass == bestClass && (row[p].score >= passAcceptableScore || onlyTwin)))
                    candidates.push_back(p);
            }
        }
        // Nothing fits this mix, so evidence is gathered for up to three of the pictures that were
        // ruled out, to show what blocked them.
        if (candidates.empty()) {
            std::size_t shown = 0;
            // j runs over all pictures while p follows through open. With open = {1, 3}, picture 0
            // and picture 2 are found not to be open, pictures 1 and 3 to be scored.
            for (std::size_t j = 0, p = 0; j < videoProfiles.size() && shown < evidenceOfBlockedPictures; ++j) {
                while (p < open.size() && open[p] < j) ++p;
                const bool scored = p < open.size() && open[p] == j;
                // A picture that was scored without being excluded is not a blocked one and is
                // passed over.
                if (scored && !row[p].excluded) continue;
                const ProfiledItem& video = videoProfiles[j];
                // A picture outside open has no score yet and gets one here for its evidence
                // alone; it is not kept in the table.
                pairEvidence.push_back(
                    {a, j,
                     evidenceOf(audio, video,
                                scored ? row[p] : pairScore(audio.first, audio.second, video.first, video.second, inputs))});
                ++shown;
            }
        }
        for (std::size_t p : candidates) {
            const ProfiledItem& video = videoProfiles[open[p]];
            // The bonuses add up on top of the score. A claimed twin scored 0.8 weighs 0.8 + 0.1 +
            // 1.0 = 1.9, while a guide scored 0.65 without other bonuses weighs 2.65 and is
            // preferred.
            double weight = row[p].score;
            if (evaluation.claimURL == video.first.url) weight += 0.1;
            // A name equal to the mix's but for its role words wins over any near name.
            if (twin.contains(open[p])) weight += 1.0;
            if (guides.isGuide(audioURL, video.first.url)) weight += 2.0;
            // Only with version automation does an equal version identity count as much as an
            // equal name.
            if (automaticallyAssignVersions && equalVersionIdentity(audio.second, video.second)) weight += 1.0;
            edges.push_back({audioURL, video.first.url, weight});
        }
    }
    throwIfCancelled(stop);
    // 9: several mixes of one creative on the one picture they all claim.
    if (!automaticallyAssignVersions) {
        // A mix with more than one edge still has a choice, so it must not be tied to a shared
        // picture here.
        std::vector<std::size_t> edgesPerAudio(audioProfiles.size(), 0);
        for (const auto& edge : edges) ++edgesPerAudio[audioAt(edge.audio).value()];
        // By the picture's position, which is the order of the pictures' absolute texts.
        std::map<std::size_t, std::pair<MatchURL, std::vector<const DeduzEzuruGlobalAssignment::Edge*>>> groups;
        // The groups point into edges, so that list must not change until the groups have been
        // worked through.
        for (const auto& edge : edges) {
            auto& group = groups[pictureAt(edge.video).value()];
            group.first = edge.video;
            group.second.push_back(&edge);
        }
        for (auto& [position, group] : groups) {
            const auto& [videoURL, members] = group;
            // A picture wanted by a single mix is left to the solver.
            if (members.size() < 2) continue;
            std::vector<std::set<std::string>> motifs;
            bool together = true;
            for (const auto* edge : members) {
                const Evaluation& evaluation = evaluationOf(edge->audio);
                // Every mix of the group must have this picture as its only edge and as its own
                // claim. One that does not leaves the whole group to the solver, not just itself.
                if (edgesPerAudio[audioAt(edge->audio).value()] != 1 || evaluation.claimURL != videoURL) together = false;
                motifs.push_back(motifOf(edge->audio));
                // An empty motif would nest with any other and join unrelated mixes.
                if (motifs.back().empty()) together = false;
            }
            // Each mix is compared with each other one, because nesting does not carry over: {a,
            // b} and {a, c} both nest with {a} but not with one another.
            for (std::size_t a = 0; together && a < motifs.size(); ++a)
                for (std::size_t b = a + 1; together && b < motifs.size(); ++b) together = motifsNest(motifs[a], motifs[b]);
            if (!together) continue;
            std::vector<std::pair<std::string, MatchURL>> inOrder;
            for (const auto* edge : members) inOrder.emplace_back(absoluteString(edge->audio), edge->audio);
            // Sorted by the URL text, so that the pairs are written in a fixed order regardless of
            // the edges' order.
            std::sort(inOrder.begin(), inOrder.end());
            for (const auto& [audioText, audioURL] : inOrder) {
                const Evaluation& evaluation = evaluationOf(audioURL);
                const MatchPair pair{audioURL, videoURL};
                MatchConfidence confidence = sharedConfidence(pair, evaluation.confidence);
                std::string detail = matchNoteText("match.evidence.sharedCreative");
                // Runs after the general sentence is set, since it may replace it and change the
                // confidence.
                checkAgainstGuide(pair, confidence, detail);
                addPair(pair, confidence);
                decisionDetails[pair] = std::move(detail);
                storeOffset(pair, evaluation.fingerprintOffset);
                assign(audioURL);
            }
            takenPictures.insert(videoURL);
            // The motifs are recorded so that step 11 can weigh further mixes against what already
            // lies on this picture.
            auto& claimed = claimedMotifs[videoURL];
            claimed.insert(claimed.end(), motifs.begin(), motifs.end());
        }
        // All members of a joined group are placed, and they held all the edges of their picture.
        // Once those are gone the solver cannot hand out the same picture again.
        std::erase_if(edges, [&](const auto& edge) { return isAssigned(edge.audio); });
    }

    throwIfCancelled(stop);
    // 10: the one-to-one assignment; only pairs with a clear margin are taken.
    const DeduzEzuruGlobalAssignment::Solution solution = DeduzEzuruGlobalAssignment::solve(edges, std::nullopt, assignmentEpsilon);
    for (const MatchPair& pair : solution.pairs) {
        const auto margin = solution.margins.find(pair);
        // Written as a negated comparison so that a margin that is not a number fails as well.
        // Pairs turned away here stay free and go on to step 11.
        if (margin == solution.margins.end() || !(margin->second >= decidedMargin)) continue;
        const Evaluation& evaluation = evaluationOf(pair.audioURL);
        const bool claimed = evaluation.claimURL == pair.videoURL;
        // When the solver gives the mix another picture than the one it claimed itself, its own
        // confidence does not apply and medium is used.
        MatchConfidence confidence = claimed ? evaluation.confidence : MatchConfidence::medium;
        const PairScore& score = storedScore(pair.audioURL, pair.videoURL);
        // An identical stem is not enough by itself: twins also takes into account whether the run
        // tells such names apart. Both lookups succeed because the pair comes from the run's
        // edges.
        if (lowercasedStem(pair.audioURL) == lowercasedStem(pair.videoURL) &&
            twins(audioOf(pair.audioURL)->second, videoOf(pair.videoURL)->second))
            confidence = MatchConfidence::high;
        if (score.fingerprintDecisive) confidence = MatchConfidence::high;
        std::string detail = matchNoteText("match.evidence.globalDecision");
        if (claimed && evaluation.selectionNote) detail += " " + *evaluation.selectionNote;
        // Comes after the rules that raise the confidence, because a contradiction between sound
        // and names must have the last word.
        checkAgainstGuide(pair, confidence, detail);
        addPair(pair, confidence);
        decisionDetails[pair] = std::move(detail);
        // An offset is stored here only for a decisive fingerprint; a weaker one stays out of the
        // result.
        if (score.fingerprintDecisive) storeOffset(pair, score.fingerprintOffset);
        assign(pair.audioURL);
        takenPictures.insert(pair.videoURL);
        // Lets a later mix of the same creative be weighed against this one when it asks for the
        // same picture.
        claimedMotifs[pair.videoURL].push_back(motifOf(pair.audioURL));
    }

    throwIfCancelled(stop);
    // 11: the audio files still free share a used picture or stay unmatched.
    const std::vector<char> assignedBeforeVersions = assignedAudio;
    std::vector<UnmatchedAudio> unmatched;
    for (std::size_t a = 0; a < audioProfiles.size(); ++a) {
        throwIfCancelled(stop);
        const ProfiledItem& audio = audioProfiles[a];
        const MatchURL& audioURL = audio.first.url;
        if (assignedAudio[a]) continue;
        // The scores kept for it in step 8; a pair not kept there was excluded,
        // so only the kept pictures are weighed.
        const PairScoreTable::Row& kept = scores.row(a);
        std::vector<std::size_t> keptAt;
        std::vector<PairScore> row;
        keptAt.reserve(kept.size());
        row.reserve(kept.size());
        // The two lists are filled together, so row[p] belongs to the picture keptAt[p], as in
        // step 8.
        for (const auto& [j, score] : kept) keptAt.push_back(j), row.push_back(score);
        static const std::map<MatchURL, std::vector<std::set<std::string>>> noClaims;
        // The result differs from that of step 8, since takenPictures now includes what steps 9
        // and 10 placed. With version automation no claims are passed, because further mixes are
        // then placed by step 12.
        const Evaluation evaluation = evaluateAudio(audio.first, audio.second, videoProfiles, keptAt, takenPictures,
                                                    automaticallyAssignVersions ? noClaims : claimedMotifs,
                                                    inputs.instanceWords, inputs.motifTokens,
                                                    trustMetadataCreationDate, rejectedPairs, row);
        // An M&E goes where its scene's mixes went when that picture is the
        // best it has: the score it misses a claim by is a stem's.
        std::optional<MatchURL> shared;
        // Either the evaluation itself settles on a used picture, or the exception below applies.
        // If neither holds, shared stays empty and the mix goes on to the unmatched list.
        if (evaluation.claimURL && evaluation.sharesUsedVideo) shared = evaluation.claimURL;
        else if (const auto* best = evaluation.reason ? ambiguousCandidateList(*evaluation.reason) : nullptr;
                 best && !best->empty() && claimedMotifs.contains(best->front()) && isMusicAndEffects(audio.second)) {
            const PairScore& score = storedScore(audioURL, best->front());
            // A score that was excluded, or a length that could not be compared, is not enough to
            // join the picture.
            if (!score.excluded && score.durationClass != DurationClass::unknown) shared = best->front();
        }
        if (!automaticallyAssignVersions && shared) {
            // As long as one of the mix's edges leads to a free picture, it is not put on a used
            // one; it is reported as unmatched so that the choice stays open.
            const bool freeEdge = std::any_of(edges.begin(), edges.end(), [&](const auto& edge) {
                return edge.audio == audioURL && !takenPictures.contains(edge.video);
            });
            if (!freeEdge) {
                const MatchPair pair{audioURL, *shared};
                MatchConfidence confidence = sharedConfidence(pair, evaluation.confidence);
                std::string detail = matchNoteText("match.evidence.sharedCreative");
                checkAgainstGuide(pair, confidence, detail);
                addPair(pair, confidence);
                decisionDetails[pair] = std::move(detail);
                storeOffset(pair, evaluation.fingerprintOffset);
                // Keeps the mix out of the unmatched list and marks it as placed.
                assignedAudio[a] = 1;
                continue;
            }
        }

        std::vector<MatchURL> candidates;
        // The solver's alternatives are asked first, the evaluation's own ambiguous list only when
        // they yield nothing. Both are reduced to free pictures, since a taken one is no longer an
        // offer.
        if (const auto alternatives = solution.alternatives.find(audioURL); alternatives != solution.alternatives.end())
            for (const MatchURL& video : alternatives->second)
                if (!takenPictures.contains(video)) candidates.push_back(video);
        if (candidates.empty() && evaluation.reason)
            if (const auto* own = ambiguousCandidateList(*evaluation.reason))
                for (const MatchURL& video : *own)
                    if (!takenPictures.contains(video)) candidates.push_back(video);
        // Cut after filtering, so taken pictures do not use up the three places.
        if (candidates.size() > unmatchedCandidateCount) candidates.resize(unmatchedCandidateCount);
        // No free picture, yet one of its length may be taken by another mix:
        // then the length is not why it stays alone, and those pictures are named.
        std::vector<MatchURL> takenOfItsLength;
        if (candidates.empty())
            for (std::size_t p = 0; p < keptAt.size(); ++p) {
                const MatchURL& videoURL = videoProfiles[keptAt[p]].first.url;
                const PairScore& score = row[p];
                if (takenOfItsLength.size() < unmatchedCandidateCount && !score.excluded && score.lengthEvidence &&
                    score.durationClass != DurationClass::unknown && takenPictures.contains(videoURL) &&
                    !rejected(audioURL, videoURL))
                    takenOfItsLength.push_back(videoURL);
            }

        UnmatchedAudio entry;
        entry.audioURL = audioURL;
        // The reasons are tried from the most helpful down: free candidates to choose from, then
        // pictures of fitting length that other mixes hold, and only if there are neither, no
        // match in length.
        if (!candidates.empty())
            entry.reason = UnmatchedReason{UnmatchedReason::Ambiguous{candidates}};
        else if (!takenOfItsLength.empty())
            entry.reason = UnmatchedReason{UnmatchedReason::PictureTaken{takenOfItsLength}};
        else
            entry.reason = UnmatchedReason{UnmatchedReason::NoLengthMatch{}};
        for (const MatchURL& videoURL : candidates) {
            const auto j = pictureAt(videoURL);
            // A candidate without a kept score stays in the list but gets no notes and no name
            // evidence.
            const PairScore* score = j ? scores.find(a, *j) : nullptr;
            if (!score) continue;
            const ProfiledItem& video = videoProfiles[*j];
            entry.candidateNotes[videoURL] = notesWithAspect(score->notes, video.first, video.second);
            entry.candidateNameEvidence[videoURL] = nameEvidence(audio.first, audio.second, video.first, video.second);
        }
        entry.notes = evaluation.notes;
        const std::string otherLanguage = matchNoteText("match.note.otherLanguage");
        // The evaluation may already carry this sentence, so it is added only when it is missing.
        if (languageBlocked[a] &&
            std::find(entry.notes.begin(), entry.notes.end(), otherLanguage) == entry.notes.end())
            entry.notes.push_back(otherLanguage);
        unmatched.push_back(std::move(entry));
    }

    throwIfCancelled(stop);
    // 12: version automation: further picture versions take a fitting mix.
    if (automaticallyAssignVersions) {
        // A mix scored in step 8 can take only the pictures its row kept (the
        // others were excluded there); a mix not scored there is scored now.
        std::vector<std::vector<std::size_t>> keptPicturesOf(audioProfiles.size()), keptMixesOf(videoProfiles.size());
        // Settled mixes have no row from step 8 and land here, as do all mixes when every pair is
        // to be weighed.
        std::vector<std::size_t> unscoredMixes;
        for (std::size_t a = 0; a < audioProfiles.size(); ++a) {
            if (everyPair || !scores.hasRow(a)) {
                unscoredMixes.push_back(a);
                // Without a row nothing is known to be excluded, so all pictures remain possible.
                // The mix is not entered in keptMixesOf, because the merge below adds the unscored
                // ones to each picture and it would then appear twice.
                keptPicturesOf[a].resize(videoProfiles.size());
                for (std::size_t j = 0; j < videoProfiles.size(); ++j) keptPicturesOf[a][j] = j;
                continue;
            }
            for (const auto& [j, score] : scores.row(a)) {
                keptPicturesOf[a].push_back(j);
                // The outer loop runs over rising a, so these lists come out sorted, which
                // std::merge requires.
                keptMixesOf[j].push_back(a);
            }
        }
        for (std::size_t j = 0; j < videoProfiles.size(); ++j) {
            const ProfiledItem& video = videoProfiles[j];
            throwIfCancelled(stop);
            // The first half serves pictures that still have no mix; those already taken are the
            // business of the second half.
            if (takenPictures.contains(video.first.url)) continue;
            std::vector<std::size_t> open;
            open.reserve(keptMixesOf[j].size() + unscoredMixes.size());
            std::merge(keptMixesOf[j].begin(), keptMixesOf[j].end(), unscoredMixes.begin(), unscoredMixes.end(),
                       std::back_inserter(open));
            const std::vector<AudioCandidate> candidates =
                audioCandidates(video.first, video.second, j, audioProfiles, open, rejectedPairs, scores, inputs);
            if (candidates.empty()) continue;
            // The two leading mixes are compared. If they are equally specific, in the same length
            // class, less than 0.1 apart and of different motifs, the picture is left empty: 0.80
            // against 0.75 decides nothing. With the same motif the first one is taken, as both
            // are mixes of one creative.
            if (candidates.size() >= 2) {
                const AudioCandidate &first = candidates[0], &second = candidates[1];
                const auto firstMotif = FileProfile::motifSignature(*first.profile);
                // Two empty motifs do not count as the same, because nothing shows that the mixes
                // belong together.
                const bool sameMotif = !firstMotif.empty() && firstMotif == FileProfile::motifSignature(*second.profile);
                if (first.specificity == second.specificity &&
                    first.score.durationClass == second.score.durationClass &&
                    first.score.score - second.score.score < 0.1 && !sameMotif)
                    continue;
            }
            const MatchPair pair{candidates.front().item->url, video.first.url};
            // The mix may already be paired with another picture; here one mix may serve several
            // versions. No decision sentence is stored, so the closing step uses the one for
            // version expansion unless it finds that the names differ.
            if (!pairSet.contains(pair)) addPair(pair, MatchConfidence::medium);
            // Marked even if the pair was there before, so the picture is not offered again.
            takenPictures.insert(video.first.url);
        }

        std::vector<std::vector<std::size_t>> settledOnPicture(videoProfiles.size());
        // value() cannot fail here: settled pairs without a picture in the run were dropped when
        // the list was built.
        for (std::size_t p = 0; p < settled.size(); ++p) settledOnPicture[pictureAt(settled[p].videoURL).value()].push_back(p);
        // The second half goes from mix to picture: a mix left over by steps 9 and 10 may join a
        // picture that already has a mix of the same creative.
        for (std::size_t a = 0; a < audioProfiles.size(); ++a) {
            const ProfiledItem& audio = audioProfiles[a];
            const MatchURL& audioURL = audio.first.url;
            if (assignedBeforeVersions[a]) continue;
            const std::set<std::string> motif = FileProfile::motifSignature(audio.second);
            // Without a motif the mix cannot be shown to belong to what lies on a picture.
            if (motif.empty()) continue;
            const ProfiledItem* best = nullptr;
            std::int64_t bestLevel = -1;
            PictureCandidate bestCandidate;
            for (const std::size_t j : keptPicturesOf[a]) {
                const ProfiledItem& video = videoProfiles[j];
                const MatchPair pair{audioURL, video.first.url};
                // A pair that is already made, settled or rejected is not proposed again.
                if (pairSet.contains(pair) || settledSet.contains(pair) || rejectedPairs.contains(pair)) continue;
                const PairScore score =
                    cachedPairScore(audio.first, audio.second, a, video.first, video.second, j, scores, inputs);
                if (score.excluded || !score.lengthEvidence || score.durationClass == DurationClass::unknown ||
                    score.score < passAcceptableScore)
                    continue;
                // Collects the mixes on this picture from both sources, this pass and the settled
                // pairs. A picture without one is passed over, since there is nothing to join.
                std::vector<MatchURL> onPicture;
                for (const std::size_t p : pairsOnPicture[j]) onPicture.push_back(result.pairs[p].audioURL);
                for (const std::size_t p : settledOnPicture[j]) onPicture.push_back(settled[p].audioURL);
                if (onPicture.empty()) continue;
                // The enum's value serves as a rank. The mix must relate to the picture's version
                // at least as closely as the closest mix already there: at rank 1 it may not join
                // a picture where another mix has rank 2.
                const auto level = static_cast<std::int64_t>(versionRelation(audio.second, video.second));
                std::int64_t highest = -1;
                bool related = false;
                for (const MatchURL& other : onPicture) {
                    const ProfiledItem* known = audioOf(other);
                    std::optional<FileProfile> unknown;
                    // A settled mix from outside the run has no profile, so one is made from its
                    // path for these comparisons.
                    if (!known) unknown.emplace(MatchItem{other});
                    const FileProfile& otherProfile = known ? known->second : *unknown;
                    highest = std::max(highest, static_cast<std::int64_t>(versionRelation(otherProfile, video.second)));
                    const std::set<std::string> otherMotif = FileProfile::motifSignature(otherProfile);
                    // One related mix on the picture is enough, while the rank above is measured
                    // against all of them.
                    if (!otherMotif.empty() && motifsNest(otherMotif, motif)) related = true;
                }
                if (level < highest || !related) continue;
                PictureCandidate candidate = asPictureCandidate(video, score);
                // The higher rank wins, and precedes decides between equal ones. bestCandidate is
                // read only once best is set.
                if (!best || level > bestLevel || (level == bestLevel && precedes(candidate, bestCandidate))) {
                    best = &video;
                    bestLevel = level;
                    bestCandidate = std::move(candidate);
                }
            }
            // Added after the search, so this mix does not influence its own choice; the mixes
            // that follow do find it on the picture.
            if (best) addPair(MatchPair{audioURL, best->first.url}, MatchConfidence::medium);
        }

        // Step 11 listed mixes as unmatched before this expansion, so those that have found a
        // picture since are taken off the list.
        std::unordered_set<MatchURL, MatchURLHash> paired;
        for (const MatchPair& p : result.pairs) paired.insert(p.audioURL);
        for (const MatchPair& p : settled) paired.insert(p.audioURL);
        std::erase_if(unmatched, [&](const UnmatchedAudio& u) { return paired.contains(u.audioURL); });
    }

    throwIfCancelled(stop);
    // 13: closing.
    result.unmatchedAudio = std::move(unmatched);
    std::unordered_set<MatchURL, MatchURLHash> pictured;
    for (const MatchPair& p : result.pairs) pictured.insert(p.videoURL);
    for (const MatchPair& p : settled) pictured.insert(p.videoURL);
    // Walks the pictures by position, so the list comes out in URL order. Superseded pictures are
    // not among them and are reported separately.
    for (const ProfiledItem& video : videoProfiles)
        if (!pictured.contains(video.first.url)) result.videosWithoutAudio.push_back(video.first.url);

    // A pair whose names differ beyond their separators, roles and formats
    // (a cut letter, a word one of them leaves out) is the user's to check,
    // unless the picture's sound is the mix's.
    for (const MatchPair& pair : result.pairs) {
        // A doubtful pair already has its sentence, which must not be overwritten by the weaker
        // remark about names. A shared sound outweighs a difference in names.
        if (doubtful.contains(pair) || guides.isGuide(pair.audioURL, pair.videoURL) ||
            storedScore(pair.audioURL, pair.videoURL).fingerprintDecisive)
            continue;
        const ProfiledItem* audio = audioOf(pair.audioURL);
        const ProfiledItem* video = videoOf(pair.videoURL);
        if (!audio || !video) continue;
        const NameIdentity identity = nameIdentity(audio->second, video->second);
        // Names that cannot be compared raise no doubt, just as equal ones do not.
        if (identity.relation == NameIdentity::Relation::unknown || identity.relation == NameIdentity::Relation::same)
            continue;
        // Lists the differing parts of both names in one row: "cut" on one side and "long", "v2"
        // on the other give "cut, long, v2".
        std::string differing;
        for (const auto* units : {&identity.onlyFirst, &identity.onlySecond})
            for (const std::string& unit : *units) differing += (differing.empty() ? "" : ", ") + unit;
        doubtful.insert(pair);
        decisionDetails[pair] = localizedFormat("match.note.nameDiffers", {differing});
        // The entry exists, since addPair writes a confidence for every pair it appends.
        auto& confidence = result.pairConfidence[pair];
        confidence = std::min(confidence, MatchConfidence::medium);
    }

    // Evidence is shown for the pairs made and also for the free candidates of ambiguous mixes, so
    // that the user can weigh them.
    std::vector<MatchPair> evidenceSet = result.pairs;
    for (const UnmatchedAudio& entry : result.unmatchedAudio)
        if (const auto* candidates = ambiguousCandidateList(entry.reason))
            for (const MatchURL& video : *candidates) evidenceSet.push_back({entry.audioURL, video});
    for (const MatchPair& pair : evidenceSet) {
        const auto a = audioAt(pair.audioURL);
        const auto j = pictureAt(pair.videoURL);
        const PairScore* score = a && j ? scores.find(*a, *j) : nullptr;
        // Without a kept score there is nothing to explain, and the pair goes without an evidence
        // entry.
        if (!score) continue;
        std::vector<MatchEvidence> evidence = evidenceOf(audioProfiles[*a], videoProfiles[*j], *score);
        // Only a pair that was really made gets a selection line; a mere candidate shows its
        // evidence alone.
        if (pairSet.contains(pair)) {
            const auto detail = decisionDetails.find(pair);
            // A selection to be checked says why it is doubtful: no support.
            evidence.push_back({MatchEvidenceKind::selection,
                                doubtful.contains(pair) ? MatchEvidenceState::conflicts : MatchEvidenceState::supports,
                                detail != decisionDetails.end() ? detail->second
                                                                : matchNoteText("match.evidence.versionExpansion"),
                                false});
        }
        pairEvidence.push_back({*a, *j, std::move(evidence)});
    }
    if (!pairEvidence.empty()) {
        // Each file's place in the order of paths, equal paths alike, so that
        // each entry lands at the table's end.
        const auto ranksOf = [](const std::vector<ProfiledItem>& files) {
            // Paths are compared once here, and the sort of the evidence then needs only numbers.
            // The paths b, a, b receive the ranks 1, 0, 1.
            std::vector<std::size_t> order(files.size()), rank(files.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::sort(order.begin(), order.end(),
                      [&](std::size_t x, std::size_t y) { return files[x].first.url < files[y].first.url; });
            for (std::size_t i = 0, r = 0; i < order.size(); ++i) {
                // The rank rises only where the path changes, so equal paths share one rank and
                // their entries end up side by side.
                if (i > 0 && files[order[i - 1]].first.url != files[order[i]].first.url) ++r;
                rank[order[i]] = r;
            }
            return rank;
        };
        const std::vector<std::size_t> audioRank = ranksOf(audioProfiles), pictureRank = ranksOf(videoProfiles);
        // Must be stable: entries of an equal pair have to keep the order they were gathered in,
        // because the later one is to win below.
        std::stable_sort(pairEvidence.begin(), pairEvidence.end(), [&](const PairEvidence& x, const PairEvidence& y) {
            if (audioRank[x.audio] != audioRank[y.audio]) return audioRank[x.audio] < audioRank[y.audio];
            return pictureRank[x.picture] < pictureRank[y.picture];
        });
        // A later entry of an equal pair replaces an earlier one, as it did written one by one.
        for (PairEvidence& entry : pairEvidence)
            result.pairEvidence.insert_or_assign(
                result.pairEvidence.end(),
                MatchPair{audioProfiles[entry.audio].first.url, videoProfiles[entry.picture].first.url},
                std::move(entry.evidence));
    }

    // Asked last, when pairs, unmatched mixes and evidence are final. The edges no longer include
    // those of the groups joined in step 9.
    result.decisionQuestion = decisionQuestion(edges, result);
    return result;
}

}  // namespace

// Scores only the pictures that a mix's numbers and guides leave open, and can be stopped through
// the token.
MatchResult match(const std::vector<MatchItem>& videos, const std::vector<MatchItem>& audios,
                  const std::vector<MatchPair>& settledPairs, std::int64_t toleranceQuarterFrames,
                  std::optional<double> toleranceSeconds, bool trustMetadataCreationDate,
                  bool automaticallyAssignVersions, const std::set<MatchPair>& rejectedPairs,
                  const std::vector<LearnedRule>& learnedRules, std::stop_token stop) {
    return matchPass(videos, audios, settledPairs, toleranceQuarterFrames, toleranceSeconds, trustMetadataCreationDate,
                     automaticallyAssignVersions, rejectedPairs, learnedRules, std::move(stop), false);
}

// Weighs each free mix against all pictures, without narrowing by instance numbers. The default
// stop token is never signalled, so this run cannot be cancelled.
MatchResult matchScoringEveryPair(const std::vector<MatchItem>& videos, const std::vector<MatchItem>& audios,
                                  const std::vector<MatchPair>& settledPairs, std::int64_t toleranceQuarterFrames,
                                  std::optional<double> toleranceSeconds, bool trustMetadataCreationDate,
                                  bool automaticallyAssignVersions, const std::set<MatchPair>& rejectedPairs,
                                  const std::vector<LearnedRule>& learnedRules) {
    return matchPass(videos, audios, settledPairs, toleranceQuarterFrames, toleranceSeconds, trustMetadataCreationDate,
                     automaticallyAssignVersions, rejectedPairs, learnedRules, {}, true);
}

namespace {

// The mix must have a duration, which both callers check first; it is read here without a test.
// The limit itself still counts as near: with a maximum of 1.0, 31.0 seconds fits a mix of 30.0.
bool nearInLength(const MatchItem& audio, const MatchItem& video, const std::set<MatchURL>& excludedVideos,
                  const std::set<MatchPair>& rejectedPairs, double maximumDifference) {
    return !excludedVideos.contains(video.url) && !rejectedPairs.contains(MatchPair{audio.url, video.url}) &&
           video.duration && std::isfinite(*video.duration) &&
           std::fabs(*video.duration - *audio.duration) <= maximumDifference;
}

// Expects that the mix and all pictures in near have a finite duration, as nearInLength ensures.
// Those durations are dereferenced below without a further check.
std::optional<NearestCandidate> nearestOf(const MatchItem& audio, const std::vector<const ProfiledItem*>& near) {
    if (near.empty()) return std::nullopt;
    // The mix's own picture first: the one that carries its sound, then the
    // one of its own number, the one named most like it, and only then the
    // nearest length; of equal lengths the wider picture.
    const FileProfile audioProfile(audio);
    // The mix's own name is included, so a word numbered one way in the mix and another way in the
    // pictures is recognised as telling them apart. It also counts towards fileCount: three
    // pictures give 4.
    std::vector<const FileProfile*> named;
    named.reserve(near.size() + 1);
    for (const ProfiledItem* video : near) named.push_back(&video->second);
    named.push_back(&audioProfile);
    const std::set<std::string> instanceWords = varyingStructuralWordsOf(named);
    const auto fileCount = static_cast<std::int64_t>(named.size());
    // The fields stand in the order in which they decide; a later one matters only when the
    // earlier ones are equal.
    struct Rank {
        bool sound;
        int number;
        double name;
        double difference;
        int aspect;
    };
    const auto rankOf = [&](const ProfiledItem& video) {
        const auto fingerprint = fingerprintEvidence(audio.audioFingerprint, video.first.audioFingerprint);
        const InstanceRelation relation = instanceRelation(audioProfile, video.second, instanceWords);
        const auto aspect = FileProfile::effectiveAspect(video.first, video.second);
        // The same number ranks 2, no statement 1, a contradiction 0. The aspect is raised by one
        // so that 0 remains for a picture whose aspect is unknown, which then loses to any known
        // one.
        return Rank{fingerprint && fingerprint->tier == FingerprintTier::decisive,
                    relation == InstanceRelation::anchor ? 2 : relation == InstanceRelation::neutral ? 1 : 0,
                    weightedNameSimilarity(audioProfile, video.second, {}, fileCount),
                    std::fabs(*video.first.duration - *audio.duration), aspect ? static_cast<int>(*aspect) + 1 : 0};
    };
    // Similarity and difference count as equal within 1e-9, so rounding does not decide before the
    // next criterion is heard. With this tolerance the comparison is not a strict ordering fit for
    // std::sort, which is why the scan below just keeps the best.
    const auto before = [](const Rank& a, const Rank& b) {
        if (a.sound != b.sound) return a.sound;
        if (a.number != b.number) return a.number > b.number;
        if (std::fabs(a.name - b.name) > 1e-9) return a.name > b.name;
        if (std::fabs(a.difference - b.difference) > 1e-9) return a.difference < b.difference;
        return a.aspect > b.aspect;
    };
    const ProfiledItem* best = near.front();
    Rank bestRank = rankOf(*best);
    for (std::size_t i = 1; i < near.size(); ++i) {
        const Rank rank = rankOf(*near[i]);
        // Only a strictly better picture replaces the best so far, so the first one listed wins a
        // full tie.
        if (before(rank, bestRank)) {
            best = near[i];
            bestRank = rank;
        }
    }
    return NearestCandidate{best->first.url, *best->first.duration, *audio.duration, best->first.frameRate};
}

}  // namespace

std::optional<NearestCandidate> nearestCandidate(const MatchItem& audio, const std::vector<MatchItem>& videos,
                                                 const std::set<MatchURL>& excludedVideos,
                                                 const std::set<MatchPair>& rejectedPairs, double maximumDifference) {
    // Without a usable length of its own the mix has no nearest picture, and nearInLength could
    // not be called.
    if (!audio.duration || !std::isfinite(*audio.duration)) return std::nullopt;
    // Only pictures that pass the length test are profiled, which spares reading the names of the
    // others.
    std::vector<ProfiledItem> profiled;
    for (const MatchItem& video : videos)
        if (nearInLength(audio, video, excludedVideos, rejectedPairs, maximumDifference))
            profiled.emplace_back(video, FileProfile(video));
    // The pointers are taken once the list is complete, as adding to it could move its elements.
    std::vector<const ProfiledItem*> near;
    for (const ProfiledItem& video : profiled) near.push_back(&video);
    return nearestOf(audio, near);
}

// Gives the answer of nearestCandidate from profiles the caller already holds, so no picture name
// is read again. The pointers lead into the caller's list and are used only during the call.
std::optional<NearestCandidate> nearestProfiledCandidate(const MatchItem& audio, const std::vector<ProfiledItem>& videos,
                                                         const std::set<MatchURL>& excludedVideos,
                                                         const std::set<MatchPair>& rejectedPairs,
                                                         double maximumDifference) {
    if (!audio.duration || !std::isfinite(*audio.duration)) return std::nullopt;
    std::vector<const ProfiledItem*> near;
    for (const ProfiledItem& video : videos)
        if (nearInLength(audio, video.first, excludedVideos, rejectedPairs, maximumDifference)) near.push_back(&video);
    return nearestOf(audio, near);
}

// Writes the result as text that can be compared between runs. The ordered JSON type keeps keys as
// inserted, lists keep the result's own order, and enum values are written as numbers.
std::string dumpMatchResult(const MatchResult& result) {
    using nlohmann::ordered_json;
    const auto url = [](const MatchURL& u) { return absoluteString(u); };
    const auto pairText = [&](const MatchPair& p) { return url(p.audioURL) + " -> " + url(p.videoURL); };
    const auto reasonJSON = [&](const UnmatchedReason& reason) {
        ordered_json out;
        // Reasons that carry files become an object with a list, the others a plain string. The
        // last branch takes whatever alternative is not named before it.
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, UnmatchedReason::Ambiguous>) {
                    out["ambiguous"] = ordered_json::array();
                    for (const MatchURL& c : value.candidates) out["ambiguous"].push_back(url(c));
                } else if constexpr (std::is_same_v<T, UnmatchedReason::NoLengthMatch>) {
                    out = "noLengthMatch";
                } else if constexpr (std::is_same_v<T, UnmatchedReason::ManuallyUnassigned>) {
                    out = "manuallyUnassigned";
                } else if constexpr (std::is_same_v<T, UnmatchedReason::PictureTaken>) {
                    out["pictureTaken"] = ordered_json::array();
                    for (const MatchURL& c : value.pictures) out["pictureTaken"].push_back(url(c));
                } else {
                    out = "automaticAssignmentPaused";
                }
            },
            reason.value);
        return out;
    };
    const auto spansJSON = [](const std::vector<MatchHighlightSpan>& spans) {
        ordered_json out = ordered_json::array();
        // A span is written as a four-part array: kind, lower bound, upper bound, weight.
        for (const MatchHighlightSpan& s : spans)
            out.push_back(ordered_json::array({static_cast<int>(s.kind), s.lowerBound, s.upperBound, s.weight}));
        return out;
    };

    ordered_json out;
    out["pairs"] = ordered_json::array();
    for (const MatchPair& p : result.pairs) out["pairs"].push_back(pairText(p));
    out["unmatchedAudio"] = ordered_json::array();
    for (const UnmatchedAudio& u : result.unmatchedAudio) {
        ordered_json entry;
        entry["audio"] = url(u.audioURL);
        entry["reason"] = reasonJSON(u.reason);
        entry["notes"] = u.notes;
        entry["candidateNotes"] = ordered_json::object();
        // The candidates' URL texts serve as keys, so two candidates with the same absolute text
        // would share one entry.
        for (const auto& [video, notes] : u.candidateNotes) entry["candidateNotes"][url(video)] = notes;
        entry["candidateNameEvidence"] = ordered_json::object();
        for (const auto& [video, evidence] : u.candidateNameEvidence)
            entry["candidateNameEvidence"][url(video)] = {{"audioName", evidence.audioName},
                                                          {"videoName", evidence.videoName},
                                                          {"audioSpans", spansJSON(evidence.audioSpans)},
                                                          {"videoSpans", spansJSON(evidence.videoSpans)}};
        out["unmatchedAudio"].push_back(std::move(entry));
    }
    out["videosWithoutAudio"] = ordered_json::array();
    for (const MatchURL& v : result.videosWithoutAudio) out["videosWithoutAudio"].push_back(url(v));
    out["supersededVideos"] = ordered_json::array();
    for (const SupersededVideo& s : result.supersededVideos)
        out["supersededVideos"].push_back({url(s.videoURL), url(s.supersededByURL), s.reason});
    out["ignoredAudioSiblings"] = ordered_json::array();
    for (const IgnoredAudioSibling& s : result.ignoredAudioSiblings)
        out["ignoredAudioSiblings"].push_back({url(s.audioURL), url(s.keptAudioURL)});
    // Maps keyed by URL text, so the order does not hang on how paths compare.
    std::map<std::string, ordered_json> confidence, offsets, evidence, retention;
    for (const auto& [p, c] : result.pairConfidence) confidence[pairText(p)] = static_cast<int>(c);
    for (const auto& [p, o] : result.pairAudioOffsets) offsets[pairText(p)] = o;
    for (const auto& [v, r] : result.videoRetention) retention[url(v)] = static_cast<int>(r);
    for (const auto& [p, list] : result.pairEvidence) {
        ordered_json items = ordered_json::array();
        for (const MatchEvidence& e : list)
            items.push_back({std::string(rawValue(e.kind)), static_cast<int>(e.state), e.detail, e.blocksAutomatic});
        evidence[pairText(p)] = std::move(items);
    }
    // The tables are passed by pointer, as an initializer list would otherwise copy them whole.
    for (const auto& [name, table] : {std::pair{"pairConfidence", &confidence}, std::pair{"videoRetention", &retention},
                                      std::pair{"pairAudioOffsets", &offsets}, std::pair{"pairEvidence", &evidence}}) {
        // Created before it is filled, so an empty table still appears as an empty object and the
        // set of keys stays the same.
        out[name] = ordered_json::object();
        for (const auto& [key, value] : *table) out[name][key] = value;
    }
    if (const auto& q = result.decisionQuestion) {
        ordered_json question;
        question["audio"] = url(q->audioURL);
        question["candidates"] = ordered_json::array();
        for (const MatchURL& c : q->candidateURLs) question["candidates"].push_back(url(c));
        question["affected"] = ordered_json::array();
        for (const MatchURL& a : q->affectedAudioURLs) question["affected"].push_back(url(a));
        out["decisionQuestion"] = std::move(question);
    } else {
        // Written as null rather than left out, so the key is present whether or not there is a
        // question.
        out["decisionQuestion"] = nullptr;
    }
    // An indent of one puts each element on a line of its own, which keeps differences between two
    // dumps small. Text that is not valid UTF-8 makes dump throw.
    return out.dump(1);
}

}  // namespace tarvello::DeduzEzuruEngine
