/*
 * Feeds hand-made pair scores to evaluateAudio, so that the choice among pictures for one mix is
 * tested apart from how scores are computed. An AudioChoice holds the mix, its candidate pictures
 * with one score each, and the context the choice depends on: pictures in use, remembered
 * rejections, and words for instances and motifs. Tests fill it, call evaluate() and read claim,
 * confidence, notes and reason from the result. The last test turns the direction round and ranks
 * audio files for one picture.
 */
#include <gtest/gtest.h>

#include "Matching/MatchingFixtures.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;
using Class = E::DurationClass;

// The single note carries the score through std::to_string, which writes six decimals: 0.5 gives
// "fits 0.500000", and expectations must spell it that way. Fields not set here keep their
// defaults, so a decisive fingerprint has to be added by hand.
E::PairScore fittingScore(double score, Class cls, bool lengthEvidence = true) {
    E::PairScore s;
    s.score = score;
    s.durationClass = cls;
    s.lengthEvidence = lengthEvidence;
    s.notes = {"fits " + std::to_string(score)};
    return s;
}

// Starts from the engine's own excluded score and adds only what blocked the pair, so the tests
// follow whatever the engine counts as excluded.
E::PairScore blockedScore(MatchEvidenceKind kind) {
    E::PairScore s = E::emptyExcludedScore();
    s.blockingEvidence = kind;
    return s;
}

// A size left out stays unset, which leaves the aspect unknown unless the file name carries a tag.
MatchItem choicePicture(const std::string& path, std::optional<std::int64_t> width = {}, std::optional<std::int64_t> height = {}) {
    MatchItem item{path};
    item.pixelWidth = width;
    item.pixelHeight = height;
    return item;
}

// The score at index i belongs to the picture at index i, so both lists grow through add() alone.
// The other fields start empty, meaning nothing is taken, claimed or rejected, and a test sets
// just those its case is about.
struct AudioChoice {
    MatchItem audio{"/p/Spot.wav"};
    std::vector<E::ProfiledItem> pictures;
    std::vector<E::PairScore> scores;
    std::set<MatchURL> taken;
    // Keyed by picture; the sets are motif signatures of mixes that already use it, in the form
    // FileProfile::motifSignature gives.
    std::map<MatchURL, std::vector<std::set<std::string>>> claimed;
    std::set<std::string> instanceWords, motifTokens;
    std::set<MatchPair> rejected;

    AudioChoice& add(MatchItem picture, E::PairScore score) {
        pictures.push_back(testing::profiled(std::move(picture)));
        scores.push_back(std::move(score));
        return *this;
    }
    // Profiles the mix anew on each call, so a test may replace audio after add(). The pictures'
    // profiles were made in add() and do not follow later changes to their items; a test that
    // changes a picture's size must rebuild its profile.
    E::Evaluation evaluate() const {
        return E::evaluateAudio(audio, FileProfile(audio), pictures, taken, claimed, instanceWords, motifTokens, false,
                                rejected, scores);
    }
};

// Empty both without a reason and with a reason of another kind, so a match with a non-empty list
// also proves that the result is ambiguous.
std::vector<MatchURL> ambiguousChoices(const E::Evaluation& e) {
    if (!e.reason) return {};
    const auto* a = std::get_if<UnmatchedReason::Ambiguous>(&e.reason->value);
    return a ? a->candidates : std::vector<MatchURL>{};
}

// A single fitting picture is claimed. Of two, the first wins by a better duration class even with
// a lead of 0.01, or within one class by a lead of at least 0.1.
TEST(EvaluateAudioTest, ClaimsByClassAndScore) {
    struct Case {
        const char* what;
        std::vector<E::PairScore> scores;
        std::optional<MatchURL> claim;
        MatchConfidence confidence;
    };
    // Differs from a plain 0.80 within tolerance only in its fingerprint: against the same rival
    // at 0.79 the plain score ends at medium, this one at high.
    E::PairScore decisive = fittingScore(0.80, Class::withinTolerance);
    decisive.fingerprintDecisive = true;
    decisive.fingerprintOffset = 1.5;
    // Two leads read 0.1 on paper but not in binary: 0.80 - 0.70 comes out slightly above 0.1 and
    // is claimed, 0.70 - 0.60 comes out near 0.09999999999999998 and is not. Rounding the lead
    // before comparing it would turn the second case.
    const std::vector<Case> cases{
        {"one at 0.62 within tolerance", {fittingScore(0.62, Class::withinTolerance)}, "/p/A.mov", MatchConfidence::high},
        {"one of unknown class", {fittingScore(0.62, Class::unknown)}, "/p/A.mov", MatchConfidence::medium},
        {"better class, exact", {fittingScore(0.80, Class::exact), fittingScore(0.79, Class::withinTolerance)}, "/p/A.mov",
         MatchConfidence::high},
        {"better class, within", {fittingScore(0.80, Class::withinTolerance), fittingScore(0.79, Class::unknown)}, "/p/A.mov",
         MatchConfidence::medium},
        {"better class, decisive fingerprint", {decisive, fittingScore(0.79, Class::unknown)}, "/p/A.mov", MatchConfidence::high},
        {"a lead of 0.1", {fittingScore(0.80, Class::exact), fittingScore(0.70, Class::exact)}, "/p/A.mov", MatchConfidence::high},
        {"a lead just below 0.1", {fittingScore(0.70, Class::exact), fittingScore(0.60, Class::exact)}, std::nullopt,
         MatchConfidence::medium},
        {"close", {fittingScore(0.80, Class::exact), fittingScore(0.71, Class::exact)}, std::nullopt, MatchConfidence::medium},
    };
    for (const Case& c : cases) {
        AudioChoice choice;
        // Two names serve the longest case; a case with three scores needs a third name, or the
        // index runs past the array.
        const char* names[] = {"/p/A.mov", "/p/B.mov"};
        for (std::size_t i = 0; i < c.scores.size(); ++i) choice.add(MatchItem{names[i]}, c.scores[i]);
        const E::Evaluation e = choice.evaluate();
        EXPECT_EQ(e.claimURL, c.claim) << c.what;
        EXPECT_EQ(e.confidence, c.confidence) << c.what;
        if (c.claim) {
            EXPECT_FALSE(e.reason) << c.what;
            EXPECT_TRUE(e.notes.empty()) << c.what;
        } else {
            EXPECT_EQ(e.notes, std::vector{E::matchNoteText("match.note.multipleClose")}) << c.what;
        }
    }
    AudioChoice withOffset;
    withOffset.add(MatchItem{"/p/A.mov"}, decisive);
    EXPECT_EQ(withOffset.evaluate().fingerprintOffset, 1.5);
}

TEST(EvaluateAudioTest, UnmatchedReasonsAndNotes) {
    // Four equal scores of one class leave nothing to choose by, and the reason names only the
    // first three pictures.
    AudioChoice four;
    for (const char* name : {"/p/A.mov", "/p/B.mov", "/p/C.mov", "/p/D.mov"}) four.add(MatchItem{name}, fittingScore(0.8, Class::exact));
    EXPECT_EQ(ambiguousChoices(four.evaluate()), (std::vector<MatchURL>{"/p/A.mov", "/p/B.mov", "/p/C.mov"}));

    // A best score of 0.5 earns the note for low confidence, not the one for several close
    // pictures. The best pair's own note comes first.
    AudioChoice loose;
    loose.add(MatchItem{"/p/A.mov"}, fittingScore(0.5, Class::exact)).add(MatchItem{"/p/B.mov"}, fittingScore(0.4, Class::exact));
    const E::Evaluation looseChoice = loose.evaluate();
    EXPECT_EQ(ambiguousChoices(looseChoice), (std::vector<MatchURL>{"/p/A.mov", "/p/B.mov"}));
    EXPECT_EQ(looseChoice.notes, (std::vector<std::string>{"fits 0.500000", E::matchNoteText("match.note.lowConfidence")}));

    // The score is high but rests on no length evidence. The pair's own note then stands alone,
    // without the one for low confidence.
    AudioChoice unmeasured;
    unmeasured.add(MatchItem{"/p/A.mov"}, fittingScore(0.9, Class::unknown, false));
    EXPECT_EQ(unmeasured.evaluate().notes, std::vector<std::string>{"fits 0.900000"});

    // The reason is NoLengthMatch even when something other than length ruled the pictures out,
    // such as a language or an earlier use.
    const auto noPlausible = [](const E::Evaluation& e) {
        return e.reason && std::holds_alternative<UnmatchedReason::NoLengthMatch>(e.reason->value) && !e.claimURL;
    };
    // One picture blocked by language is enough for the extra note, although the other was blocked
    // by its duration.
    AudioChoice languages;
    languages.add(MatchItem{"/p/A.mov"}, blockedScore(MatchEvidenceKind::language))
        .add(MatchItem{"/p/B.mov"}, blockedScore(MatchEvidenceKind::duration));
    EXPECT_TRUE(noPlausible(languages.evaluate()));
    EXPECT_EQ(languages.evaluate().notes, (std::vector{E::matchNoteText("match.note.noPlausible"),
                                                       E::matchNoteText("match.note.otherLanguage")}));

    AudioChoice rejected;
    rejected.add(MatchItem{"/p/A.mov"}, fittingScore(0.9, Class::exact)).add(MatchItem{"/p/B.mov"}, E::emptyExcludedScore());
    // The pair is written audio first, picture second. It alone rules out a picture that scored
    // 0.9.
    rejected.rejected = {{"/p/Spot.wav", "/p/A.mov"}};
    EXPECT_EQ(rejected.evaluate().notes, (std::vector{E::matchNoteText("match.note.noPlausible"),
                                                      E::matchNoteText("match.note.rejectedMemory")}));

    // A used picture is plausible only beside a mix of the same motif.
    AudioChoice used;
    used.add(MatchItem{"/p/A.mov"}, fittingScore(0.9, Class::exact));
    used.taken = {"/p/A.mov"};
    EXPECT_TRUE(noPlausible(used.evaluate()));
    // The mix's own signature plays the part of another mix of the same motif, so the two are
    // equal and the taken picture may be claimed again; sharesUsedVideo marks the shared use.
    used.claimed["/p/A.mov"] = {FileProfile::motifSignature(FileProfile(used.audio))};
    EXPECT_EQ(used.evaluate().claimURL, MatchURL("/p/A.mov"));
    EXPECT_TRUE(used.evaluate().sharesUsedVideo);
}

TEST(EvaluateAudioTest, PreferencesBetweenClosePictures) {
    struct Case {
        const char* what;
        AudioChoice choice;
        std::optional<MatchURL> claim;
        const char* note;
        MatchConfidence confidence;
    };
    std::vector<Case> cases;
    // With 0.80 against 0.75 in one class the lead stays under 0.1, so the score cannot decide and
    // a preference has to. A claim on the second picture shows that the preference overruled the
    // score.
    const auto close = [](MatchItem first, MatchItem second) {
        AudioChoice c;
        c.add(std::move(first), fittingScore(0.80, Class::exact)).add(std::move(second), fittingScore(0.75, Class::exact));
        return c;
    };

    {
        AudioChoice c = close(choicePicture("/p/A.mov", 1080, 1920), choicePicture("/p/B.mov", 1920, 1080));
        cases.push_back({"landscape second", c, "/p/B.mov", "match.evidence.aspectPreference", MatchConfidence::medium});
        // The case above holds its own copy, so this change does not reach it. The profile is
        // rebuilt to agree with the item, and with one aspect unknown there is no preference.
        c.pictures[0].first.pixelWidth.reset();
        c.pictures[0].second = FileProfile(c.pictures[0].first);
        cases.push_back({"one aspect unknown", c, std::nullopt, nullptr, MatchConfidence::medium});
    }
    {
        AudioChoice c = close(choicePicture("/p/Spot_Teil_2.mov"), choicePicture("/p/Spot_Teil_3.mov"));
        c.audio = MatchItem{"/p/Spot_Teil_2.wav"};
        c.instanceWords = {"part"};
        cases.push_back({"anchor is the best", c, "/p/Spot_Teil_2.mov", "match.note.instanceAnchor", MatchConfidence::high});
        // Here the anchor has the lower score. It is still claimed, but under the note for its
        // aspect and at medium, where the anchor with the better score reached high.
        AudioChoice second = close(choicePicture("/p/A.mov", 1080, 1920), choicePicture("/p/Spot_Teil_2.mov", 1920, 1080));
        second.audio = MatchItem{"/p/Spot_Teil_2.wav"};
        second.instanceWords = {"part"};
        cases.push_back(
            {"anchor is the second", second, "/p/Spot_Teil_2.mov", "match.evidence.aspectPreference", MatchConfidence::medium});
    }
    {
        AudioChoice c = close(choicePicture("/p/Spot_Beach_Sun.mov"), choicePicture("/p/Spot_Beach.mov"));
        c.audio = MatchItem{"/p/Spot_Beach_Sun.wav"};
        c.motifTokens = {"beach", "sun"};
        cases.push_back({"more motif words", c, "/p/Spot_Beach_Sun.mov", "match.evidence.motifPreference",
                         MatchConfidence::medium});
    }
    // The better score is claimed here, so the claim alone would prove little; the note shows that
    // the cut decided.
    cases.push_back({"another cut", close(choicePicture("/p/Spot_DirCut.mov"), choicePicture("/p/Spot.mov")),
                     "/p/Spot_DirCut.mov", "match.evidence.cutPreference", MatchConfidence::medium});
    cases.push_back({"a later production date", close(choicePicture("/p/Spot_240101.mov"), choicePicture("/p/Spot_240301.mov")),
                     "/p/Spot_240301.mov", "match.evidence.recencyPreference", MatchConfidence::low});
    {
        MatchItem older = choicePicture("/p/one/Spot.mov"), newer = choicePicture("/p/two/Spot.mov");
        older.modificationDate = testing::calendarDay(2024, 1, 1);
        newer.modificationDate = testing::calendarDay(2024, 3, 1);
        // Proves first that the engine does order the two by modification. Without this the case
        // could pass merely because no order was found.
        ASSERT_EQ(E::recencyOrder(FileProfile(newer), FileProfile(older), false).basis, "modification");
        cases.push_back({"only a later modification", close(older, newer), std::nullopt, nullptr, MatchConfidence::medium});
    }
    {
        const auto [x, y] = testing::correlatedSeries(0.95, 60, 3);
        AudioChoice c = close(choicePicture("/p/A.mov"), choicePicture("/p/B.mov"));
        // Mix and second picture get the same curve and the first picture none, so the evidence
        // speaks for the second alone.
        c.audio.audioSignature = AudioTemporalSignature{0.5, x};
        c.pictures[1].first.audioSignature = AudioTemporalSignature{0.5, x};
        ASSERT_EQ(E::temporalEvidence(c.audio.audioSignature, c.pictures[1].first.audioSignature), E::AudioEvidence::strong);
        cases.push_back({"one level curve agrees", c, "/p/B.mov", "match.note.audioEvidenceStrong", MatchConfidence::medium});
    }

    for (const Case& c : cases) {
        const E::Evaluation e = c.choice.evaluate();
        EXPECT_EQ(e.claimURL, c.claim) << c.what;
        EXPECT_EQ(e.confidence, c.confidence) << c.what;
        EXPECT_EQ(e.fingerprintOffset, std::nullopt) << c.what;
        if (c.note)
            EXPECT_EQ(e.selectionNote, E::matchNoteText(c.note)) << c.what;
        else
            EXPECT_EQ(e.notes, std::vector{E::matchNoteText("match.note.multipleClose")}) << c.what;
    }
}

TEST(EvaluateAudioTest, AudioCandidatesOfAPicture) {
    const MatchItem picture{"/p/Spot_v2.mov", 30.0};
    const std::vector<E::ProfiledItem> audios{
        testing::profiled(MatchItem{"/p/Spot_Close.wav", 30.02}), testing::profiled(MatchItem{"/p/Spot.wav", 30.0}),
        testing::profiled(MatchItem{"/p/Spot_v2_x.wav", 30.02}), testing::profiled(MatchItem{"/p/Spot_v3.wav", 30.0}),
        testing::profiled(MatchItem{"/p/Spot_Rejected.wav", 30.0}), testing::profiled(MatchItem{"/p/Unmeasured.wav"})};
    E::ScoringInputs inputs;
    // Four quarter frames make one frame, 0.04 s at 25 frames per second, so 30.02 s still fits
    // 30.0 s. Dropped are the other version, the rejected file and the one without a length.
    inputs.toleranceQuarterFrames = 4;
    const auto ranked =
        E::audioCandidates(picture, FileProfile(picture), audios, {{"/p/Spot_Rejected.wav", picture.url}}, inputs);
    std::vector<MatchURL> urls;
    for (const auto& c : ranked) urls.push_back(c.item->url);
    // The same version first, then the exact length before the close one.
    EXPECT_EQ(urls, (std::vector<MatchURL>{"/p/Spot_v2_x.wav", "/p/Spot.wav", "/p/Spot_Close.wav"}));
    EXPECT_EQ(ranked.front().specificity, 2);
}

}  // namespace
}  // namespace tarvello
