/*
 * Turns a scored pair of audio and video into the localized lines of evidence that explain its
 * result. buildEvidence adds them in a fixed order, from length and name down to learned evidence,
 * taking each state from the score or from a comparison of the two profiles, and leaves the score
 * unchanged. The helpers before it work out the wording, such as language names, differing
 * numbers, or one date written in two ways. Length, name, version, language, role and fingerprint
 * get a line even when nothing is known; the other kinds appear only with a finding.
 */
#include "Tarvello/Matching/DeduzEzuruEvidenceLabels.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Localization/Localization.h"
#include "Platform/Text/GraphemeClusters.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Matching/DeduzEzuruNameText.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {

namespace {

constexpr std::string_view evidenceValueSeparator = " \u2194 ";
// The fingerprint takes eight frames of a tenth of a second: a shorter sound has none.
constexpr double shortestFingerprintedSeconds = 0.8;

std::string_view evidenceStateRawValue(MatchEvidenceState state) {
    switch (state) {
        case MatchEvidenceState::supports: return "supports";
        case MatchEvidenceState::conflicts: return "conflicts";
        // Neutral leaves the switch for the shared return below, which also covers a value outside
        // the enumerators.
        case MatchEvidenceState::neutral: break;
    }
    return "neutral";
}

// The name of a language code in the interface language; none when the
// code names no language.
std::optional<std::string> evidenceLanguageName(const std::optional<std::string>& code) {
    // An absent or empty code ends here, so callers can pass a profile's language field as it is.
    if (!code || code->empty()) return std::nullopt;
    // A code with its region ("pt-br", "es-419") is named with the region.
    UErrorCode status = U_ZERO_ERROR;
    // A tag that ICU cannot parse sets the failure status, while "und" parses but leaves the
    // language part empty; either way there is no name to show.
    const icu::Locale language = icu::Locale::forLanguageTag(*code, status);
    if (U_FAILURE(status) || language.isBogus() || !*language.getLanguage()) return std::nullopt;
    icu::UnicodeString name;
    // With English as the interface language, "pt-br" becomes "Portuguese (Brazil)".
    language.getDisplayName(icu::Locale(currentLanguage().c_str()), name);
    std::string text;
    name.toUTF8String(text);
    // Without a name the code comes back as it is.
    if (text.empty() || unicode::lowercased(text) == unicode::lowercased(*code)) return std::nullopt;
    return text;
}

// The audio value stands on the left throughout, so swapped arguments would attribute each value
// to the wrong side.
std::string evidencePairedValues(std::string_view audio, std::string_view video) {
    std::string text(audio);
    text += evidenceValueSeparator;
    text += video;
    return text;
}

// The smallest running-time difference; nominal lengths only when either
// side has nothing better.
std::optional<double> evidenceRuntimeDifference(const std::vector<RuntimeHypothesis>& audio,
                                                const std::vector<RuntimeHypothesis>& video) {
    // Without a running time on both sides there is no difference; buildEvidence then shows the
    // unknown text.
    if (audio.empty() || video.empty()) return std::nullopt;
    const auto measured = [](const std::vector<RuntimeHypothesis>& all) {
        std::vector<RuntimeHypothesis> kept;
        for (const auto& hypothesis : all)
            if (hypothesis.source != RuntimeSource::nominal) kept.push_back(hypothesis);
        return kept;
    };
    auto audioMeasured = measured(audio);
    auto videoMeasured = measured(video);
    // Nominal lengths are dropped only if both sides still have something left. With 30.0 nominal
    // and 29.6 measured against 30.0 nominal and 29.5 measured the result is 0.1, not 0; if the
    // video had only its nominal 30.0, the full lists would be compared and give 0.
    const bool useMeasured = !audioMeasured.empty() && !videoMeasured.empty();
    const auto& audioList = useMeasured ? audioMeasured : audio;
    const auto& videoList = useMeasured ? videoMeasured : video;
    // Both lists have at least one entry here, so the loops compare at least one pair against this
    // starting value.
    double smallest = std::numeric_limits<double>::infinity();
    for (const auto& a : audioList)
        for (const auto& v : videoList) smallest = std::min(smallest, std::fabs(a.value - v.value));
    return smallest;
}

// Where two names differ in their numbers, as each writes them ("Sc03 ↔ Sc06"),
// when both have as many runs of numbers; empty where the numbers agree.
std::string differingNumbers(const FileProfile& audio, const FileProfile& video) {
    // A version, a date or a layout is told by its own line or is no name's number.
    const auto counted = [](const FileProfile& profile) {
        auto runs = DeduzEzuruEngine::numberRuns(profile);
        // Dropping range ends means that 010-020 against 010 counts as agreeing here, which leaves
        // that case to writtenOtherwise.
        std::erase_if(runs, [](const DeduzEzuruEngine::NumberRun& run) { return run.attribute || run.rangeEnd; });
        return runs;
    };
    const auto audioRuns = counted(audio), videoRuns = counted(video);
    // Runs are compared by position, which says nothing when one name has more of them, so nothing
    // is reported then.
    if (audioRuns.size() != videoRuns.size()) return {};
    const auto written = [](const FileProfile& profile, const DeduzEzuruEngine::NumberRun& run) {
        const auto& t = profile.rangedTokens;
        // In "Sc03" the token before the number ends at 2, where the number starts, so the start
        // moves back to 0 and the whole "Sc03" is shown. In "Sc_03" the token ends at 2 but the
        // number starts at 3, and only "03" is shown.
        std::int64_t from = t[run.first].range.lowerBound;
        // A letter glued to the number belongs to how it is written.
        if (run.first > 0 && t[run.first - 1].range.upperBound == from) from = t[run.first - 1].range.lowerBound;
        // Token ranges count grapheme clusters, not bytes, so the name has to be split into
        // clusters before it is cut; byte offsets would go wrong after the first accented letter.
        const auto characters = unicode::graphemeClusters(profile.item.url.filename().native());
        return characters.utf8Characters(static_cast<std::size_t>(from),
                                         static_cast<std::size_t>(t[run.end - 1].range.upperBound));
    };
    std::string out;
    for (std::size_t i = 0; i < audioRuns.size(); ++i) {
        // Only the runs that differ are listed: Sc03_Tk1 against Sc06_Tk1 shows the Sc part and
        // leaves out Tk1.
        if (audioRuns[i].digits == videoRuns[i].digits) continue;
        if (!out.empty()) out += ", ";
        out += evidencePairedValues(written(audio, audioRuns[i]), written(video, videoRuns[i]));
    }
    return out;
}

// Both positions are counted in grapheme clusters of the file name with its extension, so they
// must come from this same profile's ranges.
std::string writtenSpan(const FileProfile& profile, std::int64_t from, std::int64_t to) {
    return unicode::graphemeClusters(profile.item.url.filename().native())
        .utf8Characters(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
}

// What two names write otherwise that still names the same part: one day in
// another order, or a start against the range it opens.
std::optional<std::pair<std::string, std::string>> writtenOtherwise(const FileProfile& audio, const FileProfile& video) {
    // Dereferences both production dates, so it may be called only once both are known to be set.
    const auto sameInstant = [&] {
        using namespace std::chrono;
        // The exact time counts only if both sides have one: 14:30 against 15:00 on one day
        // differs, while 14:30 against a bare day compares as the same day.
        if (audio.productionInstant && video.productionInstant) return *audio.productionDate == *video.productionDate;
        return floor<days>(*audio.productionDate) == floor<days>(*video.productionDate);
    };
    // The order of the tests matters: the dates are checked for presence before sameInstant reads
    // them, and the ranges before the spans are cut.
    if (audio.productionDate && video.productionDate && audio.productionDateRange && video.productionDateRange &&
        sameInstant()) {
        const std::string a = writtenSpan(audio, audio.productionDateRange->lowerBound, audio.productionDateRange->upperBound);
        const std::string v = writtenSpan(video, video.productionDateRange->lowerBound, video.productionDateRange->upperBound);
        // The same date in the same spelling is nothing to report, so the code goes on to look for
        // a range.
        if (a != v) return std::pair{std::string("match.evidence.nameSameDay"), evidencePairedValues(a, v)};
    }
    // The start, and its range written with both ends.
    const auto range = [](const FileProfile& profile) -> std::optional<std::pair<std::string, std::string>> {
        const auto runs = DeduzEzuruEngine::numberRuns(profile);
        // Starts at the second run because a range end needs the run before it as its start.
        for (std::size_t i = 1; i < runs.size(); ++i) {
            if (!runs[i].rangeEnd) continue;
            const auto& t = profile.rangedTokens;
            // Returns the digits of the start for the comparison and the whole range as written
            // for display: runs 010 and 020 from "010-020" give "010" and "010-020". Only the
            // first range of a name is used.
            return std::pair{runs[i - 1].digits,
                             writtenSpan(profile, t[runs[i - 1].first].range.lowerBound, t[runs[i].end - 1].range.upperBound)};
        }
        return std::nullopt;
    };
    // Finds the first run with the same digits that is neither an attribute nor the end of a
    // range, and returns it as the name writes it.
    const auto startOf = [](const FileProfile& profile, const std::string& digits) -> std::optional<std::string> {
        for (const auto& run : DeduzEzuruEngine::numberRuns(profile))
            if (!run.attribute && !run.rangeEnd && run.digits == digits)
                return writtenSpan(profile, profile.rangedTokens[run.first].range.lowerBound,
                                   profile.rangedTokens[run.end - 1].range.upperBound);
        return std::nullopt;
    };
    const std::string key = "match.evidence.nameRangeStart";
    // Applies only if exactly one side has a range; two ranges are not compared here. A range
    // 010-020 in the video name and a plain 010 in the audio name read "010 ↔ 010-020".
    if (const auto picture = range(video); picture && !range(audio))
        if (const auto start = startOf(audio, picture->first)) return std::pair{key, evidencePairedValues(*start, picture->second)};
    // The mirrored case. The range now belongs to the audio and therefore goes on the left.
    if (const auto mix = range(audio); mix && !range(video))
        if (const auto start = startOf(video, mix->first)) return std::pair{key, evidencePairedValues(mix->second, *start)};
    return std::nullopt;
}

std::int64_t evidenceNamePercent(double similarity) {
    // Written as a negated comparison so that NaN also gives 0. Values above 1 are capped: 0.876
    // gives 88 and 1.3 gives 100.
    if (!(similarity > 0)) return 0;
    return static_cast<std::int64_t>(std::round(std::min(similarity, 1.0) * 100));
}

}  // namespace

// The raw value of the kind is part of the localization key, so a new kind also needs an entry
// under that key.
std::string localizedTitle(MatchEvidenceKind kind) {
    return localized("match.evidence." + std::string(rawValue(kind)));
}

std::string localizedTitle(MatchEvidenceState state) {
    return localized("match.evidence." + std::string(evidenceStateRawValue(state)));
}

namespace DeduzEzuruEngine {

std::string distinctFileName(const MatchURL& shown, const MatchURL& beside) {
    std::filesystem::path name = shown.filename(), other = beside.filename();
    std::filesystem::path shownFolder = shown.parent_path(), besideFolder = beside.parent_path();
    // Both paths climb in step, so folders at the same distance from the file are compared. For
    // two identical paths the loop ends once the shown folder has no relative part left.
    while (name == other && shownFolder.has_relative_path()) {
        name = shownFolder.filename() / name;
        other = besideFolder.filename() / other;
        shownFolder = shownFolder.parent_path();
        besideFolder = besideFolder.parent_path();
    }
    return name.native();
}

std::vector<MatchEvidence> buildEvidence(const MatchItem& audioItem, const FileProfile& audio,
                                         const MatchItem& videoItem, const FileProfile& video, const PairScore& score,
                                         const std::optional<FingerprintEvidence>& evaluatedFingerprint,
                                         bool fingerprintsCompared) {
    std::vector<MatchEvidence> evidence;
    // Each line is marked as blocking when its kind is the one the score names, so callers of this
    // lambda need not set the mark themselves.
    const auto append = [&](MatchEvidenceKind kind, MatchEvidenceState state, std::string detail) {
        evidence.push_back({kind, state, std::move(detail), score.blockingEvidence == kind});
    };
    const std::string unknown = localized("match.evidence.unknown");

    // Length.
    {
        // The difference serves only as text; the state comes from the score, so a line can show a
        // small difference and still be neutral.
        const auto difference =
            evidenceRuntimeDifference(runtimeHypotheses(audioItem, audio), runtimeHypotheses(videoItem, video));
        std::string detail =
            difference ? localizedFormat("match.evidence.delta", {formatFixed(*difference, 2)}) : unknown;
        MatchEvidenceState state = score.lengthEvidence ? MatchEvidenceState::supports : MatchEvidenceState::neutral;
        // Must follow the assignment above, because a blocking duration overrides whatever the
        // length evidence says.
        if (score.blockingEvidence == MatchEvidenceKind::duration) state = MatchEvidenceState::conflicts;
        append(MatchEvidenceKind::duration, state, std::move(detail));
    }

    // Name.
    {
        const auto writtenName = [](const MatchURL& url) {
            // Both names go through the same clean-up, so an extension, an invisible format
            // character or a decomposed accent does not make them differ.
            return unicode::composed(NameText::withoutFormatCharacters(withoutPathExtension(url.filename().string())));
        };
        // Names alike but for case are one name only where case does not
        // hold the pair back.
        const std::string audioName = writtenName(audioItem.url), videoName = writtenName(videoItem.url);
        // In an excluded pair, names that differ only in case fail this test and are shown as not
        // evaluated.
        if (audioName == videoName ||
            (!score.excluded && unicode::lowercased(audioName) == unicode::lowercased(videoName))) {
            append(MatchEvidenceKind::name, MatchEvidenceState::supports, localized("match.evidence.exactName"));
        } else {
            const auto state = score.nameSimilarity > 0 ? MatchEvidenceState::supports : MatchEvidenceState::neutral;
            // Stays empty for an excluded pair, whose name line shows no percentage and no
            // comparison of numbers.
            const std::string apart = score.excluded ? std::string() : differingNumbers(audio, video);
            // Looked for only where the numbers agree, so at most one of the two additions is
            // present and the choice of text below has no overlap.
            const auto otherwise = score.excluded || !apart.empty() ? std::nullopt : writtenOtherwise(audio, video);
            const std::int64_t percent = evidenceNamePercent(score.nameSimilarity);
            append(MatchEvidenceKind::name, state,
                   score.excluded ? localized("match.evidence.notEvaluated")
                   : otherwise    ? localizedFormat(otherwise->first, {percent, otherwise->second})
                   : apart.empty() ? localizedFormat("match.evidence.nameValue", {percent})
                                   : localizedFormat("match.evidence.nameValueApart", {percent, apart}));
        }
    }

    // Version.
    if (audio.version && video.version) {
        // The state compares the normalized identities, while the text shows the versions as each
        // profile holds them, so two different spellings can still support the pair.
        const auto state = audio.versionIdentity == video.versionIdentity ? MatchEvidenceState::supports
                                                                          : MatchEvidenceState::conflicts;
        append(MatchEvidenceKind::version, state, evidencePairedValues(*audio.version, *video.version));
    } else {
        append(MatchEvidenceKind::version, MatchEvidenceState::neutral, unknown);
    }

    // Language.
    {
        // A name exists only for a code that is set, so the two codes can be dereferenced once
        // both names are known. If either has no name, the line stays neutral.
        const auto audioName = evidenceLanguageName(audio.language);
        const auto videoName = evidenceLanguageName(video.language);
        if (audioName && videoName) {
            const auto state = FileProfile::otherLanguages(*audio.language, *video.language) ? MatchEvidenceState::conflicts
                                                                                             : MatchEvidenceState::supports;
            append(MatchEvidenceKind::language, state, evidencePairedValues(*audioName, *videoName));
        } else {
            append(MatchEvidenceKind::language, MatchEvidenceState::neutral, unknown);
        }
    }

    // A blocking episode or motif shows only when it is what holds the pair back.
    if (score.blockingEvidence == MatchEvidenceKind::instance || score.blockingEvidence == MatchEvidenceKind::motif) {
        // Shows the first note as the explanation, so whoever fills the score's notes must put the
        // reason for blocking at the front.
        append(*score.blockingEvidence, MatchEvidenceState::conflicts,
               score.notes.empty() ? localized("match.evidence.noAgreement") : score.notes.front());
    }

    // Role.
    switch (audio.role) {
        // The line judges the audio's role alone. A stem gets its own note but stays neutral, so
        // it neither supports nor conflicts.
        case AudioRole::stem: append(MatchEvidenceKind::role, MatchEvidenceState::neutral, noteText("match.note.stem")); break;
        // The three kinds of finished mix share one note and count as support.
        case AudioRole::webMix:
        case AudioRole::broadcastMix:
        case AudioRole::fullMix:
            append(MatchEvidenceKind::role, MatchEvidenceState::supports, noteText("match.note.fullMix"));
            break;
        case AudioRole::bareTitle:
        case AudioRole::neutral: append(MatchEvidenceKind::role, MatchEvidenceState::neutral, unknown); break;
    }

    // Fingerprint: an excluded pair was never compared, so compare it here.
    {
        // An excluded pair that was compared after all keeps the result passed in, so the
        // comparison is not done twice.
        const auto fingerprint = score.excluded && !fingerprintsCompared
                                     ? fingerprintEvidence(audioItem.audioFingerprint, videoItem.audioFingerprint)
                                     : evaluatedFingerprint;
        // Tested before the result itself, because a blocking fingerprint must show as a conflict
        // even if a comparison result exists.
        if (score.blockingEvidence == MatchEvidenceKind::fingerprint) {
            // The picture carries another mix's sound: that is what keeps the pair apart.
            append(MatchEvidenceKind::fingerprint, MatchEvidenceState::conflicts,
                   score.notes.empty() ? localized("match.evidence.noAgreement") : score.notes.front());
        } else if (!fingerprint) {
            // Without a result, the first fitting explanation wins: a silent picture, then two
            // fingerprints that do not agree, then a sound too short to measure, and last a
            // measurement not yet there. Silence goes first because a silent picture may have a
            // fingerprint too and would otherwise read as disagreement.
            const bool bothMeasured = audioItem.audioFingerprint && videoItem.audioFingerprint;
            const bool silentPicture = videoItem.audioFingerprint && isSilentFingerprint(*videoItem.audioFingerprint);
            // Under eight frames no fingerprint is taken at all: the names
            // alone decide, and the line says so rather than that it waits.
            const auto tooShort = [](const MatchItem& item) {
                // Needs a known duration: 0.5 seconds without a fingerprint is too short, while
                // exactly 0.8 or an unknown length is not.
                return !item.audioFingerprint && item.duration && *item.duration < shortestFingerprintedSeconds;
            };
            const bool unmeasurable = !bothMeasured && (tooShort(audioItem) || tooShort(videoItem));
            append(MatchEvidenceKind::fingerprint, MatchEvidenceState::neutral,
                   localized(silentPicture  ? "match.evidence.silentPicture"
                             : bothMeasured ? "match.evidence.noAgreement"
                             : unmeasurable ? "match.evidence.tooShortToMeasure"
                                            : "match.evidence.notMeasured"));
        } else if (fingerprint->tier == FingerprintTier::decisive) {
            // Only the decisive tier shows the offset between the two sounds; any other result
            // gets the general note on similarity below.
            append(MatchEvidenceKind::fingerprint, MatchEvidenceState::supports,
                   fingerprintNote(fingerprint->offsetSeconds));
        } else {
            append(MatchEvidenceKind::fingerprint, MatchEvidenceState::supports,
                   noteText("match.note.fingerprintSimilar"));
        }
    }

    // Exactly 0.6 is not enough, and a lower value adds no line at all, since a different folder
    // is not held against the pair.
    if (score.folderSimilarity > 0.6)
        append(MatchEvidenceKind::context, MatchEvidenceState::supports, noteText("match.note.sameFolder"));

    // Learned evidence with a delta of zero or below is shown as neutral and not as a conflict.
    if (score.learnedEvidence) {
        append(MatchEvidenceKind::learned,
               score.learnedEvidence->delta > 0 ? MatchEvidenceState::supports : MatchEvidenceState::neutral,
               score.learnedEvidence->note);
    }
    return evidence;
}

}  // namespace DeduzEzuruEngine
}  // namespace tarvello
