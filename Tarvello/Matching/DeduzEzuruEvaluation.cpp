/*
 * Picks the picture an audio file claims and, in the other direction, ranks the audio files that
 * could go with one picture. Evaluating an audio file filters the scored pairs, sorts the rest
 * with precedes, and claims on score alone where the lead is clear. Near ties pass through a fixed
 * series of preferences; the first that singles out a candidate ends the search, and if none does
 * the result is undecided and lists the top candidates. Candidates hold pointers into the caller's
 * lists, so those lists must outlive them.
 */
#include <algorithm>

#include "Tarvello/Matching/DeduzEzuruMatching.h"
#include "Tarvello/Media/Export/AudioRoleCatalog.h"

namespace tarvello::DeduzEzuruEngine {
namespace {

// The floor serves both directions: a best picture below it ends undecided, and an audio file
// below it is dropped from the ranking. A score of exactly 0.62 passes.
constexpr double claimableScore = 0.62;
// Used twice, and the two uses belong together: as the lead that settles a claim on score, and as
// the width of the group that enters the later tie preferences.
constexpr double clearScoreLead = 0.1;
// Limits only the list handed back with an undecided result; the choice itself is not cut to
// three.
constexpr std::size_t shownCandidates = 3;

int candidateAspectRank(const std::optional<AspectClass>& aspect) {
    return aspect ? static_cast<int>(*aspect) : -1;  // landscape 2, square 1, portrait 0, unknown last
}

// Collects the cut terms in normalized form as a set, so order and repetition in the name do not
// matter. A name without such a term gives an empty set, which equals any other empty set.
std::set<std::string> candidateCutTokens(const FileProfile& profile) {
    std::set<std::string> cuts;
    for (const std::string& token : profile.coreTokens) {
        std::string normal = normalizedToken(token);
        if (AudioRoleCatalog::cutVariantTerms().contains(normal)) cuts.insert(std::move(normal));
    }
    return cuts;
}

// A missing version on either side counts as compatible; only two known and different versions
// fail.
bool sameOrMissingVersion(const FileProfile& audio, const FileProfile& video) {
    return !audio.versionIdentity || !video.versionIdentity || *audio.versionIdentity == *video.versionIdentity;
}

Evaluation undecidedEvaluation(std::vector<MatchURL> candidates, std::vector<std::string> notes) {
    Evaluation evaluation;
    evaluation.reason = UnmatchedReason{UnmatchedReason::Ambiguous{std::move(candidates)}};
    evaluation.notes = std::move(notes);
    evaluation.confidence = MatchConfidence::medium;
    return evaluation;
}

// A picture already in use can still be claimed; the sharing flag is what tells the caller that
// this is not its first use.
Evaluation claimEvaluation(const PictureCandidate& candidate, const std::set<MatchURL>& takenPictures,
                   MatchConfidence confidence) {
    Evaluation evaluation;
    evaluation.claimURL = candidate.video->url;
    evaluation.sharesUsedVideo = takenPictures.contains(candidate.video->url);
    evaluation.confidence = confidence;
    return evaluation;
}

// Adds the note that names the deciding preference, which claims made on score alone do not carry.
Evaluation preferredClaim(const PictureCandidate& candidate, const std::set<MatchURL>& takenPictures,
                     MatchConfidence confidence, std::string_view noteKey) {
    Evaluation evaluation = claimEvaluation(candidate, takenPictures, confidence);
    evaluation.selectionNote = matchNoteText(noteKey);
    return evaluation;
}

MatchConfidence highUnlessUnknownClass(const PictureCandidate& candidate) {
    return candidate.cls == DurationClass::unknown ? MatchConfidence::medium : MatchConfidence::high;
}

}  // namespace

bool precedes(const PictureCandidate& a, const PictureCandidate& b) {
    if (a.cls != b.cls) return a.cls > b.cls;
    if (a.score != b.score) return a.score > b.score;
    const int aspectA = candidateAspectRank(FileProfile::effectiveAspect(*a.video, *a.profile));
    const int aspectB = candidateAspectRank(FileProfile::effectiveAspect(*b.video, *b.profile));
    if (aspectA != aspectB) return aspectA > aspectB;
    const std::string keyA = FileProfile::nameSortKey(a.video->url), keyB = FileProfile::nameSortKey(b.video->url);
    if (keyA != keyB) return keyA < keyB;
    return absoluteString(a.video->url) < absoluteString(b.video->url);
}

Evaluation evaluateAudio(const MatchItem& audioItem, const FileProfile& audio, const std::vector<ProfiledItem>& pictures,
                         const std::set<MatchURL>& takenPictures,
                         const std::map<MatchURL, std::vector<std::set<std::string>>>& claimedMotifs,
                         const std::set<std::string>& instanceWords, const std::set<std::string>& motifTokens,
                         bool trustMetadataCreationDate, const std::set<MatchPair>& rejectedPairs,
                         const std::vector<PairScore>& pairScores) {
    // Scores belong to pictures by position here, so the shorter list sets the length: with 5
    // pictures and 3 scores, only positions 0 to 2 are evaluated.
    std::vector<std::size_t> every(std::min(pictures.size(), pairScores.size()));
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
    return evaluateAudio(audioItem, audio, pictures, every, takenPictures, claimedMotifs, instanceWords, motifTokens,
                         trustMetadataCreationDate, rejectedPairs, pairScores);
}

// In this form pairScores runs parallel to scored, not to pictures: with scored holding 4 and 7,
// the second score belongs to picture 7.
Evaluation evaluateAudio(const MatchItem& audioItem, const FileProfile& audio, const std::vector<ProfiledItem>& pictures,
                         const std::vector<std::size_t>& scored, const std::set<MatchURL>& takenPictures,
                         const std::map<MatchURL, std::vector<std::set<std::string>>>& claimedMotifs,
                         const std::set<std::string>& instanceWords, const std::set<std::string>& motifTokens,
                         bool trustMetadataCreationDate, const std::set<MatchPair>& rejectedPairs,
                         const std::vector<PairScore>& pairScores) {
    const std::set<std::string> audioMotif = FileProfile::motifSignature(audio);

    std::vector<PictureCandidate> plausible;
    bool rejectedLeftOut = false, languageBlocked = false;
    for (std::size_t i = 0; i < scored.size() && i < pairScores.size(); ++i) {
        // A position beyond the picture list is skipped together with its score, so later entries
        // keep their pairing.
        if (scored[i] >= pictures.size()) continue;
        const auto& [video, profile] = pictures[scored[i]];
        const PairScore& s = pairScores[i];
        // Recorded before the exclusion test, because an excluded pair would otherwise leave no
        // trace of the language conflict for the final notes.
        if (s.blockingEvidence == MatchEvidenceKind::language) languageBlocked = true;
        if (s.excluded) continue;
        // Comes after the exclusion test, so the note about a remembered rejection appears only
        // for a pair that scoring had not already ruled out.
        if (!rejectedPairs.empty() && rejectedPairs.contains(MatchPair{audioItem.url, video.url})) {
            rejectedLeftOut = true;
            continue;
        }
        // A picture in use stays open to another audio file only if it has recorded motifs, no two
        // known versions contradict each other, and either nested motifs or an equal identity key
        // link the two.
        if (takenPictures.contains(video.url)) {
            const auto claimed = claimedMotifs.find(video.url);
            if (claimed == claimedMotifs.end()) continue;
            if (audio.versionIdentity && profile.versionIdentity && *audio.versionIdentity != *profile.versionIdentity)
                continue;
            // A name of no motif says nothing of the spot: it shares a picture
            // only where it names the picture's own item (003_ME on 003.mov),
            // however well its length fits another.
            const bool nested =
                !audioMotif.empty() && std::any_of(claimed->second.begin(), claimed->second.end(), [&](const auto& motif) {
                    // Nesting works both ways: {beach} fits a claimed {beach, night} and the
                    // reverse fits too, while {city} does not. Empty motifs are ruled out first
                    // because std::includes finds an empty set in every set.
                    return !motif.empty() &&
                           (std::includes(motif.begin(), motif.end(), audioMotif.begin(), audioMotif.end()) ||
                            std::includes(audioMotif.begin(), audioMotif.end(), motif.begin(), motif.end()));
                });
            // Two empty keys would compare equal, so the key must be present before equality means
            // the same item.
            const bool ownItem = !audio.identityKey.empty() && audio.identityKey == profile.identityKey;
            if (!nested && !ownItem) continue;
        }
        // Keeps addresses of elements of pictures, so that vector must not change while the
        // candidates are in use.
        plausible.push_back({&video, &profile, s.score, s.durationClass, s.excluded, s.notes, s.lengthEvidence,
                             s.fingerprintDecisive, s.fingerprintOffset});
    }

    // The reason is the same whatever emptied the list; the extra notes tell whether a remembered
    // rejection or a language conflict took part.
    if (plausible.empty()) {
        Evaluation evaluation;
        evaluation.reason = UnmatchedReason{UnmatchedReason::NoLengthMatch{}};
        evaluation.confidence = MatchConfidence::medium;
        evaluation.notes.push_back(matchNoteText("match.note.noPlausible"));
        if (rejectedLeftOut) evaluation.notes.push_back(matchNoteText("match.note.rejectedMemory"));
        if (languageBlocked) evaluation.notes.push_back(matchNoteText("match.note.otherLanguage"));
        return evaluation;
    }

    // Everything below relies on this order. The reference to the front and the later pointers
    // stay valid only because plausible is not changed again.
    std::stable_sort(plausible.begin(), plausible.end(), precedes);
    const PictureCandidate& best = plausible.front();
    std::vector<MatchURL> top;
    for (std::size_t i = 0; i < plausible.size() && i < shownCandidates; ++i) top.push_back(plausible[i].video->url);

    // Length evidence is a precondition for every claim: a best candidate at 0.95 without it still
    // ends undecided, with its own notes.
    if (!best.lengthEvidence) return undecidedEvaluation(top, best.notes);
    // Only the front candidate is held to the floor. If it has the higher class but scores 0.60,
    // the result is undecided even when a lower class entry scores 0.90.
    if (best.score < claimableScore) {
        std::vector<std::string> notes = best.notes;
        notes.push_back(matchNoteText("match.note.lowConfidence"));
        return undecidedEvaluation(top, std::move(notes));
    }

    // The offset is copied only from a decisive fingerprint; a weaker one does not pass its offset
    // on.
    const auto byScore = [&](MatchConfidence confidence) {
        Evaluation evaluation = claimEvaluation(best, takenPictures, confidence);
        if (best.fingerprintDecisive) evaluation.fingerprintOffset = best.fingerprintOffset;
        return evaluation;
    };
    if (plausible.size() == 1) return byScore(highUnlessUnknownClass(best));
    const PictureCandidate& second = plausible[1];
    // Higher classes sort first, so a lower class in second place means that no other candidate
    // shares the best one's class, and the gap in score no longer matters.
    if (second.cls < best.cls)
        return byScore(best.cls == DurationClass::exact || best.fingerprintDecisive ? MatchConfidence::high
                                                                                   : MatchConfidence::medium);
    // Both share a class here. With 0.85 against 0.74 the lead of 0.11 settles it; with 0.85
    // against 0.78 the lead of 0.07 goes on to the preferences.
    if (best.score - second.score >= clearScoreLead) return byScore(highUnlessUnknownClass(best));

    // Near tie: a fixed cascade of preferences.
    std::vector<const PictureCandidate*> anchors;
    // Anchors are counted among all plausible candidates, even those far behind. The rule can only
    // confirm the best: two anchors, or a single one elsewhere, leave the tie open.
    for (const PictureCandidate& c : plausible)
        if (instanceRelation(audio, *c.profile, instanceWords) == InstanceRelation::anchor) anchors.push_back(&c);
    if (anchors.size() == 1 && anchors.front() == &best)
        return preferredClaim(best, takenPictures, highUnlessUnknownClass(best), "match.note.instanceAnchor");

    const std::set<std::string> effective = effectiveMotifTokens(motifTokens, instanceWords);
    // Holds the motif words found in the audio name itself, so words that occur only in picture
    // names cannot sway the comparison.
    std::set<std::string> M;
    for (const std::string& token : extendedNameTokens(audio))
        if (effective.contains(token)) M.insert(token);
    if (!M.empty()) {
        const auto restricted = [&](const PictureCandidate& c) {
            std::set<std::string> out;
            for (const std::string& token : extendedNameTokens(*c.profile))
                if (M.contains(token)) out.insert(token);
            return out;
        };
        const std::set<std::string> B = restricted(best), S = restricted(second);
        // The best must match strictly more than the runner-up and include all its words: {beach,
        // night} beats {beach} or an empty set, while {beach} against {night} decides nothing.
        if (!B.empty() && S.size() < B.size() && std::includes(B.begin(), B.end(), S.begin(), S.end()))
            return preferredClaim(best, takenPictures, MatchConfidence::medium, "match.evidence.motifPreference");
    }

    std::vector<const PictureCandidate*> close;
    for (const PictureCandidate& c : plausible) {
        // The list is sorted by class and then score, so the first candidate outside the group
        // ends it. With a best of 0.85, a 0.78 stays in and a 0.70 stops the loop.
        if (c.cls != best.cls || !(c.score >= best.score - clearScoreLead)) break;
        close.push_back(&c);
    }

    const std::set<std::string> bestCuts = candidateCutTokens(*best.profile);
    // The best itself drops out of this list if its version contradicts the audio's, so a single
    // entry must still be compared with the best before it counts.
    std::vector<const PictureCandidate*> sameCut;
    for (const PictureCandidate* c : close)
        if (candidateCutTokens(*c->profile) == bestCuts && sameOrMissingVersion(audio, *c->profile)) sameCut.push_back(c);
    if (sameCut.size() == 1 && sameCut.front() == &best)
        return preferredClaim(best, takenPictures, MatchConfidence::medium, "match.evidence.cutPreference");

    // Unlike the preferences above, those in this block can pick a candidate other than the best.
    if (sameCut.size() >= 2) {
        std::vector<std::optional<AspectClass>> aspects;
        for (const PictureCandidate* c : sameCut) aspects.push_back(FileProfile::effectiveAspect(*c->video, *c->profile));
        // A single unknown aspect switches the rule off; it also means that the maximum below
        // always holds a value.
        if (std::all_of(aspects.begin(), aspects.end(), [](const auto& a) { return a.has_value(); })) {
            const AspectClass highest = **std::max_element(aspects.begin(), aspects.end());
            // The highest aspect must occur once: landscape, square, square picks the landscape,
            // while two landscapes and a square move on to recency.
            if (std::count(aspects.begin(), aspects.end(), std::optional(highest)) == 1) {
                const auto at = std::find(aspects.begin(), aspects.end(), std::optional(highest)) - aspects.begin();
                return preferredClaim(*sameCut[static_cast<std::size_t>(at)], takenPictures, MatchConfidence::medium,
                                 "match.evidence.aspectPreference");
            }
        }

        const PictureCandidate* newest = sameCut.front();
        for (std::size_t i = 1; i < sameCut.size(); ++i)
            if (recencyOrder(*sameCut[i]->profile, *newest->profile, trustMetadataCreationDate).order >= 1)
                newest = sameCut[i];
        // The first pass accepts any basis and does not compare the winner with every entry. This
        // one requires it to be newer than each of the others on a basis other than path or
        // modification.
        const bool newestHolds = std::all_of(sameCut.begin(), sameCut.end(), [&](const PictureCandidate* other) {
            if (other == newest) return true;
            const RecencyOrder order = recencyOrder(*newest->profile, *other->profile, trustMetadataCreationDate);
            return order.order >= 1 && order.basis != "path" && order.basis != "modification";
        });
        if (newestHolds) return preferredClaim(*newest, takenPictures, MatchConfidence::low, "match.evidence.recencyPreference");

        // Sound comes last and decides only if exactly one of the group shows strong evidence;
        // none or several leave the result undecided.
        std::vector<const PictureCandidate*> strong;
        for (const PictureCandidate* c : sameCut)
            if (temporalEvidence(audioItem.audioSignature, c->video->audioSignature) == AudioEvidence::strong)
                strong.push_back(c);
        if (strong.size() == 1)
            return preferredClaim(*strong.front(), takenPictures, MatchConfidence::medium, "match.note.audioEvidenceStrong");
    }

    return undecidedEvaluation(top, {matchNoteText("match.note.multipleClose")});
}

namespace {

// The candidates among the audio files at `open`, each scored by `scoreOf(position)`.
template <class ScoreOf>
std::vector<AudioCandidate> rankedAudioCandidates(const MatchItem& videoItem, const FileProfile& video,
                                                  const std::vector<ProfiledItem>& audios,
                                                  const std::vector<std::size_t>& open,
                                                  const std::set<MatchPair>& rejectedPairs, const ScoreOf& scoreOf) {
    std::vector<AudioCandidate> candidates;
    for (const std::size_t at : open) {
        if (at >= audios.size()) continue;
        const auto& [item, profile] = audios[at];
        // Checked before scoring, so a rejected pair costs no score. The key is audio first, then
        // video, as in evaluateAudio.
        if (!rejectedPairs.empty() && rejectedPairs.contains(MatchPair{item.url, videoItem.url})) continue;
        PairScore score = scoreOf(at);
        // Stricter than the picture side, where an unknown duration class can still lead to a
        // claim of medium confidence.
        if (score.excluded || !score.lengthEvidence || score.durationClass == DurationClass::unknown ||
            score.score < claimableScore)
            continue;
        // The relation becomes a plain number for sorting, so the ranking depends on the order of
        // its enumerators.
        const auto specificity = static_cast<std::int64_t>(versionRelation(profile, video));
        candidates.push_back({&item, &profile, std::move(score), specificity});
    }
    // The version relation leads here, ahead of class and score: an audio file with a higher
    // relation at 0.65 goes before one with a lower relation at 0.95.
    std::stable_sort(candidates.begin(), candidates.end(), [](const AudioCandidate& a, const AudioCandidate& b) {
        if (a.specificity != b.specificity) return a.specificity > b.specificity;
        if (a.score.durationClass != b.score.durationClass) return a.score.durationClass > b.score.durationClass;
        if (a.score.score != b.score.score) return a.score.score > b.score.score;
        const std::string keyA = FileProfile::nameSortKey(a.item->url), keyB = FileProfile::nameSortKey(b.item->url);
        if (keyA != keyB) return keyA < keyB;
        return absoluteString(a.item->url) < absoluteString(b.item->url);
    });
    return candidates;
}

}  // namespace

std::vector<AudioCandidate> audioCandidates(const MatchItem& videoItem, const FileProfile& video,
                                            const std::vector<ProfiledItem>& audios,
                                            const std::set<MatchPair>& rejectedPairs, const ScoringInputs& inputs) {
    std::vector<std::size_t> every(audios.size());
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
    return rankedAudioCandidates(videoItem, video, audios, every, rejectedPairs, [&](std::size_t at) {
        return pairScore(audios[at].first, audios[at].second, videoItem, video, inputs);
    });
}

std::vector<AudioCandidate> audioCandidates(const MatchItem& videoItem, const FileProfile& video, std::size_t videoAt,
                                            const std::vector<ProfiledItem>& audios,
                                            const std::vector<std::size_t>& open,
                                            const std::set<MatchPair>& rejectedPairs, const PairScoreTable& table,
                                            const ScoringInputs& inputs) {
    // The entries of open index the full audio list, and the same position goes to the table
    // lookup, so a shortened, renumbered list must not be passed as audios.
    return rankedAudioCandidates(videoItem, video, audios, open, rejectedPairs, [&](std::size_t at) {
        return cachedPairScore(audios[at].first, audios[at].second, at, videoItem, video, videoAt, table, inputs);
    });
}

}  // namespace tarvello::DeduzEzuruEngine
