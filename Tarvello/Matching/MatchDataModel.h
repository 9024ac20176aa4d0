#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Tarvello/Media/Export/AudioSpectralFingerprint.h"
#include "Tarvello/Media/Export/AudioTemporalSignature.h"
#include "Tarvello/Matching/MatchNameEvidence.h"
#include "Tarvello/Media/Export/AudioRoleCatalog.h"
#include "Tarvello/Media/LocalIntelligence/VisualSlateEvidence.h"

// The values that carry audio-to-picture matching through the system: the
// facts measured on each file, the profile read from its name, a pair, and the
// result of one matching run. Plain values, handed between threads by copy.
namespace tarvello {

using MatchURL = std::filesystem::path;
// Microseconds: dates written in names reach from year 1000 to 9999, beyond
// the reach of the system clock's nanoseconds.
using MatchDate = std::chrono::sys_time<std::chrono::microseconds>;

// Half-open character range of a file name.
struct MatchRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;
    friend auto operator<=>(const MatchRange&, const MatchRange&) = default;
};

// Silence at the two ends of a file's sound, in seconds.
struct EdgeTrims {
    double leading = 0;
    double trailing = 0;
    friend bool operator==(const EdgeTrims&, const EdgeTrims&) = default;

    // The silent head and tail of a sound file, looking at most `window`
    // seconds into each end; none when either end cannot be measured. Blocking,
    // never throws.
    static std::optional<EdgeTrims> measureAudio(const std::filesystem::path& url, double window,
                                                 std::stop_token stop = {});
};

// One file's measured facts as the engine reads them; absent means not measured.
// `MatchItem{url}` is a file whose facts are all unknown.
struct MatchItem {
    MatchURL url;
    std::optional<double> duration{};
    std::optional<MatchDate> creationDate{};
    std::optional<MatchDate> modificationDate{};
    std::optional<EdgeTrims> edgeTrims{};
    std::optional<std::int64_t> fileSize{};
    std::optional<std::string> contentHash{};
    std::optional<double> frameRate{};
    std::optional<std::int64_t> pixelWidth{};
    std::optional<std::int64_t> pixelHeight{};
    std::optional<MatchDate> metadataCreationDate{};
    std::optional<AudioTemporalSignature> audioSignature{};
    std::optional<VisualSlateEvidence> visualSlateEvidence{};
    std::optional<bool> embeddedLeadInSilent{};
    std::optional<bool> embeddedLeadOutSilent{};
    std::optional<AudioSpectralFingerprint> audioFingerprint{};
    friend bool operator==(const MatchItem&, const MatchItem&) = default;
};

// One assignment of an audio file to a picture; key of the per-pair maps and sets.
struct MatchPair {
    MatchURL audioURL;
    MatchURL videoURL;
    friend bool operator==(const MatchPair&, const MatchPair&) = default;
    friend auto operator<=>(const MatchPair& a, const MatchPair& b) {
        if (auto c = a.audioURL <=> b.audioURL; c != 0) return c;
        return a.videoURL <=> b.videoURL;
    }
};

// Mixes one more hash into a running seed.
std::size_t combineHash(std::size_t seed, std::size_t value);

struct MatchPairHash {
    std::size_t operator()(const MatchPair& pair) const noexcept;
};

// Equal for paths that compare equal, as a tree of paths keys them.
struct MatchURLHash {
    std::size_t operator()(const MatchURL& url) const noexcept { return std::filesystem::hash_value(url); }
};

// Why an audio file has no picture.
struct UnmatchedReason {
    struct Ambiguous {
        std::vector<MatchURL> candidates;
        friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
    };
    struct NoLengthMatch {
        friend bool operator==(const NoLengthMatch&, const NoLengthMatch&) = default;
    };
    struct ManuallyUnassigned {
        friend bool operator==(const ManuallyUnassigned&, const ManuallyUnassigned&) = default;
    };
    struct AutomaticAssignmentPaused {
        friend bool operator==(const AutomaticAssignmentPaused&, const AutomaticAssignmentPaused&) = default;
    };
    // No free picture fits, but these pictures of its length went to other
    // mixes it may not share them with (at most three).
    struct PictureTaken {
        std::vector<MatchURL> pictures;
        friend bool operator==(const PictureTaken&, const PictureTaken&) = default;
    };
    std::variant<Ambiguous, NoLengthMatch, ManuallyUnassigned, AutomaticAssignmentPaused, PictureTaken> value =
        NoLengthMatch{};
    friend bool operator==(const UnmatchedReason&, const UnmatchedReason&) = default;
};

enum class MatchConfidence : std::int64_t { low = 0, medium = 1, high = 2 };
enum class AspectClass : std::int64_t { portrait = 0, square = 1, landscape = 2 };
// The shape an aspect tag names ("16x9": landscape); none unless the tag is
// two integers joined by "x".
std::optional<AspectClass> aspectClass(std::string_view tag);

// The kind of a raw value, nothing above 3.
std::optional<MatchHighlightKind> matchHighlightKind(std::int64_t rawValue);
std::size_t hashValue(const MatchHighlightSpan& span);

// Rules of the inspector and of the drop zone live beside the match types.
namespace DeduzEzuruInspectorPolicy {}
namespace DeduzEzuruDropZonePolicy {}

struct UnmatchedAudio {
    MatchURL audioURL;
    UnmatchedReason reason;
    std::vector<std::string> notes{};
    std::map<MatchURL, std::vector<std::string>> candidateNotes{};
    std::map<MatchURL, MatchNameEvidence> candidateNameEvidence{};
    friend bool operator==(const UnmatchedAudio&, const UnmatchedAudio&) = default;
};

struct SupersededVideo {
    MatchURL videoURL;
    MatchURL supersededByURL;
    std::string reason;
    friend bool operator==(const SupersededVideo&, const SupersededVideo&) = default;
};

struct IgnoredAudioSibling {
    MatchURL audioURL;
    MatchURL keptAudioURL;
    friend bool operator==(const IgnoredAudioSibling&, const IgnoredAudioSibling&) = default;
};

enum class MatchEvidenceKind { duration, name, version, language, instance, motif, role, fingerprint, context, learned, selection };
inline constexpr MatchEvidenceKind allMatchEvidenceKinds[] = {
    MatchEvidenceKind::duration, MatchEvidenceKind::name,        MatchEvidenceKind::version,
    MatchEvidenceKind::language, MatchEvidenceKind::instance,    MatchEvidenceKind::motif,
    MatchEvidenceKind::role,     MatchEvidenceKind::fingerprint, MatchEvidenceKind::context,
    MatchEvidenceKind::learned,  MatchEvidenceKind::selection};
std::string_view rawValue(MatchEvidenceKind kind);
std::optional<MatchEvidenceKind> matchEvidenceKind(std::string_view rawValue);

enum class MatchEvidenceState { supports, neutral, conflicts };

// One typed piece of evidence of a pair; its identity is its kind.
struct MatchEvidence {
    MatchEvidenceKind kind = MatchEvidenceKind::duration;
    MatchEvidenceState state = MatchEvidenceState::neutral;
    std::string detail;
    bool blocksAutomatic = false;
    std::string_view id() const { return rawValue(kind); }
    friend bool operator==(const MatchEvidence&, const MatchEvidence&) = default;
};

struct MatchDecisionQuestion {
    MatchURL audioURL;
    std::vector<MatchURL> candidateURLs;
    std::vector<MatchURL> affectedAudioURLs;
    friend bool operator==(const MatchDecisionQuestion&, const MatchDecisionQuestion&) = default;
};

namespace DeduzEzuruEngine {
// Why a picture that a newer one would replace stays in the result.
enum class VideoRetentionReason { currentRevision, audioBackedExactVersion, versionAutomationAlternative };

// One token of a file name and where it stands.
struct RangedToken {
    std::string token;
    MatchRange range;
    friend bool operator==(const RangedToken&, const RangedToken&) = default;
};
}  // namespace DeduzEzuruEngine

// The outcome of one matching run. Every field may be edited on a copy.
struct MatchResult {
    std::vector<MatchPair> pairs;
    std::vector<UnmatchedAudio> unmatchedAudio;
    std::vector<MatchURL> videosWithoutAudio;
    std::vector<SupersededVideo> supersededVideos;
    std::vector<IgnoredAudioSibling> ignoredAudioSiblings;
    std::map<MatchPair, MatchConfidence> pairConfidence;
    std::map<MatchURL, DeduzEzuruEngine::VideoRetentionReason> videoRetention;
    std::map<MatchPair, double> pairAudioOffsets;
    std::map<MatchPair, std::vector<MatchEvidence>> pairEvidence;
    std::optional<MatchDecisionQuestion> decisionQuestion;
    friend bool operator==(const MatchResult&, const MatchResult&) = default;
};

enum class PictureFinishStage : std::int64_t { unknown = 0, offline = 1, online = 2 };
// "unbekannt", "OFFLINE", "ONLINE".
std::string_view displayLabel(PictureFinishStage stage);

enum class RuntimeSource { technical, program, nominal };
std::string_view rawValue(RuntimeSource source);

struct RuntimeHypothesis {
    double value = 0;
    RuntimeSource source = RuntimeSource::technical;
    friend bool operator==(const RuntimeHypothesis&, const RuntimeHypothesis&) = default;
};

// A parsed version mark; an absent suffix equals only an absent suffix.
struct VersionIdentity {
    std::int64_t number = 0;
    std::optional<std::string> suffix;
    // The number after a point ("v1.1"); none for none or for 0 ("v1.0" is v1).
    std::optional<std::int64_t> minor;

    // The first run of numbers and the letters after it, the words before the
    // number ignored: V2, REV2 and FINAL2 are equal, V2B is 2 with suffix b.
    static std::optional<VersionIdentity> parse(const std::optional<std::string>& version);

    friend bool operator==(const VersionIdentity&, const VersionIdentity&) = default;
    friend auto operator<=>(const VersionIdentity&, const VersionIdentity&) = default;
};

// The facts of its file a profile reads beside the name: its path, length
// and dates. The measured sound and picture (fingerprints, signatures, slates)
// stay with the one item, which a pass holds beside its profile.
struct ProfiledFacts {
    MatchURL url;
    std::optional<double> duration{};
    std::optional<MatchDate> creationDate{};
    std::optional<MatchDate> modificationDate{};
    std::optional<MatchDate> metadataCreationDate{};
    ProfiledFacts() = default;
    ProfiledFacts(const MatchItem& item)  // NOLINT(google-explicit-constructor): a profile is made of an item
        : url(item.url),
          duration(item.duration),
          creationDate(item.creationDate),
          modificationDate(item.modificationDate),
          metadataCreationDate(item.metadataCreationDate) {}
};

// What the engine reads from one file's name, with the file's facts. No equality:
// the engine compares the fields it needs.
struct FileProfile {
    ProfiledFacts item;
    std::set<std::string> coreTokens;
    std::optional<std::string> spotLength;
    std::optional<std::string> language;
    std::optional<std::string> version;
    std::optional<VersionIdentity> versionIdentity;
    AudioRole role = AudioRole::neutral;
    TargetMedium medium = TargetMedium::unknown;
    std::optional<MatchDate> productionDate;
    PictureFinishStage pictureStage = PictureFinishStage::unknown;
    std::vector<DeduzEzuruEngine::RangedToken> rangedTokens;
    std::map<std::string, std::vector<MatchRange>> coreTokenRanges;
    std::optional<MatchRange> versionRange;
    std::optional<MatchRange> spotLengthRange;
    std::optional<MatchRange> languageRange;
    std::optional<MatchRange> pictureStageRange;
    std::vector<MatchRange> roleTokenRanges;
    std::optional<MatchRange> productionDateRange;
    // The name writes the time of day too: the date is one instant
    // (20261231T100543, 2026-12-31T10-05-43).
    bool productionInstant = false;
    // A date written with the year last ("03-01-2026", "01.03.2026") read
    // both ways round, none for a way round the calendar has not: with dashes
    // or underscores and both days there, the name alone does not tell, and
    // `productionDate` stays empty until the run tells (`settleDateOrders`).
    struct YearLastDate {
        std::optional<MatchDate> dayFirst, monthFirst;
        char32_t parting = U'-';
        MatchRange range;
        bool instant = false;
    };
    std::optional<YearLastDate> yearLastDate;
    std::optional<AspectClass> nameAspect;
    std::optional<std::string> nameAspectTag;
    std::optional<MatchRange> aspectTagRange;
    std::map<std::string, std::vector<std::pair<MatchRange, MatchRange>>> adjacentJoinSpans;
    // The name's numbered instances, read once by the analysis: a pass asks
    // for them for every pair. None on a profile filled in by hand.
    std::optional<std::vector<std::pair<std::string, std::string>>> numberedInstances;
    // Numbers that equal the file's length or its written spot length and so
    // may name that length: they count as instances once a series numbers the
    // same word otherwise (`countSeriesNumbers`).
    std::vector<std::pair<std::string, std::string>> lengthLikeInstances;
    // The digits of each run of numbers that no word counts: a timecode
    // ("01_03_21_00", "TC01032100") or a long number. Read once by the analysis.
    std::vector<std::string> numberRuns;
    // For each token the one character that parts it from the token before
    // ("-" in 10-03), 0 where none or more stand between: how a name parts
    // the fields of a timecode and the two ends of a range.
    std::u32string partingBefore;
    // The name as written but for its role words (mix, M&E, picture, stereo,
    // 5.1 …), format characters and separators, its words and numbers apart
    // ("B001C003" of B001_C003_mix.wav and B001C003_pic.mov); the name
    // without its extension where nothing else is left. Its lower case is
    // `foldedTwinName`: names of one `twinName` are a mix and its picture.
    std::string twinName;
    std::string foldedTwinName;
    // What the name writes between the parts of its twin name, one parting
    // after another ("_", " ", "-", or nothing where they touch): where two
    // files of one side are named alike but for these, they tell them apart
    // ("Logo 01" and "Logo-01" are two logos).
    std::u32string twinPartings;
    // The twin name without its version (v2, _v002, REV B, final2, a final
    // without a number), lower-cased: the versions of one mix share it.
    std::string versionlessName;
    // The picture sizes (UHD, 4K, 1080p, 1920x1080) and the frame rates
    // (23.976 of 2398, 23.98 and 23.976; 25 of 25p and 25fps) the name
    // writes, canonical and lower-cased, and where it writes them: names
    // that write other ones name other files.
    std::set<std::string> pictureSizes;
    std::set<std::string> frameRates;
    std::vector<MatchRange> formatRanges;
    // The name's numbers (in their runs) and lone letters that none of its
    // attributes holds (version, date, spot length, aspect tag, channel
    // layout), lower-cased: a scene, its setup and take ("1A-3" gives 1, a, 3).
    std::vector<std::string> identityMarks;
    // What says which item the name is of: its words and numbers with its
    // separators, case, composition, width, role words (mix, M&E, stereo,
    // 5.1, picture …), format words (24bit, 48k, ProRes) and the attributes
    // the token rules compare (version, spot length, language, date, aspect,
    // picture size, frame rate) left out; words folded (NFKC_Casefold),
    // numbers by their value, a word that numbers a reel, an episode, a part
    // or a scene under its counted spelling. `identityUnits` holds them token
    // by token, `identityRuns` with the words between two numbers joined as
    // written ("GlacierEp01" and "Glacier.Ep01" alike), `identityKey` those joined.
    std::vector<std::string> identityUnits;
    std::vector<std::string> identityRuns;
    std::string identityKey;
    // Per token: its identity form, and whether it is a role or format word.
    std::vector<std::string> identityTexts;
    std::vector<char> roleOrFormat;
    // The identity forms of the words and numbers of the file's folders: a
    // number a name leaves to its folder (ep1/Scene_002) is written there.
    std::set<std::string> folderUnits;
    // A language code that is a word of names as well (spa, dan, fin, chi):
    // read as a language only where the run's names write languages
    // (`settleLanguageCodes`). The canonical code and the token.
    std::optional<std::pair<std::string, std::size_t>> possibleLanguage;
    std::optional<std::size_t> runLanguageToken;
    // The folders of the file's path that tell it apart from others of its
    // side as they tell the other side's files apart ("ep1" of
    // ep1/Scene_002_mix.wav beside ep2/Scene_002_mix.wav): set for a run by
    // `countFolderInstances`, sorted.
    std::vector<std::string> folderInstances;

    FileProfile() = default;
    // The analysed profile of the item's name. Pure, never fails, any thread.
    explicit FileProfile(const MatchItem& analysed);
    // Fills the fields from the item's file name (the last path component).
    void analyse();
    // Reads the name's numbers again, as `analyse` does (its instances, runs
    // and identity marks), after the reading of its date has changed.
    void readNumbers();
    // Takes one reading of `yearLastDate` as the name's date.
    void readDateAs(const MatchDate& date);
    // Reads `identityUnits`, `identityRuns` and `identityKey` again from the
    // tokens and what the attributes hold now.
    void readIdentity();
    // Reads the possible language code as the name's language.
    void readPossibleLanguage();

    // The first valid date in a name, with its character range: six (YYMMDD)
    // or eight (YYYYMMDD) digits, year first with one separator (2024-03-01,
    // 2024_03_01, 2024.03.01), or the year last where the name tells which
    // of the other two is the day (31-12-2024, 12-31-2024; with dots the day
    // first, 01.03.2024); with the time of day that follows it (T100543,
    // T10-05-43, _10.05.43) its instant.
    static std::optional<std::pair<MatchDate, MatchRange>> productionDateToken(std::string_view fileName);
    // 00:00 UTC of a proleptic Gregorian date; none for any other text or a
    // day the month does not have.
    static std::optional<MatchDate> dateFromDigits(std::string_view digits);
    // The one letter that follows the number token at `index` directly.
    static std::optional<std::string> versionSuffix(const std::vector<DeduzEzuruEngine::RangedToken>& tokens,
                                                    std::size_t index);
    // A measured picture size wins over a tag in the name.
    static std::optional<AspectClass> effectiveAspect(const MatchItem& item, const FileProfile& profile);
    // "30s" gives 30.
    static std::optional<double> spotLengthSeconds(std::string_view spotLength);
    // A deterministic tie-break key: the name's tokens, then the lower-cased folder.
    static std::string nameSortKey(const MatchURL& url);
    static bool isAudioFile(const MatchItem& item);
    // The words that tell the motifs of a production apart.
    static std::set<std::string> motifSignature(const FileProfile& profile);

    // Word lists: built once, shared, never changed.
    static const std::map<std::string, std::string>& languageTokens();  // token → canonical code
    // The language whose word stands at token `index`, with the region that
    // follows it ("pt-BR", "es_419", "en US"; "ptBR" written as one), in its
    // canonical form ("pt-br"), and the last token it takes; none where no
    // language stands there, or where the word numbers a part ("Pt2").
    static std::optional<std::pair<std::string, std::size_t>> languageAt(
        const std::vector<DeduzEzuruEngine::RangedToken>& tokens, std::size_t index);
    // Two canonical codes name other languages: their languages differ, or
    // both name a region and the regions differ ("pt" is either "pt-br" or
    // "pt-pt", "pt-br" is not "pt-pt").
    static bool otherLanguages(std::string_view a, std::string_view b);
    static const std::set<std::string>& resolutionTokens();
    static const std::set<std::string>& aspectTags();
    static const std::set<std::string>& stopWords();
    static const std::set<std::string>& technicalMarkers();
    // Channel formats of a mix (ST, LtRt, surround): one spot's mixes differ in them.
    static const std::set<std::string>& channelFormatWords();
    static const std::set<std::string>& roleKeywords();  // normal forms
    static const std::set<std::string>& audioFileExtensions();
};

}  // namespace tarvello
