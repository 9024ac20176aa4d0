#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Matching/DeduzEzuruGuideTracks.h"
#include "Tarvello/Matching/DeduzEzuruGlobalAssignment.h"
#include "Tarvello/Matching/DeduzEzuruLearnedRules.h"
#include "Tarvello/Matching/MatchDataModel.h"

// The matching pass and its stages: every audio and picture pair scored once,
// each audio file's own choice, the one-to-one assignment and the placing of
// the rest. Pure functions of their arguments; the learned rules in force travel
// as an argument, so nothing outside a pass adjusts a score.
namespace tarvello::DeduzEzuruEngine {

// The facts of one run that every pair score reads.
struct ScoringInputs {
    std::int64_t toleranceQuarterFrames = 0;  // used clamped to 0...999
    std::optional<double> toleranceSeconds;   // a further allowance of a relaxed retry
    std::map<std::string, std::int64_t> tokenFrequencies;
    std::int64_t fileCount = 1;
    std::set<std::string> instanceWords;
    std::set<std::string> motifTokens;
    std::vector<LearnedRule> learnedRules;  // empty outside a pass
    // The guide tracks of the pass's pictures: their comparisons stand for the
    // pairs', and a guide pair is not held back by its names. Without them
    // every pair's fingerprints are compared.
    const GuideTracks* guides = nullptr;
    // The lower-cased twin names that several files of one side write in
    // cases or with partings of their own: there these tell the files apart
    // (`distinguishedTwinNames`).
    DistinguishedTwins distinguished;
    // The mixes of which the run holds a newer version, each with the newest:
    // such a mix goes only on a picture whose name writes its own version
    // (`outdatedMixVersions`).
    std::map<MatchURL, MatchURL> newerVersions;
    // The identity keys (`FileProfile::identityKey`) of the run's mixes and
    // pictures: a file of which the other side holds its own item's name
    // goes with no file whose name leaves out or adds to its identity.
    std::set<std::string> audioIdentities, videoIdentities;
};

// The mixes of the run of which it holds a newer version (Sc003_mix_v1
// beside Sc003_mix_v2, REV A beside REV B, _final beside _final2, a mix
// without a version beside one with one), each with the newest version of
// its name in its folder.
std::map<MatchURL, MatchURL> outdatedMixVersions(const std::vector<ProfiledItem>& audios);

// The scores a pass kept, by the positions of its mixes and pictures: a row
// for each mix scored, holding the pictures it was not excluded from, so a
// row without a picture stands for an excluded pair. Kept by position, not by
// path: a pass looks a score up for every pair it weighs.
class PairScoreTable {
public:
    using Row = std::vector<std::pair<std::size_t, PairScore>>;  // by picture position, ascending
    explicit PairScoreTable(std::size_t audioCount = 0) : hasRow_(audioCount, 0), rows_(audioCount) {}
    // Gives the mix a row, empty until scores are kept in it.
    void addRow(std::size_t audio);
    void keep(std::size_t audio, std::size_t video, PairScore score);
    bool hasRow(std::size_t audio) const { return audio < hasRow_.size() && hasRow_[audio]; }
    // None where the mix has no row or its row leaves the picture out.
    const PairScore* find(std::size_t audio, std::size_t video) const;
    const Row& row(std::size_t audio) const;

private:
    std::vector<char> hasRow_;
    std::vector<Row> rows_;
};

// ---- Pair scoring

// Whether and how well one audio file fits one picture: an exclusion with the
// evidence that blocks it, or a score of at least 0 with its notes.
PairScore pairScore(const MatchItem& audioItem, const FileProfile& audio, const MatchItem& videoItem,
                    const FileProfile& video, const ScoringInputs& inputs);
// The score with its typed evidence filled in when asked for.
PairScore pairScoreWithEvidence(const MatchItem& audioItem, const FileProfile& audio, const MatchItem& videoItem,
                                const FileProfile& video, const ScoringInputs& inputs, bool withEvidence);
// The table's score of the mix and the picture at those positions; an audio
// file without a row is scored afresh.
PairScore cachedPairScore(const MatchItem& audioItem, const FileProfile& audio, std::size_t audioAt,
                          const MatchItem& videoItem, const FileProfile& video, std::size_t videoAt,
                          const PairScoreTable& table, const ScoringInputs& inputs);
// The table's score, or the empty excluded score.
const PairScore& storedPairScore(std::size_t audio, std::size_t video, const PairScoreTable& table);
PairScore emptyExcludedScore();
// The canonical code of the last language word at or after token `start`.
std::optional<std::string> languageCode(const FileProfile& profile, std::int64_t start);
// The core tokens with the words that adjacent name parts form together.
std::set<std::string> extendedNameTokens(const FileProfile& profile);
// The motif tokens that are no instance words.
std::set<std::string> effectiveMotifTokens(const std::set<std::string>& motifTokens,
                                           const std::set<std::string>& instanceWords);
// The text of a note key, looked up once per process in the language of the
// first use.
std::string matchNoteText(std::string_view key);

// ---- Each audio file's choice

// The picture one audio file claims among `pictures`, each scored by the entry
// of `pairScores` at the same position, or why it claims none.
Evaluation evaluateAudio(const MatchItem& audioItem, const FileProfile& audio, const std::vector<ProfiledItem>& pictures,
                         const std::set<MatchURL>& takenPictures,
                         const std::map<MatchURL, std::vector<std::set<std::string>>>& claimedMotifs,
                         const std::set<std::string>& instanceWords, const std::set<std::string>& motifTokens,
                         bool trustMetadataCreationDate, const std::set<MatchPair>& rejectedPairs,
                         const std::vector<PairScore>& pairScores);
// The same over the pictures at the positions `scored` (ascending), each
// scored by the entry of `pairScores` at the same place: every other picture
// counts as excluded by its names, as a pass finds it without scoring it.
Evaluation evaluateAudio(const MatchItem& audioItem, const FileProfile& audio, const std::vector<ProfiledItem>& pictures,
                         const std::vector<std::size_t>& scored, const std::set<MatchURL>& takenPictures,
                         const std::map<MatchURL, std::vector<std::set<std::string>>>& claimedMotifs,
                         const std::set<std::string>& instanceWords, const std::set<std::string>& motifTokens,
                         bool trustMetadataCreationDate, const std::set<MatchPair>& rejectedPairs,
                         const std::vector<PairScore>& pairScores);

// One audio file of the list given as a candidate; it points into that list.
struct AudioCandidate {
    const MatchItem* item = nullptr;
    const FileProfile* profile = nullptr;
    PairScore score;
    std::int64_t specificity = 0;  // 2 same version, 1 one side without, 0 different
};
// The audio files that may take one picture, each pair scored afresh, best first.
std::vector<AudioCandidate> audioCandidates(const MatchItem& videoItem, const FileProfile& video,
                                            const std::vector<ProfiledItem>& audios,
                                            const std::set<MatchPair>& rejectedPairs, const ScoringInputs& inputs);
// The same over the audio files at the positions `open` (ascending) alone,
// with the scores the table keeps for the picture at `videoAt`.
std::vector<AudioCandidate> audioCandidates(const MatchItem& videoItem, const FileProfile& video, std::size_t videoAt,
                                            const std::vector<ProfiledItem>& audios,
                                            const std::vector<std::size_t>& open,
                                            const std::set<MatchPair>& rejectedPairs, const PairScoreTable& table,
                                            const ScoringInputs& inputs);

// One picture as a candidate of one audio file; it points into the pictures given.
struct PictureCandidate {
    const MatchItem* video = nullptr;
    const FileProfile* profile = nullptr;
    double score = 0;
    DurationClass cls = DurationClass::unknown;
    bool hardFail = false;
    std::vector<std::string> notes;
    bool lengthEvidence = false;
    bool fingerprintDecisive = false;
    std::optional<double> fingerprintOffset;
};
// Better class, higher score, wider picture, name, then URL text.
bool precedes(const PictureCandidate& a, const PictureCandidate& b);

// ---- The pass

// Matches every audio file to a picture. Repeated URLs count once; the order of
// the inputs does not change the result. The returned pairs are the pass's new
// ones; the settled pairs stay the caller's. Any thread; fails only when
// `stop` is requested (CancellationError), which it looks at between its steps
// and before each audio file's row.
MatchResult match(const std::vector<MatchItem>& videos, const std::vector<MatchItem>& audios,
                  const std::vector<MatchPair>& settledPairs, std::int64_t toleranceQuarterFrames,
                  std::optional<double> toleranceSeconds, bool trustMetadataCreationDate,
                  bool automaticallyAssignVersions, const std::set<MatchPair>& rejectedPairs,
                  const std::vector<LearnedRule>& learnedRules, std::stop_token stop = {});

// The same pass with every audio and picture pair scored in full, where
// `match` scores only the pairs the names' numbered words leave open and
// finds the others excluded: the result is the same, byte for byte.
MatchResult matchScoringEveryPair(const std::vector<MatchItem>& videos, const std::vector<MatchItem>& audios,
                                  const std::vector<MatchPair>& settledPairs, std::int64_t toleranceQuarterFrames,
                                  std::optional<double> toleranceSeconds, bool trustMetadataCreationDate,
                                  bool automaticallyAssignVersions, const std::set<MatchPair>& rejectedPairs,
                                  const std::vector<LearnedRule>& learnedRules);

// The picture closest in length to one audio file, within `maximumDifference`
// seconds; a tie goes to the wider picture.
std::optional<NearestCandidate> nearestCandidate(const MatchItem& audio, const std::vector<MatchItem>& videos,
                                                 const std::set<MatchURL>& excludedVideos,
                                                 const std::set<MatchPair>& rejectedPairs, double maximumDifference);
// The same over pictures profiled already, so that asking for every mix in
// turn reads each picture's name once.
std::optional<NearestCandidate> nearestProfiledCandidate(const MatchItem& audio, const std::vector<ProfiledItem>& videos,
                                                         const std::set<MatchURL>& excludedVideos,
                                                         const std::set<MatchPair>& rejectedPairs,
                                                         double maximumDifference);

// The last path component without its extension, lower-cased.
std::string lowercasedStem(const MatchURL& url);
// Whether the word's normal form is not in the set.
bool isOutsideWordSet(std::string_view word, const std::set<std::string>& set);

// A stable text of a result, every field in a fixed order: equal results give
// equal bytes, in any process.
std::string dumpMatchResult(const MatchResult& result);

}  // namespace tarvello::DeduzEzuruEngine
