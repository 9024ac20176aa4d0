#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tarvello/Matching/MatchDataModel.h"

// The matching engine's working records and its measures: what names,
// running times, level curves and fingerprints say about an audio file and a
// picture. Every function here is pure and may run on any thread; the only
// state kept between calls is the fingerprint memo and texts looked up once.
namespace tarvello::DeduzEzuruEngine {

// ---- Records

// How two running times relate; raw values start at 1.
enum class DurationClass : std::int64_t { unknown = 1, withinTolerance = 2, exact = 3 };
inline std::optional<DurationClass> durationClass(std::int64_t rawValue) {
    if (rawValue < 1 || rawValue > 3) return std::nullopt;
    return static_cast<DurationClass>(rawValue);
}

// How the numbered instances of two names relate.
enum class InstanceRelation { neutral, anchor, conflict };

// How well two level curves agree.
enum class AudioEvidence { none, medium, strong };

struct TokenSim {
    double similarity = 0;
    std::int64_t shared = 0;
    friend bool operator==(const TokenSim&, const TokenSim&) = default;
};

// The picture nearest in length to one audio file.
struct NearestCandidate {
    MatchURL videoURL;
    double videoDuration = 0;
    double audioDuration = 0;
    std::optional<double> videoFrameRate;
    friend bool operator==(const NearestCandidate&, const NearestCandidate&) = default;
};

enum class FingerprintTier { supportive, decisive };

struct FingerprintEvidence {
    FingerprintTier tier = FingerprintTier::supportive;
    // Where the audio's material begins in the picture's sound; positive when
    // it starts that many seconds in.
    double offsetSeconds = 0;
    double correlation = 0;
    // No other shift comes close to the best one.
    bool offsetReliable = false;
    friend bool operator==(const FingerprintEvidence&, const FingerprintEvidence&) = default;
};

struct FingerprintMemoKey {
    std::uint64_t version = 2;
    std::uint64_t audio = 0;
    std::uint64_t video = 0;
    std::int64_t audioFrames = 0;
    std::int64_t videoFrames = 0;
    std::int64_t bands = 0;
    std::uint64_t frameSecondsBits = 0;
    friend auto operator<=>(const FingerprintMemoKey&, const FingerprintMemoKey&) = default;
};

struct LearnedEvidence {
    double delta = 0;
    std::string note;
    friend bool operator==(const LearnedEvidence&, const LearnedEvidence&) = default;
};

// The score of one audio file against one picture.
struct PairScore {
    double score = 0;  // never below 0; 0 when excluded
    bool excluded = false;
    std::vector<std::string> notes;
    DurationClass durationClass = DurationClass::unknown;
    bool lengthEvidence = false;
    std::optional<double> fingerprintOffset;  // only with a reliable offset
    bool fingerprintDecisive = false;
    std::optional<MatchEvidenceKind> blockingEvidence;
    double nameSimilarity = 0;
    double folderSimilarity = 0;
    std::optional<LearnedEvidence> learnedEvidence;
    std::vector<MatchEvidence> evidence;
    std::optional<FingerprintEvidence> evaluatedFingerprint;
    friend bool operator==(const PairScore&, const PairScore&) = default;
};

// One audio file's choice among its candidate pictures.
struct Evaluation {
    std::optional<MatchURL> claimURL;
    std::optional<UnmatchedReason> reason;
    std::vector<std::string> notes;
    bool sharesUsedVideo = false;
    MatchConfidence confidence = MatchConfidence::low;
    std::optional<double> fingerprintOffset;
    std::optional<std::string> selectionNote;
    friend bool operator==(const Evaluation&, const Evaluation&) = default;
};

// How the version marks of two names relate, ordered.
enum class VersionRelation : std::int64_t { differs = 0, unknown = 1, same = 2 };

// A word of a name followed by a short number: an episode or variant.
using InstancePair = std::pair<std::string, std::string>;

// An item with its profile, as the passes take them.
using ProfiledItem = std::pair<MatchItem, FileProfile>;

// ---- Names

// The characters that split a name into tokens.
inline constexpr std::u32string_view tokenSeparators = U" _-.\u00B7,()[]{}+";

// The lower-cased tokens of a file name with their character ranges: split at
// separators and where numbers meet other characters; the extension is left out.
std::vector<RangedToken> rangedTokens(std::string_view fileName);
std::vector<std::string> tokens(std::string_view fileName);
// A file name without its extension (the text after its last dot, when that
// dot is not the first character and something follows it).
std::string_view withoutPathExtension(std::string_view fileName);
// The lower-cased extension; empty without one.
std::string lowercasedPathExtension(std::string_view fileName);

// Lower-cased, folded without diacritics, letters and numbers only.
std::string normalizedToken(std::string_view text);

// The word under which a name's numbered word counts: the words that number a
// part, a reel, an episode or a scene however a name writes them come under
// one word each (R and Reel, Ep, Episode and E, Teil, Pt and Part, Sc and Scene).
const std::string& countedWord(const std::string& word);
// (word, number) pairs of the name, in name order, each word as `countedWord`
// gives it; numbers without leading zeros, a part's letter after them ("10a").
std::vector<InstancePair> instancePairs(const FileProfile& profile);
// The same pairs read afresh from the profile's fields; the numbers that may
// be the file's length go to `lengthLike` when it is given.
std::vector<InstancePair> readInstancePairs(const FileProfile& profile, std::vector<InstancePair>* lengthLike = nullptr);
// A run of numbers written apart by one separator each ("01_03_21_00"), none
// written onto a word, or one number alone: tokens [first, end) of the name
// and their digits.
// `attribute` marks a run that is the name's date, version, spot length or
// channel layout; such a run never takes in numbers beside it.
struct NumberRun {
    std::size_t first = 0, end = 0;
    std::string digits;
    bool attribute = false;
    bool rangeEnd = false;  // the end of a range whose start is the run before it
};
std::vector<NumberRun> numberRuns(const FileProfile& profile);
// The digits of the runs that tell names apart where only they differ: runs of
// two numbers or more and numbers of five digits or more, no date, version,
// spot length or layout among them.
std::vector<std::string> countedNumberRuns(const FileProfile& profile);
// How the counted runs of two names relate: a conflict when both have runs and
// share none (other parts of a programme), an anchor when they share one.
InstanceRelation numberRunRelation(const FileProfile& a, const FileProfile& b);
// A number that a name may hold for its length counts as the name's instance
// where another name of the run numbers the same word with another number:
// scene 30 of a series of 30-second scenes is scene 30.
void countSeriesNumbers(const std::vector<FileProfile*>& profiles);
// A rate written run together (2398) where other names of the run, alike but
// for their digits, write a number there that is no rate (2396, 2399) is a
// number as theirs are: each name's number there tells it apart.
void settleRunTogetherRates(const std::vector<FileProfile*>& profiles, const std::vector<const FileProfile*>& besides = {});
// Reads the codes that are words of names as well (spa, dan, fin, chi) as
// the languages they name where the run's names write languages: beside
// Film_R1_EN.mov, Film_R1_spa_mix.wav is the Spanish mix, while a run that
// writes no language keeps the spa of Spa_Resort a word. `besides` count
// towards the run and are left as they are.
void settleLanguageCodes(const std::vector<FileProfile*>& profiles, const std::vector<const FileProfile*>& besides = {});
// An R and a number at the end of mixes' names alike but for that number,
// where no picture numbers a reel, marks their revisions: Sc003_mix_r1 and
// Sc003_mix_r2 are the first and the second revision of one mix.
void settleRevisionMarks(const std::vector<FileProfile*>& mixes, const std::vector<const FileProfile*>& pictures);
// How the identities of two names (`FileProfile::identityUnits`) relate:
// the same item where they are equal; `omits` where one writes words or
// numbers the other leaves out (a cut letter, a word more), which may name
// the same item or another; `differs` where each writes what the other does
// not, a few characters apart (one letter, one digit, a look-alike of
// another script, a symbol): two items; `unlike` where what each writes in
// place of the other's lies further apart. `unknown` where a name says
// nothing of its item, or the two share nothing.
struct NameIdentity {
    enum class Relation { unknown, same, omits, unlike, differs };
    Relation relation = Relation::unknown;
    // What only the first and only the second name writes, as folded.
    std::vector<std::string> onlyFirst, onlySecond;
};
NameIdentity nameIdentity(const FileProfile& a, const FileProfile& b);
// Reads the dates that a run's names write with the year last, as far as the
// run tells which of the other two numbers is the day: names of the same
// parting that only one way round can be read say how all of them are
// written (31-12-2026 says 03-01-2026 is the 3rd of January); where none does,
// the way round that gives days the run's other names write. With dots, and
// where nothing tells, the day comes first; with dashes or underscores such a
// date stays unread. `besides` are further names of the run, left as they are.
void settleDateOrders(const std::vector<FileProfile*>& profiles, const std::vector<const FileProfile*>& besides = {});
// The word under which a name's aspect tag (16x9, 9x16, 1x1 …) counts as one
// of its numbered instances: the aspects of one spot are told apart by it. No
// token holds an underscore, so it meets no word of a name.
inline const std::string aspectInstance = "_aspect";
// The same for the folders that tell a run's files apart.
inline const std::string folderInstance = "_folder";
// And for the picture sizes and frame rates a name writes.
inline const std::string sizeInstance = "_size";
inline const std::string rateInstance = "_rate";
// The folders that tell the files of one side apart (present in the paths of
// some of them, not of all) and the other side's files as well: each file's
// own such folders become its folder instances.
void countFolderInstances(const std::vector<FileProfile*>& videos, const std::vector<FileProfile*>& audios);
// The folders that tell apart the files of each side; each file's own of
// them become its folder instances.
std::set<std::string> foldersTellingApart(const std::vector<const FileProfile*>& videos,
                                          const std::vector<const FileProfile*>& audios);
void assignFolderInstances(const std::vector<FileProfile*>& profiles, const std::set<std::string>& telling);
// Files in folders that tell them apart: two files, whatever their names.
bool inOtherFolders(const FileProfile& a, const FileProfile& b);
// The numbers a folder's name gives (ep1/, S01/E02/, Reel 3/) count as the
// numbered words of the names of the files in it, where the folder tells the
// files of its side apart: the mix of ep2/Scene_002 is no mix of
// ep1_Scene_002.mov, nor that of S01/E02/ one of S01/E01/.
void countFolderNumbers(const std::vector<FileProfile*>& videos, const std::vector<FileProfile*>& audios);
// The same for the pictures alone, beside the run's mixes as they are.
void countPictureFolderNumbers(const std::vector<FileProfile*>& videos, const std::vector<const FileProfile*>& audios);
// The lower-cased twin names (`FileProfile::twinName`) that two files of one
// side write otherwise: in cases of their own ("Otter_ABcdefg",
// "Otter_AbcDefg"), or parted otherwise ("Logo 01", "Logo-01", "Logo01"). File
// names differ in these alone, so there they tell those files apart.
struct DistinguishedTwins {
    std::set<std::string> byCase, byParting;
};
DistinguishedTwins distinguishedTwinNames(const std::vector<ProfiledItem>& videos, const std::vector<ProfiledItem>& audios);
// Names equal but for their role words, format characters and separators: a
// mix and its picture. Equal but for case or partings only where these tell
// no two files of the run apart.
bool twinNames(const FileProfile& a, const FileProfile& b, const DistinguishedTwins& distinguished);
// Names one but for case or for their partings where these tell files apart:
// two files, never one. The key of the note that says so.
std::optional<std::string_view> otherWritingOfTwinName(const FileProfile& a, const FileProfile& b,
                                                       const DistinguishedTwins& distinguished);
// Version, spot length, language, stage, date and aspect tag (those present),
// then the role words.
std::vector<MatchRange> attributeRanges(const FileProfile& profile);
// A token of 5 to 9 digits that is no date: a shot or job number.
bool hasNumericIdentifier(const FileProfile& profile);

// The absolute text of a file's URL; the engine orders URLs by it.
std::string absoluteString(const MatchURL& url);

// ---- Spectral fingerprints

inline constexpr double fingerprintDecisiveBonus = 0.25;
inline constexpr double fingerprintSupportiveBonus = 0.1;
inline constexpr double fingerprintDecisiveCorrelation = 0.85;
inline constexpr double fingerprintSupportiveCorrelation = 0.7;
inline constexpr double fingerprintMaximumShiftSeconds = 10;
inline constexpr double fingerprintMinimumOverlapSeconds = 8;
// Material shorter than that overlap (a sting, a one-second spot) is measured
// from this many frames on and compared where both sounds are that short,
// over shifts that keep this part of the shorter sound in common.
inline constexpr std::int64_t fingerprintShortestFrames = 8;
inline constexpr double fingerprintShortOverlapShare = 0.75;
inline constexpr double fingerprintShortestFrameSeconds = 0.01;
inline constexpr double fingerprintReliableMargin = 0.05;
inline constexpr std::int64_t fingerprintPeakExclusionFrames = 5;
inline constexpr std::size_t fingerprintMemoCapacity = 20000;
// A mix's sound agrees with a picture's from here on at the least: a fold of
// the picture's guide track reaches the evidence tiers, a stem of it (an M&E
// under the voice) about 0.5 to 0.6. Sounds that hold still for seconds agree
// with any other by more than this, so the chance level of the two sounds
// decides above it (`soundsAgree`).
inline constexpr double soundAgreementCorrelation = 0.4;
// How far above its chance level a sound must agree: standard deviations of
// the correlation at one shift, beyond the highest that chance reaches over
// the shifts compared.
inline constexpr double soundAgreementMargin = 3;
// Lags over which a sound's bands are taken to hang together with themselves.
inline constexpr double chanceLagSeconds = 5;

// Whether an audio file and a picture's sound carry the same material, and at
// what offset; remembered per process. None when they cannot be compared or
// agree too little.
std::optional<FingerprintEvidence> fingerprintEvidence(const std::optional<AudioSpectralFingerprint>& audio,
                                                       const std::optional<AudioSpectralFingerprint>& video);
// Digital silence: every band of every frame at the floor, so nothing moves to compare.
bool isSilentFingerprint(const AudioSpectralFingerprint& fingerprint);
// A comparison with the best correlation it found, kept also where it is too
// low for evidence: how far a mix's sound agrees with a picture's.
struct SoundComparison {
    std::optional<FingerprintEvidence> evidence;
    std::optional<double> correlation;  // none where nothing could be compared
    std::int64_t shiftsCompared = 0;
    std::int64_t leastOverlap = 0;  // frames, of the shifts compared
    friend bool operator==(const SoundComparison&, const SoundComparison&) = default;
};
SoundComparison soundComparison(const std::optional<AudioSpectralFingerprint>& audio,
                                const std::optional<AudioSpectralFingerprint>& video);
// The highest correlation two unrelated sounds like these reach by chance
// over the shifts compared, and its spread at one shift: from how long each
// band of each sound hangs together with itself and with the other bands
// (Bartlett's formula at the least overlap), so that a sound held still for
// seconds, which agrees with anything, needs much more to agree. None where
// nothing was compared.
struct ChanceLevel {
    double level = 0;
    double deviation = 0;
    friend bool operator==(const ChanceLevel&, const ChanceLevel&) = default;
};
std::optional<ChanceLevel> chanceLevel(const AudioSpectralFingerprint& audio, const AudioSpectralFingerprint& video,
                                       const SoundComparison& comparison);
// Whether the mix's sound agrees with the picture's beyond what chance gives
// two sounds of that kind: at least `soundAgreementCorrelation`, and
// `soundAgreementMargin` deviations above the chance level. Remembered per
// process.
bool soundsAgree(const std::optional<AudioSpectralFingerprint>& audio,
                 const std::optional<AudioSpectralFingerprint>& video);
// The comparison itself, without the memo.
SoundComparison compareFingerprints(std::int64_t bands, const std::vector<float>& audio, const std::vector<float>& video,
                                   double frameSeconds);
std::optional<FingerprintEvidence> correlateFingerprints(std::int64_t bands, const std::vector<float>& audio,
                                                         const std::vector<float>& video, double frameSeconds);
// Entries in the memo now.
std::size_t fingerprintMemoCount();

// ---- Level curves

// Mean 0 and standard deviation 1; none below 12 values or for a flat curve.
std::optional<std::vector<double>> normalizedWindows(const std::vector<double>& values);
AudioEvidence temporalEvidence(const std::optional<AudioTemporalSignature>& audio,
                               const std::optional<AudioTemporalSignature>& video);

// ---- Similarities

// Levenshtein distance over the characters of two words.
std::size_t editDistance(std::string_view a, std::string_view b);
double weightedNameSimilarity(const FileProfile& audio, const FileProfile& video,
                              const std::map<std::string, std::int64_t>& wordCounts, std::int64_t fileCount);
TokenSim tokenSimilarity(const std::set<std::string>& a, const std::set<std::string>& b);
double folderSimilarity(const FileProfile& a, const FileProfile& b);
std::int64_t commonTokenPrefixLength(const FileProfile& a, const FileProfile& b);
// Instance words that carry at least two different numbers across the files.
std::set<std::string> varyingStructuralWords(const std::vector<ProfiledItem>& files);
// The same over the files of both lists.
std::set<std::string> varyingStructuralWords(const std::vector<ProfiledItem>& files, const std::vector<ProfiledItem>& others);
// The same over the profiles given.
std::set<std::string> varyingStructuralWordsOf(const std::vector<const FileProfile*>& profiles);
InstanceRelation instanceRelation(const FileProfile& audio, const FileProfile& video,
                                  const std::set<std::string>& varyingWords);
// Words both sides carry without every file carrying them, role words aside.
std::set<std::string> motifTokens(const std::map<std::string, std::int64_t>& videoCounts, std::int64_t videoCount,
                                  const std::map<std::string, std::int64_t>& audioCounts, std::int64_t audioCount);

// ---- Name evidence

MatchNameEvidence nameEvidence(const MatchItem& audioItem, const FileProfile& audio, const MatchItem& videoItem,
                               const FileProfile& video);
// Without repeats, cut to the name, heavier spans first, no overlaps; in name order.
std::vector<MatchHighlightSpan> mergedSpans(std::vector<MatchHighlightSpan> spans, std::int64_t nameLength);

// ---- Slate

inline constexpr double slateConfidence = 0.85;
// What the trusted lines of a picture's slate say, read like a file name.
std::optional<VisualSlateEvidence> slateEvidence(const std::vector<std::string>& lines);

// ---- Running times, start offset, notes and versions

std::vector<RuntimeHypothesis> runtimeHypotheses(const MatchItem& item, const FileProfile& profile);
// Where the audio's material starts inside a picture whose sound opens with a
// short silent lead-in.
std::optional<double> programStartOffset(const MatchItem& video, const MatchItem& audio);
std::string fingerprintNote(double offsetSeconds);
// The texts of the fixed notes, looked up once per process.
std::string noteText(std::string_view key);
std::vector<std::string> uniqueNotes(const std::vector<std::string>& notes);
// The notes without repeats, then the picture's aspect note when it has an aspect.
std::vector<std::string> notesWithAspect(const std::vector<std::string>& notes, const MatchItem& video,
                                         const FileProfile& videoProfile);
VersionRelation versionRelation(const FileProfile& a, const FileProfile& b);
// The closest relation between the picture and the audio files already on it.
std::optional<VersionRelation> assignedAudioVersionRelation(const MatchItem& video, const FileProfile& videoProfile,
                                                            const std::vector<MatchPair>& pairs,
                                                            const std::set<MatchPair>& pairSet,
                                                            const std::map<MatchURL, FileProfile>& audioProfiles);

// ---- Picture recency

struct RecencyOrder {
    std::int64_t order = -1;  // +1: the first is newer; -1: the second
    std::string basis;
    friend bool operator==(const RecencyOrder&, const RecencyOrder&) = default;
};
RecencyOrder recencyOrder(const FileProfile& first, const FileProfile& second, bool trustMetadataCreationDate);
std::vector<std::int64_t> versionSlots(std::string_view fileName);
std::optional<std::int64_t> structuralNumberOrder(std::string_view firstName, std::string_view secondName,
                                                  const FileProfile& first, const FileProfile& second);

// ---- Duplicate and superseded pictures

struct SupersededPictures {
    std::vector<MatchItem> kept;  // by absolute URL
    std::vector<SupersededVideo> superseded;
    std::map<MatchURL, VideoRetentionReason> retention;
};
struct GuideTracks;
// `guides`, when given, holds the mix whose sound each picture carries: a
// picture carrying one mix's sound is no version of one carrying another's.
// A requested `stop` ends it with CancellationError. Two pictures whose
// numbered words tell them apart are not weighed against each other, unless
// `everyPair` asks for it (the same result, slower).
SupersededPictures supersededVideos(const std::vector<MatchItem>& videos, bool trustMetadataCreationDate,
                                    bool automaticallyAssignVersions, const std::vector<ProfiledItem>& audioProfiles,
                                    const GuideTracks* guides = nullptr, const std::stop_token& stop = {},
                                    bool everyPair = false);
// The same with the pictures profiled already: their profiles are copied, not read again.
SupersededPictures supersededProfiledVideos(const std::vector<ProfiledItem>& videos, bool trustMetadataCreationDate,
                                            bool automaticallyAssignVersions,
                                            const std::vector<ProfiledItem>& audioProfiles,
                                            const GuideTracks* guides = nullptr, const std::stop_token& stop = {},
                                            bool everyPair = false);
bool isSameSpot(const ProfiledItem& a, const ProfiledItem& b);
bool isVersionSibling(const ProfiledItem& a, const ProfiledItem& b);
bool hasAudioBackedExactVersion(const ProfiledItem& video,
                                const std::map<VersionIdentity, std::vector<ProfiledItem>>& audioByVersion);
std::int64_t highestVersionNumber(std::string_view fileName);
// Tarjan's components: one number per node, equal within a component.
std::vector<std::size_t> stronglyConnectedComponents(std::size_t nodeCount,
                                                     const std::vector<std::vector<std::size_t>>& successors);

// ---- Audio siblings

struct AudioSiblings {
    std::vector<ProfiledItem> kept;
    std::vector<IgnoredAudioSibling> ignored;
};
AudioSiblings audioSiblings(std::vector<ProfiledItem> audioProfiles);
std::string audioSiblingKey(const FileProfile& profile);
std::vector<std::string> contentTokens(const FileProfile& profile);

}  // namespace tarvello::DeduzEzuruEngine
