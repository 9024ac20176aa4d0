/*
 * Builds the highlight spans that show which parts of an audio name and a picture name speak for
 * their match. nameEvidence collects weighted spans for both names from the two profiles, shared
 * words first, then version, date and technical parts. Candidates may repeat or overlap while they
 * are gathered. mergedSpans then reduces each name's list to spans inside the name that do not
 * overlap, in reading order.
 */
#include <algorithm>

#include "Platform/Text/GraphemeClusters.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello::DeduzEzuruEngine {
namespace {

// The weights decide which span survives an overlap in mergedSpans, so their order matters: a
// shared word beats a version, a version beats a date, and a date beats a technical part.
constexpr double sharedTermWeight = 0.34;
constexpr double versionWeight = 0.2;
constexpr double dateWeight = 0.16;
constexpr double technicalWeight = 0.12;

struct Spans {
    std::vector<MatchHighlightSpan> list;

    void add(MatchHighlightKind kind, double weight, const MatchRange& range) {
        // An empty or reversed range is dropped here.
        if (range.upperBound > range.lowerBound) list.push_back({kind, range.lowerBound, range.upperBound, weight});
    }
    void add(MatchHighlightKind kind, double weight, const std::optional<MatchRange>& range) {
        // A profile without this range adds nothing, so callers pass optional ranges unchecked.
        if (range) add(kind, weight, *range);
    }
    void addShared(const MatchRange& range) { add(MatchHighlightKind::sharedTerm, sharedTermWeight, range); }
    // Marks every place where the word stands in the name; a word without recorded ranges adds
    // nothing.
    void addSharedWord(const FileProfile& profile, const std::string& word) {
        if (const auto ranges = profile.coreTokenRanges.find(word); ranges != profile.coreTokenRanges.end())
            for (const MatchRange& range : ranges->second) addShared(range);
    }
    // Marks the two parts of a joined word as spans of their own, not as one range from the first
    // to the second.
    void addSharedJoin(const std::vector<std::pair<MatchRange, MatchRange>>& pairs) {
        for (const auto& [first, second] : pairs) {
            addShared(first);
            addShared(second);
        }
    }
};

// Bounds are half-open: [0, 5) and [5, 7) touch but do not overlap.
bool spansOverlap(const MatchHighlightSpan& a, const MatchHighlightSpan& b) {
    return a.upperBound > a.lowerBound && b.upperBound > b.lowerBound && a.lowerBound < b.upperBound &&
           b.lowerBound < a.upperBound;
}

// Counts grapheme clusters, not bytes, so an accented letter counts once; span bounds are clamped
// against this number.
std::int64_t nameCharacterCount(const MatchURL& url) {
    return static_cast<std::int64_t>(unicode::graphemeClusters(url.filename().native()).count());
}

}  // namespace

std::vector<MatchHighlightSpan> mergedSpans(std::vector<MatchHighlightSpan> spans, std::int64_t nameLength) {
    std::vector<MatchHighlightSpan> unique;
    for (MatchHighlightSpan& span : spans) {
        if (std::find(unique.begin(), unique.end(), span) != unique.end()) continue;
        // The inner max keeps the upper limit at 0 or more, since std::clamp is undefined when its
        // limits are reversed.
        span.lowerBound = std::clamp<std::int64_t>(span.lowerBound, 0, std::max<std::int64_t>(nameLength, 0));
        span.upperBound = std::clamp<std::int64_t>(span.upperBound, 0, std::max<std::int64_t>(nameLength, 0));
        unique.push_back(span);
    }
    // Clamping can empty a span: in a name of 10 characters, [12, 15) becomes [10, 10) and goes.
    std::erase_if(unique, [](const MatchHighlightSpan& s) { return s.upperBound <= s.lowerBound; });
    // Heavier first, then earlier, then by kind; of two otherwise equal spans
    // the longer one is tried first.
    std::stable_sort(unique.begin(), unique.end(), [](const MatchHighlightSpan& a, const MatchHighlightSpan& b) {
        if (a.weight != b.weight) return a.weight > b.weight;
        if (a.lowerBound != b.lowerBound) return a.lowerBound < b.lowerBound;
        if (a.kind != b.kind) return a.kind > b.kind;
        return a.upperBound > b.upperBound;
    });
    std::vector<MatchHighlightSpan> kept;
    // A losing span is dropped whole, never trimmed: with a shared word at [0, 5), a version at
    // [4, 7) disappears.
    for (const MatchHighlightSpan& span : unique)
        if (std::none_of(kept.begin(), kept.end(), [&](const MatchHighlightSpan& k) { return spansOverlap(k, span); }))
            kept.push_back(span);
    std::stable_sort(kept.begin(), kept.end(), [](const MatchHighlightSpan& a, const MatchHighlightSpan& b) {
        return a.lowerBound < b.lowerBound;
    });
    return kept;
}

MatchNameEvidence nameEvidence(const MatchItem& audioItem, const FileProfile& audio, const MatchItem& videoItem,
                               const FileProfile& video) {
    Spans a, b;
    for (const std::string& word : audio.coreTokens) {
        if (!video.coreTokens.contains(word)) continue;
        a.addSharedWord(audio, word);
        b.addSharedWord(video, word);
    }
    // Covers names that part a word differently, such as "night" and "fall" in one against
    // "nightfall" in the other. The joined word counts if the picture has it whole or also as a
    // join.
    for (const auto& [word, pairs] : audio.adjacentJoinSpans) {
        const bool wordOfVideo = video.coreTokens.contains(word);
        const auto videoJoin = video.adjacentJoinSpans.find(word);
        if (!wordOfVideo && videoJoin == video.adjacentJoinSpans.end()) continue;
        a.addSharedJoin(pairs);
        if (wordOfVideo) b.addSharedWord(video, word);
        if (videoJoin != video.adjacentJoinSpans.end()) b.addSharedJoin(videoJoin->second);
    }
    // Joins on both sides were handled above, so only whole words of the audio name are looked up
    // here.
    for (const auto& [word, pairs] : video.adjacentJoinSpans) {
        if (!audio.coreTokens.contains(word)) continue;
        b.addSharedJoin(pairs);
        a.addSharedWord(audio, word);
    }
    // From here on, ranges are added without comparing the two names.
    a.add(MatchHighlightKind::version, versionWeight, audio.versionRange);
    b.add(MatchHighlightKind::version, versionWeight, video.versionRange);
    b.add(MatchHighlightKind::date, dateWeight, video.productionDateRange);
    constexpr auto technical = MatchHighlightKind::technical;
    for (const MatchRange& range : audio.roleTokenRanges) a.add(technical, technicalWeight, range);
    for (const MatchRange& range : video.roleTokenRanges) b.add(technical, technicalWeight, range);
    a.add(technical, technicalWeight, audio.pictureStageRange);
    b.add(technical, technicalWeight, video.pictureStageRange);
    b.add(technical, technicalWeight, video.aspectTagRange);
    a.add(technical, technicalWeight, audio.languageRange);
    b.add(technical, technicalWeight, video.languageRange);
    a.add(technical, technicalWeight, audio.spotLengthRange);
    b.add(technical, technicalWeight, video.spotLengthRange);

    MatchNameEvidence evidence;
    evidence.audioName = audioItem.url.filename().native();
    evidence.videoName = videoItem.url.filename().native();
    evidence.audioSpans = mergedSpans(std::move(a.list), nameCharacterCount(audioItem.url));
    evidence.videoSpans = mergedSpans(std::move(b.list), nameCharacterCount(videoItem.url));
    return evidence;
}

}  // namespace tarvello::DeduzEzuruEngine
