/*
 * Scores how well an audio mix fits a picture, as a sum of weighted terms with the notes that
 * explain it. pairScore first runs a chain of exclusions, each of which returns at once with its
 * blocking evidence. A pair that passes gathers length, name, attribute, folder and role terms,
 * then bonuses and penalties. PairScoreTable holds finished scores by audio and video index;
 * within a row that was added, a pair without an entry reads as excluded. Note texts come from a
 * cache behind a mutex that callers share.
 */
#include <algorithm>
#include <cmath>
#include <mutex>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Matching/DeduzEzuruEvidenceLabels.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"
#include "Tarvello/Matching/DeduzEzuruNameText.h"
#include "Tarvello/Media/LengthDifferenceEvaluation.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello::DeduzEzuruEngine {
namespace {

// In seconds. It bounds the picture's lead-in both where spot names of different length are
// compared and where equal lead-ins earn a bonus.
constexpr double longestUsableLead = 2.0;
constexpr double spotLeadAllowance = 0.6;
// Stands in when either side has no usable reading. It lies below 0.65, the lowest term a gap
// within tolerance can get, so an unknown length never beats a measured one that fits.
constexpr double unknownLengthTerm = 0.5;
constexpr double programmeWithoutAttributeTerm = 0.4;
constexpr double prerollLeadAgreement = 0.04;
constexpr double prerollDurationAgreement = 0.002;
// Ceiling for the audio signature and the slate together: a strong signature (0.06) beside a slate
// worth 0.05 adds 0.08, not 0.11.
constexpr double supportingEvidenceCap = 0.08;
constexpr double motifPenalty = 0.09;

std::set<std::string> tokensWithin(const std::set<std::string>& tokens, const std::set<std::string>& set) {
    std::set<std::string> out;
    for (const std::string& token : tokens)
        if (set.contains(token)) out.insert(token);
    return out;
}

bool tokensMeet(const std::set<std::string>& a, const std::set<std::string>& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& t) { return b.contains(t); });
}

PairScore excludedPairScore(MatchEvidenceKind kind, std::string_view noteKey) {
    PairScore score = emptyExcludedScore();
    score.notes = {matchNoteText(noteKey)};
    score.blockingEvidence = kind;
    return score;
}

// Readings that a length comparison can use: finite, not below zero.
std::vector<RuntimeHypothesis> usableLengthReadings(const MatchItem& item, const FileProfile& profile) {
    std::vector<RuntimeHypothesis> readings = runtimeHypotheses(item, profile);
    // The finiteness test also removes NaN, which would pass a plain "below zero" test. A reading
    // of exactly zero stays.
    std::erase_if(readings, [](const RuntimeHypothesis& h) { return !std::isfinite(h.value) || h.value < 0; });
    return readings;
}

std::vector<RuntimeHypothesis> withoutNominalReadings(const std::vector<RuntimeHypothesis>& readings) {
    std::vector<RuntimeHypothesis> out;
    for (const RuntimeHypothesis& h : readings)
        if (h.source != RuntimeSource::nominal) out.push_back(h);
    return out;
}

bool hasUsableDuration(const MatchItem& item) { return item.duration && std::isfinite(*item.duration); }

// A short spot name against a longer one only when the picture's silent
// lead-in makes up the difference.
bool spotLengthsAllowed(const FileProfile& audio, const MatchItem& videoItem, const FileProfile& video) {
    // Both spot lengths must be present, since they are dereferenced unchecked here; pairScore
    // tests them before it calls.
    const auto audioSeconds = FileProfile::spotLengthSeconds(*audio.spotLength);
    const auto videoSeconds = FileProfile::spotLengthSeconds(*video.spotLength);
    if (!audioSeconds || !videoSeconds || !(*audioSeconds < *videoSeconds) || FileProfile::isAudioFile(videoItem))
        return false;
    if (!videoItem.edgeTrims) return false;
    const double lead = videoItem.edgeTrims->leading;
    // Written as a negated range so that a NaN lead is refused too.
    if (!(lead > 0 && lead <= longestUsableLead)) return false;
    // Only a lead-in known not to be silent refuses; where nothing is known about it, the check
    // goes on.
    if (videoItem.embeddedLeadInSilent && !*videoItem.embeddedLeadInSilent) return false;
    // A 28 s mix on a 30 s picture with a lead of 1.6 s leaves 30 - 1.6 - 28 = 0.4 and passes;
    // with a lead of 1 s it leaves 1 and fails.
    return std::fabs(*videoSeconds - lead - *audioSeconds) <= spotLeadAllowance;
}

// Each agreement is scaled by the slate's confidence, and a disagreement costs nothing. Shared
// tokens give 0.025 each up to 0.07, so a third one adds only 0.02. At confidence 1 the sum can
// reach 0.15, which pairScore then caps.
double slateSupportOf(const FileProfile& audio, const std::set<std::string>& audioTokens, const VisualSlateEvidence& slate) {
    const double c = slate.confidence;
    double u = 0;
    const auto k = static_cast<double>(
        std::count_if(slate.tokens.begin(), slate.tokens.end(), [&](const std::string& t) { return audioTokens.contains(t); }));
    if (k > 0) u += c * std::min(k * 0.025, 0.07);
    if (audio.spotLength && slate.spotLength && *audio.spotLength == *slate.spotLength) u += c * 0.025;
    if (audio.language && slate.language && *audio.language == *slate.language) u += c * 0.02;
    if (audio.versionIdentity && slate.version && VersionIdentity::parse(slate.version) == audio.versionIdentity)
        u += c * 0.035;
    return u;
}

}  // namespace

// Adds the joined spellings of neighbouring tokens to the core tokens, so that a word written in
// two parts on one side can meet the same word written as one on the other.
std::set<std::string> extendedNameTokens(const FileProfile& profile) {
    std::set<std::string> tokens = profile.coreTokens;
    for (const auto& entry : profile.adjacentJoinSpans) tokens.insert(entry.first);
    return tokens;
}

// Drops a motif whose counted word is also an instance word. Such words are already judged by the
// instance relation and would otherwise count again as a motif conflict or a missing motif.
std::set<std::string> effectiveMotifTokens(const std::set<std::string>& motifTokens,
                                           const std::set<std::string>& instanceWords) {
    std::set<std::string> out;
    for (const std::string& token : motifTokens)
        if (!instanceWords.contains(countedWord(token))) out.insert(token);
    return out;
}

// Looks a key up once and keeps its text for the life of the process, so a later change of
// language does not reach keys already used. The lock is held while localized runs, so that call
// must not come back here: the mutex is not recursive. The text is returned as a copy, made under
// the lock.
std::string matchNoteText(std::string_view key) {
    static std::mutex mutex;
    static std::map<std::string, std::string, std::less<>> texts;
    const std::lock_guard lock(mutex);
    auto at = texts.find(key);
    if (at == texts.end()) at = texts.emplace(std::string(key), localized(key)).first;
    return at->second;
}

PairScore emptyExcludedScore() {
    PairScore score;
    score.excluded = true;
    return score;
}

// Finds the language written last at or after the start token: a later hit replaces an earlier
// one. A negative start counts as 0, and a start past the end gives none.
std::optional<std::string> languageCode(const FileProfile& profile, std::int64_t start) {
    std::optional<std::string> code;
    const auto& tokens = profile.rangedTokens;
    for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(start, 0)); i < tokens.size(); ++i)
        if (auto found = FileProfile::languageAt(tokens, i)) {
            code = std::move(found->first);
            // Moves to the end index of the hit, and the loop's own increment then steps past it,
            // so the tokens of one language are not read again as another.
            i = found->second;
        } else if (profile.runLanguageToken == i && profile.possibleLanguage) {
            code = profile.possibleLanguage->first;
        }
    return code;
}

PairScore pairScore(const MatchItem& audioItem, const FileProfile& audio, const MatchItem& videoItem,
                    const FileProfile& video, const ScoringInputs& inputs) {
    // Exclusions. A mix whose sound is the picture's own guide track belongs
    // to it whatever its name says; only the lengths may still part them.
    const bool guide = inputs.guides && inputs.guides->isGuide(audioItem.url, videoItem.url);
    // From here the order of the checks decides which reason is shown, since the first that
    // applies returns. A guide pair skips the checks on instance, writing, language, version,
    // motif and identity, but not those on length.
    const InstanceRelation relation = instanceRelation(audio, video, inputs.instanceWords);
    if (relation == InstanceRelation::conflict && !guide)
        return excludedPairScore(MatchEvidenceKind::instance, "match.note.otherInstance");
    // Case alone never makes two files one, nor do partings alone: where files
    // of one side are named alike but for these, a mix goes only with the
    // picture written as it is.
    if (!guide)
        if (const auto otherWriting = otherWritingOfTwinName(audio, video, inputs.distinguished))
            return excludedPairScore(MatchEvidenceKind::instance, *otherWriting);
    // A picture whose sound is another mix of the drop is that mix's: a mix
    // that sounds otherwise is no second mix of it, whatever the names say.
    if (const MatchURL* carried = inputs.guides ? inputs.guides->guideOfAnotherMix(audioItem, audio, videoItem) : nullptr) {
        PairScore score = emptyExcludedScore();
        score.notes = {localizedFormat("match.note.carriesAnotherMix", {distinctFileName(*carried, audioItem.url)})};
        score.blockingEvidence = MatchEvidenceKind::fingerprint;
        return score;
    }

    // Spot lengths written in the names part two files only while a duration is missing on either
    // side. With both known, the measured gap further down decides instead.
    if ((!hasUsableDuration(audioItem) || !hasUsableDuration(videoItem)) && audio.spotLength && video.spotLength &&
        *audio.spotLength != *video.spotLength && !spotLengthsAllowed(audio, videoItem, video))
        return excludedPairScore(MatchEvidenceKind::duration, "match.note.otherLength");

    // Languages are read only after the tokens both names begin with, so a language word in a
    // common title cannot part them or stand for the file's own language.
    const std::int64_t sharedLead = commonTokenPrefixLength(audio, video);
    const auto audioLanguage = languageCode(audio, sharedLead), videoLanguage = languageCode(video, sharedLead);
    if (audioLanguage && videoLanguage && FileProfile::otherLanguages(*audioLanguage, *videoLanguage) && !guide)
        return excludedPairScore(MatchEvidenceKind::language, "match.note.otherLanguage");

    if (audio.versionIdentity && video.versionIdentity && *audio.versionIdentity != *video.versionIdentity && !guide)
        return excludedPairScore(MatchEvidenceKind::version, "match.note.otherVersion");
    // An older version of a mix beside its newer one goes only on a picture
    // that writes the older version: the newer one is the mix to lay in.
    if (const auto newer = inputs.newerVersions.find(audioItem.url); newer != inputs.newerVersions.end() && !guide &&
                                                                      !(audio.versionIdentity && video.versionIdentity)) {
        PairScore score = emptyExcludedScore();
        score.notes = {localizedFormat("match.note.newerVersionInDrop", {distinctFileName(newer->second, audioItem.url)})};
        score.blockingEvidence = MatchEvidenceKind::version;
        return score;
    }

    const std::set<std::string> effectiveMotifs = effectiveMotifTokens(inputs.motifTokens, inputs.instanceWords);
    const std::set<std::string> audioTokens = extendedNameTokens(audio), videoTokens = extendedNameTokens(video);
    const std::set<std::string> audioMotifs = tokensWithin(audioTokens, effectiveMotifs);
    const std::set<std::string> videoMotifs = tokensWithin(videoTokens, effectiveMotifs);
    // A conflict needs motifs on both sides with none in common. If only the picture has one, the
    // pair stays and pays the missing-motif penalty near the end.
    if (!audioMotifs.empty() && !videoMotifs.empty() && !tokensMeet(audioMotifs, videoMotifs) && !guide)
        return excludedPairScore(MatchEvidenceKind::motif, "match.note.motifConflict");

    // Names whose identities differ name two items: one letter, one digit, a
    // look-alike of another script or a symbol that each writes and the other
    // does not. A name that adds a letter, a number or a symbol to the
    // identity of a file whose own item's name the run holds (Spot03_A_mix
    // beside Spot03_mix, on Spot03_pic) names another item too.
    if (!guide) {
        const NameIdentity identity = nameIdentity(audio, video);
        // True if each unit is a single character or a number of any length, such as "A" or "12".
        // An empty list passes, so a side that adds nothing does not stand in the way.
        const auto marks = [](const std::vector<std::string>& units) {
            return std::all_of(units.begin(), units.end(), [](const std::string& unit) {
                return NameText::characterCount(unit) == 1 || NameText::allNumeric(unit);
            });
        };
        // The lookups cross over on purpose: another mix that bears the picture's identity, or a
        // picture that bears this mix's identity, shows that the bare and the marked name are two
        // items. Without such a neighbour an added letter or number is tolerated.
        const bool ownItemBeside = identity.relation == NameIdentity::Relation::omits &&
                                   marks(identity.onlyFirst) && marks(identity.onlySecond) &&
                                   (inputs.audioIdentities.contains(video.identityKey) ||
                                    inputs.videoIdentities.contains(audio.identityKey));
        if (identity.relation == NameIdentity::Relation::differs || ownItemBeside)
            return excludedPairScore(MatchEvidenceKind::instance, "match.note.otherItem");
    }

    PairScore score;
    std::vector<std::string>& notes = score.notes;

    // Length term.
    double l = unknownLengthTerm;
    std::vector<RuntimeHypothesis> audioReadings = usableLengthReadings(audioItem, audio);
    std::vector<RuntimeHypothesis> videoReadings = usableLengthReadings(videoItem, video);
    if (!audioReadings.empty() && !videoReadings.empty()) {
        // Nominal readings give way only when both sides still have a measured one; otherwise all
        // readings stay, so that a side with nothing but a nominal length can still be compared.
        auto measuredAudio = withoutNominalReadings(audioReadings), measuredVideo = withoutNominalReadings(videoReadings);
        if (!measuredAudio.empty() && !measuredVideo.empty()) {
            audioReadings = std::move(measuredAudio);
            videoReadings = std::move(measuredVideo);
        }
        double gap = std::numeric_limits<double>::infinity();
        bool programme = false;
        for (const RuntimeHypothesis& a : audioReadings) {
            for (const RuntimeHypothesis& v : videoReadings) {
                const double difference = std::fabs(a.value - v.value);
                // The closest pair of readings sets the gap. The strict comparison keeps the first
                // pair on a tie, so the order of the readings can decide whether the programme
                // rule below applies.
                if (difference < gap) {
                    gap = difference;
                    programme = a.source == RuntimeSource::program || v.source == RuntimeSource::program;
                }
            }
        }
        const std::int64_t q = LengthDifferenceEvaluation::quarterFrames(videoItem.frameRate, gap);
        if (q == 0) {
            l = 1;
            score.durationClass = DurationClass::exact;
            notes.push_back(matchNoteText("match.note.exactLength"));
        } else {
            // The frame tolerance is held to 0 to 999 quarter frames; a missing tolerance in
            // seconds counts as 0.
            const std::int64_t t = std::clamp<std::int64_t>(inputs.toleranceQuarterFrames, 0, 999);
            const double s = inputs.toleranceSeconds.value_or(0);
            // Either tolerance is enough to keep the pair: it is excluded only when the gap
            // exceeds both.
            if (t < q && gap > s) return excludedPairScore(MatchEvidenceKind::duration, "match.note.lengthFarOff");
            // A missing rate, or one not above 1, would give no sensible frame length, so 25
            // frames per second is used in its place.
            const bool usableRate = videoItem.frameRate && *videoItem.frameRate > 1;
            double allowance = static_cast<double>(t) * quarterFrameDuration(usableRate ? videoItem.frameRate : 25.0);
            if (inputs.toleranceSeconds) allowance = std::max(allowance, s);
            // Keeps the divisor on the next line above zero when both tolerances are zero.
            allowance = std::max(allowance, 1e-9);
            // Falls from 0.9 to 0.65 as the gap fills the allowance: a gap of 0.02 s in an
            // allowance of 0.04 s gives 0.9 - 0.25 * 0.5 = 0.775. The cap matters because rounding
            // to quarter frames can admit a gap slightly over the allowance.
            l = 0.9 - 0.25 * std::min(gap / allowance, 1.0);
            score.durationClass = DurationClass::withinTolerance;
            notes.push_back(matchNoteText("match.note.closeLength"));
        }
        // A programme length alone is weak, as many unrelated files can share it. Without a common
        // token, spot length or language it loses even an exact match: the term drops to 0.4 and
        // the duration class to unknown.
        if (programme) {
            const bool sharedSpot = audio.spotLength && video.spotLength && *audio.spotLength == *video.spotLength;
            const bool sharedLanguage = audio.language && video.language && *audio.language == *video.language;
            if (!tokensMeet(audioTokens, videoTokens) && !sharedSpot && !sharedLanguage) {
                notes.push_back(matchNoteText("match.note.programNeedsAttribute"));
                l = programmeWithoutAttributeTerm;
                score.durationClass = DurationClass::unknown;
            } else {
                notes.push_back(matchNoteText("match.note.programAfterBlack"));
            }
        }
        // Set even where the programme rule has lowered the term, so the note about missing length
        // evidence appears only if the readings could not be compared at all.
        score.lengthEvidence = true;
    }

    // Shared words, name, attributes, folder and role.
    const std::int64_t shared = tokenSimilarity(audio.coreTokens, video.coreTokens).shared;
    if (shared >= 1) notes.push_back(localizedFormat("match.note.sharedName", {shared}));
    // The file count is raised to at least 1 so that the weighting by token frequency never works
    // with an empty run.
    const double n = weightedNameSimilarity(audio, video, inputs.tokenFrequencies, std::max<std::int64_t>(inputs.fileCount, 1));

    // One sum collects the weight of the attributes both sides write, the other the weight of
    // those that agree. An attribute written on one side only counts in neither.
    double m = 0, w = 0;
    if (audio.spotLength && video.spotLength) {
        m = 1;
        if (*audio.spotLength == *video.spotLength) {
            w = 1;
            notes.push_back(noteText("match.note.sameLength"));
        }
    }
    if (audio.language && video.language) {
        m += 1;
        if (*audio.language == *video.language) {
            w += 1;
            notes.push_back(noteText("match.note.sameLanguage"));
        }
    }
    if (audio.versionIdentity && video.versionIdentity) {
        m += 0.5;
        if (*audio.versionIdentity == *video.versionIdentity) {
            w += 0.5;
            notes.push_back(noteText("match.note.sameVersion"));
        }
    }
    // With nothing to compare the term is a neutral 0.1, the same as half agreement. Equal spot
    // length and version but another language give 1.5 / 2.5 * 0.2 = 0.12.
    const double attributes = m > 0 ? w / m * 0.2 : 0.1;

    const double f = folderSimilarity(audio, video);
    if (f > 0.6) notes.push_back(matchNoteText("match.note.sameFolder"));

    double r = 0;
    // A web or broadcast mix earns 0.15 on a picture for its own medium and 0.09 on any other,
    // just under a plain full mix at 0.1. A stem loses 0.3 but is not excluded.
    switch (audio.role) {
        case AudioRole::webMix:
            r = video.medium == TargetMedium::web ? 0.15 : 0.09;
            notes.push_back(matchNoteText("match.note.fullMix"));
            break;
        case AudioRole::broadcastMix:
            r = video.medium == TargetMedium::broadcast ? 0.15 : 0.09;
            notes.push_back(matchNoteText("match.note.fullMix"));
            break;
        case AudioRole::fullMix:
            r = 0.1;
            notes.push_back(matchNoteText("match.note.fullMix"));
            break;
        case AudioRole::bareTitle: r = 0.04; break;
        case AudioRole::neutral: r = 0; break;
        case AudioRole::stem:
            r = -0.3;
            notes.push_back(matchNoteText("match.note.stem"));
            break;
    }
    // With folder, length and name at 1, full attributes and a role of 0.15 the sum is 0.12 + 0.68
    // + 0.2 + 0.15 = 1.15. The total is therefore no fraction of 1, and nothing caps it from
    // above.
    double total = f * 0.12 + (l * 0.34 + n * 0.34 + attributes) + r;

    // Bonuses.
    if (relation == InstanceRelation::anchor) {
        notes.push_back(matchNoteText("match.note.instanceAnchor"));
        total += 0.08;
    }
    // Lead-ins that agree within 0.04 s count only if the whole durations also agree within 0.002
    // s. A lead of zero on either side is no evidence.
    if (audioItem.edgeTrims && videoItem.edgeTrims && hasUsableDuration(audioItem) && hasUsableDuration(videoItem)) {
        const double audioLead = audioItem.edgeTrims->leading, videoLead = videoItem.edgeTrims->leading;
        if (audioLead > 0 && videoLead > 0 && videoLead <= longestUsableLead &&
            std::fabs(audioLead - videoLead) <= prerollLeadAgreement &&
            std::fabs(*audioItem.duration - *videoItem.duration) <= prerollDurationAgreement) {
            notes.push_back(matchNoteText("match.note.prerollMatch"));
            total += 0.06;
        }
    }

    double u = 0;
    switch (temporalEvidence(audioItem.audioSignature, videoItem.audioSignature)) {
        case AudioEvidence::medium:
            u = 0.03;
            notes.push_back(matchNoteText("match.note.audioEvidenceMedium"));
            break;
        case AudioEvidence::strong:
            u = 0.06;
            notes.push_back(matchNoteText("match.note.audioEvidenceStrong"));
            break;
        case AudioEvidence::none: break;
    }
    if (const auto& slate = videoItem.visualSlateEvidence; slate && slate->confidence > 0)
        u += slateSupportOf(audio, audioTokens, *slate);
    total += std::min(u, supportingEvidenceCap);

    // If the run has guides, their evidence is used and the two fingerprints are not compared
    // here; without them the comparison is made on the spot.
    if (const auto fingerprint = inputs.guides ? inputs.guides->evidence(audioItem.url, videoItem.url)
                                               : fingerprintEvidence(audioItem.audioFingerprint, videoItem.audioFingerprint)) {
        if (fingerprint->tier == FingerprintTier::decisive) {
            notes.push_back(fingerprintNote(fingerprint->offsetSeconds));
            total += fingerprintDecisiveBonus;
            score.fingerprintDecisive = true;
        } else {
            notes.push_back(matchNoteText("match.note.fingerprintSimilar"));
            total += fingerprintSupportiveBonus;
        }
        // The offset is passed on only when it is reliable, although the decisive note above may
        // already show it.
        if (fingerprint->offsetReliable) score.fingerprintOffset = fingerprint->offsetSeconds;
        score.evaluatedFingerprint = fingerprint;
    }

    if (auto learned = learnedRuleAdjustment(audio, video, inputs.learnedRules)) {
        // The note and the delta have to be read before the last line of this block moves the rule
        // into the score.
        notes.push_back(learned->note);
        total += learned->delta;
        score.learnedEvidence = std::move(learned);
    }

    // Counts motifs the picture writes and the mix lacks, each costing 0.09. The picture's side
    // uses core tokens only, so a joined spelling is not charged on top of its parts, while the
    // mix may satisfy a motif with a joined one.
    const auto missing = std::count_if(video.coreTokens.begin(), video.coreTokens.end(), [&](const std::string& t) {
        return effectiveMotifs.contains(t) && !audioTokens.contains(t);
    });
    total -= motifPenalty * static_cast<double>(missing);

    if (!score.lengthEvidence) notes.push_back(matchNoteText("match.note.noLengthEvidence"));
    // notes refers to score.notes, so this assignment changes the result itself.
    notes = uniqueNotes(notes);
    // A stem or missing motifs can push the sum below zero; the score stops at 0 and the pair
    // still does not count as excluded.
    score.score = std::max(total, 0.0);
    score.nameSimilarity = n;
    score.folderSimilarity = f;
    return score;
}

// Maps each outdated mix straight to the newest of its group: of v1, v2 and v3 both older ones
// point to v3. Mixes that tie for newest are not listed, and the same name in another folder forms
// a group of its own.
std::map<MatchURL, MatchURL> outdatedMixVersions(const std::vector<ProfiledItem>& audios) {
    // The versions of one mix by their name without its version, in their folder.
    std::map<std::pair<std::string, std::string>, std::vector<const ProfiledItem*>> versions;
    // The groups hold pointers into audios, which stay valid because the list is not changed here.
    // Files without a versionless name are left out, or they would all fall into one group.
    for (const ProfiledItem& audio : audios)
        if (!audio.second.versionlessName.empty())
            versions[{audio.first.url.parent_path().native(), audio.second.versionlessName}].push_back(&audio);
    std::map<MatchURL, MatchURL> outdated;
    for (const auto& [name, group] : versions) {
        if (group.size() < 2) continue;
        // No version is older than any; of two the higher number, then letter.
        const auto older = [](const ProfiledItem* a, const ProfiledItem* b) { return a->second.versionIdentity < b->second.versionIdentity; };
        const ProfiledItem* newest = *std::max_element(group.begin(), group.end(), older);
        for (const ProfiledItem* audio : group)
            if (older(audio, newest)) outdated.emplace(audio->first.url, newest->first.url);
    }
    return outdated;
}

// The evidence is built from the finished score, so it has to come second. It is optional and does
// not alter the number.
PairScore pairScoreWithEvidence(const MatchItem& audioItem, const FileProfile& audio, const MatchItem& videoItem,
                                const FileProfile& video, const ScoringInputs& inputs, bool withEvidence) {
    PairScore score = pairScore(audioItem, audio, videoItem, video, inputs);
    if (withEvidence)
        score.evidence = buildEvidence(audioItem, audio, videoItem, video, score, score.evaluatedFingerprint);
    return score;
}

// Marks a row as scored even if no pair is kept in it; that is how "all excluded" differs from
// "not scored yet". Both vectors grow together, and a row that exists keeps its entries.
void PairScoreTable::addRow(std::size_t audio) {
    if (audio >= rows_.size()) hasRow_.resize(audio + 1, 0), rows_.resize(audio + 1);
    hasRow_[audio] = 1;
}

// Keeps the row sorted by video index, which the binary search in find relies on. A second score
// for the same pair replaces the first. Pointers and references taken from the table earlier may
// no longer be valid afterwards.
void PairScoreTable::keep(std::size_t audio, std::size_t video, PairScore score) {
    addRow(audio);
    Row& row = rows_[audio];
    const auto at = std::lower_bound(row.begin(), row.end(), video, [](const auto& entry, std::size_t v) { return entry.first < v; });
    if (at != row.end() && at->first == video) at->second = std::move(score);
    else row.emplace(at, video, std::move(score));
}

// Null both for a row never added and for a pair not kept; hasRow tells the two apart.
const PairScore* PairScoreTable::find(std::size_t audio, std::size_t video) const {
    if (!hasRow(audio)) return nullptr;
    const Row& row = rows_[audio];
    const auto at = std::lower_bound(row.begin(), row.end(), video, [](const auto& entry, std::size_t v) { return entry.first < v; });
    return at != row.end() && at->first == video ? &at->second : nullptr;
}

const PairScoreTable::Row& PairScoreTable::row(std::size_t audio) const {
    // One shared empty row lets the method return a reference for an index without a row.
    static const Row none;
    return hasRow(audio) ? rows_[audio] : none;
}

// Trusts the table only where the audio's row was added, and then takes a pair without an entry as
// excluded instead of scoring it again. A row must therefore be complete before this is called.
PairScore cachedPairScore(const MatchItem& audioItem, const FileProfile& audio, std::size_t audioAt,
                          const MatchItem& videoItem, const FileProfile& video, std::size_t videoAt,
                          const PairScoreTable& table, const ScoringInputs& inputs) {
    if (!table.hasRow(audioAt)) return pairScore(audioItem, audio, videoItem, video, inputs);
    return storedPairScore(audioAt, videoAt, table);
}

// A missing row reads as excluded here too, unlike in cachedPairScore. The fallback is one shared
// object without notes or blocking evidence; otherwise the reference points into the table and
// lasts only until that changes.
const PairScore& storedPairScore(std::size_t audio, std::size_t video, const PairScoreTable& table) {
    static const PairScore excluded = emptyExcludedScore();
    const PairScore* kept = table.find(audio, video);
    return kept ? *kept : excluded;
}

}  // namespace tarvello::DeduzEzuruEngine
