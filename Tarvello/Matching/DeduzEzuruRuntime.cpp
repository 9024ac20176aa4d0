/*
 * Works out which running times a file can stand for, how far into a picture its program begins,
 * and how the version numbers of two files relate, and builds the note texts shown for a match.
 * The running times and the start offset rest on the same rule for silent edges: an edge is cut
 * off only when it is short and its sound is not known to play there. Missing data gives an empty
 * result or an unknown relation, so callers must handle both. Nothing here changes its arguments.
 */
#include <algorithm>
#include <cmath>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello::DeduzEzuruEngine {
namespace {

constexpr double usableEdgeLimit = 2.0;
constexpr double shortestProgram = 0.5;
// The window around a nominal length is lopsided: a file may run 0.5 s short but 4 s long, so a 30
// s spot accepts 29.5 to 34 s, both ends included.
constexpr double nominalBelow = 0.5;
constexpr double nominalAbove = 4.0;
constexpr double noOffsetLimit = 0.02;

// An edge beyond the limit is dropped whole, not clamped: 2.0 s counts in full, 2.5 s not at all.
bool inEdgeRange(double seconds) { return seconds > 0 && seconds <= usableEdgeLimit; }

// Only an explicit false rules an edge out; a missing flag counts as silent.
bool silentOrUnknown(const std::optional<bool>& silent) { return !silent || *silent; }

// A picture's silent head or tail counts when it is short and its sound is
// not known to play there.
double usableLead(const MatchItem& item) {
    return item.edgeTrims && inEdgeRange(item.edgeTrims->leading) && silentOrUnknown(item.embeddedLeadInSilent)
               ? item.edgeTrims->leading
               : 0;
}

double usableTail(const MatchItem& item) {
    return item.edgeTrims && inEdgeRange(item.edgeTrims->trailing) && silentOrUnknown(item.embeddedLeadOutSilent)
               ? item.edgeTrims->trailing
               : 0;
}

}  // namespace

// The order is fixed: measured length, length without silent edges, nominal length. A 32 s picture
// with 1 s usable at each end gives 32 and 30. Without a duration only the nominal length can
// appear, and the list may be empty.
std::vector<RuntimeHypothesis> runtimeHypotheses(const MatchItem& item, const FileProfile& profile) {
    std::vector<RuntimeHypothesis> hypotheses;
    const auto& duration = item.duration;
    if (duration) {
        hypotheses.push_back({*duration, RuntimeSource::technical});
        if (!FileProfile::isAudioFile(item) && item.edgeTrims) {
            const double trim = usableLead(item) + usableTail(item);
            if (trim > 0 && *duration - trim > shortestProgram)
                hypotheses.push_back({*duration - trim, RuntimeSource::program});
        }
    }
    if (profile.spotLength) {
        if (const auto nominal = FileProfile::spotLengthSeconds(*profile.spotLength)) {
            const double n = *nominal;
            const bool fits = !duration || (*duration >= n - nominalBelow && *duration <= n + nominalAbove);
            // A nominal length equal to an entry already listed is left out, so the earlier entry
            // keeps its source. The tolerance absorbs rounding from the subtraction above.
            const bool known = std::any_of(hypotheses.begin(), hypotheses.end(),
                                           [&](const RuntimeHypothesis& h) { return std::fabs(h.value - n) <= 1e-9; });
            if (fits && !known) hypotheses.push_back({n, RuntimeSource::nominal});
        }
    }
    return hypotheses;
}

// Returns the picture's lead when cutting the silent edges brings its length closer to the
// sound's. With a 32 s picture and 1 s at each end, a 30 s sound gives 1, while a 32 s sound gives
// nothing.
std::optional<double> programStartOffset(const MatchItem& video, const MatchItem& audio) {
    if (FileProfile::isAudioFile(video) || !FileProfile::isAudioFile(audio) || !video.duration || !audio.duration ||
        !video.edgeTrims)
        return std::nullopt;
    const double lead = video.edgeTrims->leading, tail = video.edgeTrims->trailing;
    const bool leadInRange = inEdgeRange(lead), tailInRange = inEdgeRange(tail);
    if (!leadInRange && !tailInRange) return std::nullopt;
    double usedLead = 0, usedTail = 0;
    if (leadInRange) {
        const bool leadUsable = silentOrUnknown(video.embeddedLeadInSilent);
        if (tailInRange) {
            const bool tailUsable = silentOrUnknown(video.embeddedLeadOutSilent);
            // One usable edge is enough to go on; the other then counts as zero.
            if (!leadUsable && !tailUsable) return std::nullopt;
            usedLead = leadUsable ? lead : 0;
            usedTail = tailUsable ? tail : 0;
        } else {
            if (!leadUsable) return std::nullopt;
            usedLead = lead;
        }
    } else {
        if (!silentOrUnknown(video.embeddedLeadOutSilent)) return std::nullopt;
        usedTail = tail;
    }
    const double trimmed = *video.duration - usedLead - usedTail;
    const bool closerToProgram = std::fabs(*audio.duration - trimmed) < std::fabs(*audio.duration - *video.duration);
    // The comparison is strict, so a tie gives no offset: a 31 s sound is as far from 30 as from
    // 32. A picture cut only at its tail gives none either, since its program starts at zero.
    if (trimmed > shortestProgram && usedLead > 0 && closerToProgram) return usedLead;
    return std::nullopt;
}

std::string fingerprintNote(double offsetSeconds) {
    // Written as a negation so that NaN, like zero and negative offsets, takes the text without an
    // offset.
    if (!(offsetSeconds > noOffsetLimit)) return localized("match.note.fingerprintMatchNoOffset");
    return localizedFormat("match.note.fingerprintMatch", {formatFixed(offsetSeconds, 2) + " s"});
}

std::string noteText(std::string_view key) {
    static constexpr std::string_view known[] = {
        "match.note.sameLength", "match.note.sameLanguage", "match.note.sameVersion",     "match.note.sameFolder",
        "match.note.fullMix",    "match.note.stem",         "match.note.fingerprintSimilar"};
    // A key missing from this list gets the generic text and never reaches the cache, so a new
    // note key must be added here too.
    if (std::find(std::begin(known), std::end(known), key) == std::end(known))
        return localized("match.evidence.unknown");
    return matchNoteText(key);  // the pass's cache of note texts
}

// Keeps the first occurrence of each note and the original order.
std::vector<std::string> uniqueNotes(const std::vector<std::string>& notes) {
    std::vector<std::string> unique;
    for (const std::string& note : notes)
        if (std::find(unique.begin(), unique.end(), note) == unique.end()) unique.push_back(note);
    return unique;
}

std::vector<std::string> notesWithAspect(const std::vector<std::string>& notes, const MatchItem& video,
                                         const FileProfile& videoProfile) {
    std::vector<std::string> out = uniqueNotes(notes);
    const auto aspect = FileProfile::effectiveAspect(video, videoProfile);
    if (!aspect) return out;
    switch (*aspect) {
        case AspectClass::landscape: out.push_back(localized("match.aspect.landscape")); break;
        case AspectClass::portrait: out.push_back(localized("match.aspect.portrait")); break;
        case AspectClass::square: out.push_back(localized("match.aspect.square")); break;
    }
    return out;
}

// Suffixes count only once the numbers agree: 2 with suffix a differs from 2 with suffix b.
VersionRelation versionRelation(const FileProfile& a, const FileProfile& b) {
    if (!a.versionIdentity || !b.versionIdentity) return VersionRelation::unknown;
    if (a.versionIdentity->number != b.versionIdentity->number) return VersionRelation::differs;
    return a.versionIdentity->suffix == b.versionIdentity->suffix ? VersionRelation::same : VersionRelation::differs;
}

std::optional<VersionRelation> assignedAudioVersionRelation(const MatchItem& video, const FileProfile& videoProfile,
                                                            const std::vector<MatchPair>& pairs,
                                                            const std::set<MatchPair>& pairSet,
                                                            const std::map<MatchURL, FileProfile>& audioProfiles) {
    // The strongest relation is the greatest enumerator, so reordering VersionRelation would
    // change this result. It stays empty when no pair names this video.
    std::optional<VersionRelation> highest;
    const auto visit = [&](const MatchPair& pair) {
        if (pair.videoURL != video.url) return;
        const auto known = audioProfiles.find(pair.audioURL);
        // A sound without a stored profile is profiled from its URL alone.
        const FileProfile audio = known != audioProfiles.end() ? known->second : FileProfile(MatchItem{pair.audioURL});
        const VersionRelation relation = versionRelation(audio, videoProfile);
        if (!highest || relation > *highest) highest = relation;
    };
    for (const MatchPair& pair : pairs) visit(pair);
    // A pair held in both collections does no harm, as a maximum ignores repeats.
    for (const MatchPair& pair : pairSet) visit(pair);
    return highest;
}

}  // namespace tarvello::DeduzEzuruEngine
