/*
 * Checks how the engine scores one sound against one picture: which pairs it rules out, what
 * single terms add to the score, and which notes it leaves. Small helpers build the items and
 * their profiles and call the scorer afresh, so the tests share no state. Many expectations are
 * differences between two scores of nearly the same pair, so that the terms both have in common
 * cancel and one weight stands alone. The last test turns to the table of stored scores, where a
 * missing row and a row without the picture mean different things.
 */
#include <gtest/gtest.h>

#include <random>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;

// Sets a path and a length and nothing more, so that a test adds just the evidence it is about. A
// length of nullopt stands for a file that was not measured.
MatchItem scoredItem(const std::string& path, std::optional<double> duration) {
    MatchItem item{path};
    item.duration = duration;
    return item;
}

// Both profiles are built anew from the items on each call, so an item whose trims or url changed
// between two calls is scored in its new state.
E::PairScore scoreOfPair(const MatchItem& audio, const MatchItem& video, const E::ScoringInputs& inputs = {}) {
    return E::pairScore(audio, FileProfile(audio), video, FileProfile(video), inputs);
}

// A score holds its notes as finished texts, not as keys, so the key goes through the same text
// lookup before the search.
bool scoreHasNote(const E::PairScore& score, std::string_view key) {
    return std::find(score.notes.begin(), score.notes.end(), E::matchNoteText(key)) != score.notes.end();
}

TEST(PairScoreTest, ExclusionsEndTheScore) {
    // The names below say Folge, yet the set holds e: instance words are given in the engine's
    // short form, not as the file name spells them.
    E::ScoringInputs numbered;
    numbered.instanceWords = {"e"};
    E::ScoringInputs motifs;
    motifs.motifTokens = {"beach", "city"};
    // 32 s less 2 s of lead-in leaves the 30 s in the sound's name, so the 32s in the picture's
    // own name must not exclude the pair.
    MatchItem trimmed = scoredItem("/p/Spot_32s.mov", 32);
    trimmed.edgeTrims = EdgeTrims{2.0, 0};
    // Length and trims stay the same and the extension becomes that of a sound, which must take
    // the lead-in allowance away.
    MatchItem trimmedAudioExtension = trimmed;
    trimmedAudioExtension.url = "/p/Spot_32s.wav";

    struct Case {
        const char* what;
        MatchItem audio, video;
        E::ScoringInputs inputs;
        // Empty for a pair that must stay allowed; the note is null in those rows.
        std::optional<MatchEvidenceKind> blocking;
        const char* note;
    };
    // Neighbouring rows often differ in one thing, so a failure points at one rule. Spot_30s
    // against Spot_45s passes while both files measure 30 s, and is excluded once the sound has no
    // length and its name has to speak for it. In the last row the files are 0.01 s apart, a
    // quarter frame at 25 fps, which the default inputs do not tolerate.
    const std::vector<Case> cases{
        {"other episode", scoredItem("/p/Show_Folge_2.wav", 30), scoredItem("/p/Show_Folge_3.mov", 30), numbered,
         MatchEvidenceKind::instance, "match.note.otherInstance"},
        {"spot lengths with both durations", scoredItem("/p/Spot_30s.wav", 30), scoredItem("/p/Spot_45s.mov", 30), {},
         std::nullopt, nullptr},
        {"spot lengths, audio unmeasured", scoredItem("/p/Spot_30s.wav", std::nullopt), scoredItem("/p/Spot_45s.mov", 45), {},
         MatchEvidenceKind::duration, "match.note.otherLength"},
        {"lead-in makes up the spot length", scoredItem("/p/Spot_30s.wav", std::nullopt), trimmed, {}, std::nullopt, nullptr},
        {"no lead-in", scoredItem("/p/Spot_30s.wav", std::nullopt), scoredItem("/p/Spot_32s.mov", 32), {},
         MatchEvidenceKind::duration, "match.note.otherLength"},
        {"lead-in of a sound file", scoredItem("/p/Spot_30s.wav", std::nullopt), trimmedAudioExtension, {},
         MatchEvidenceKind::duration, "match.note.otherLength"},
        {"trailing language", scoredItem("/p/Spot_de.wav", 30), scoredItem("/p/Spot_en.mov", 30), {},
         MatchEvidenceKind::language, "match.note.otherLanguage"},
        {"language in the shared lead", scoredItem("/p/de_Spot.wav", 30), scoredItem("/p/de_Spot_en.mov", 30), {},
         std::nullopt, nullptr},
        {"version on one side", scoredItem("/p/Spot_v2.wav", 30), scoredItem("/p/Spot.mov", 30), {}, std::nullopt, nullptr},
        {"suffix on one side", scoredItem("/p/Spot_v2.wav", 30), scoredItem("/p/Spot_v2b.mov", 30), {},
         MatchEvidenceKind::version, "match.note.otherVersion"},
        {"other motif", scoredItem("/p/Spot_Beach.wav", 30), scoredItem("/p/Spot_City.mov", 30), motifs,
         MatchEvidenceKind::motif, "match.note.motifConflict"},
        {"a quarter frame without tolerance", scoredItem("/p/Spot.wav", 30), scoredItem("/p/Spot.mov", 30.01), {},
         MatchEvidenceKind::duration, "match.note.lengthFarOff"},
    };
    for (const Case& c : cases) {
        const E::PairScore score = scoreOfPair(c.audio, c.video, c.inputs);
        EXPECT_EQ(score.excluded, c.blocking.has_value()) << c.what;
        EXPECT_EQ(score.blockingEvidence, c.blocking) << c.what;
        // Allowed pairs stop here: their note is null and must not reach the text lookup, and
        // their score need not be 0.
        if (!c.blocking) continue;
        // Comparing the whole list also proves that the blocking note stands alone, with no notes
        // from terms worked out earlier.
        EXPECT_EQ(score.notes, std::vector{E::matchNoteText(c.note)}) << c.what;
        EXPECT_EQ(score.score, 0) << c.what;
        EXPECT_EQ(score.nameSimilarity, 0) << c.what;
        EXPECT_EQ(score.folderSimilarity, 0) << c.what;
        EXPECT_FALSE(score.lengthEvidence) << c.what;
    }
}

TEST(PairScoreTest, LengthTermAndClasses) {
    // Equal lengths, nothing else in common: the length, the neutral attribute term, the folder
    // and the bare title's role.
    const MatchItem alpha = scoredItem("/a/x/Alpha.wav", 30), bravo = scoredItem("/b/y/Bravo.mov", 30);
    const E::PairScore plain = scoreOfPair(alpha, bravo);
    // The folder share is taken from the engine because these folders differ in part; the test
    // fixes its weight, 0.12, and not the similarity itself.
    const double f = E::folderSimilarity(FileProfile(alpha), FileProfile(bravo));
    // The 0.04 in the next sum belongs to this role, so with another role the sum would fail for a
    // misleading reason.
    ASSERT_EQ(FileProfile(alpha).role, AudioRole::bareTitle);
    EXPECT_NEAR(plain.score, 0.12 * f + 0.34 + 0.1 + 0.04, 1e-12);
    EXPECT_EQ(plain.durationClass, E::DurationClass::exact);
    EXPECT_EQ(plain.nameSimilarity, 0);
    ASSERT_FALSE(plain.notes.empty());
    EXPECT_EQ(plain.notes.front(), E::matchNoteText("match.note.exactLength"));

    // The same names at other lengths: the score moves with the length term alone.
    const auto lengthTerm = [&](double videoDuration, std::int64_t quarterFrames, std::optional<double> seconds) {
        E::ScoringInputs inputs;
        inputs.toleranceQuarterFrames = quarterFrames;
        inputs.toleranceSeconds = seconds;
        const E::PairScore score = scoreOfPair(alpha, scoredItem("/b/y/Bravo.mov", videoDuration), inputs);
        EXPECT_FALSE(score.excluded);
        EXPECT_TRUE(scoreHasNote(score, "match.note.closeLength"));
        EXPECT_EQ(score.durationClass, E::DurationClass::withinTolerance);
        // Turns the score back into the length term. The plain pair has a term of 1 with weight
        // 0.34 and everything else cancels, so a score lower by 0.119 gives 1 - 0.119 / 0.34 =
        // 0.65.
        return 1 - (plain.score - score.score) / 0.34;
    };
    // Four quarter frames are 0.04 s at 25 fps. Within the allowance the term falls from 0.9 by
    // 0.25 times the share used up: the full share gives 0.65, half of it 0.775.
    EXPECT_NEAR(lengthTerm(30.04, 4, std::nullopt), 0.65, 1e-9);      // at the allowance (25 fps)
    EXPECT_NEAR(lengthTerm(30.02, 4, std::nullopt), 0.775, 1e-9);     // half of it
    EXPECT_NEAR(lengthTerm(30.5, 4, 1.0), 0.9 - 0.25 * 0.5, 1e-9);    // beyond the frames, within the seconds
    // 999 quarter frames are 9.99 s at 25 fps, so a gap of 10.1 s is out and one of 9.9 s is in.
    // Unclamped, 5000 would reach 50 s and let both through.
    E::ScoringInputs wide;
    wide.toleranceQuarterFrames = 5000;  // clamped to 999
    EXPECT_TRUE(scoreOfPair(alpha, scoredItem("/b/y/Bravo.mov", 40.1), wide).excluded);
    EXPECT_FALSE(scoreOfPair(alpha, scoredItem("/b/y/Bravo.mov", 39.9), wide).excluded);

    // No lengths: a neutral term and its note at the end.
    const E::PairScore unknown = scoreOfPair(scoredItem("/a/x/Alpha.wav", std::nullopt), bravo);
    EXPECT_EQ(unknown.durationClass, E::DurationClass::unknown);
    EXPECT_FALSE(unknown.lengthEvidence);
    // Half of the length weight, 0.17, takes the place of the full 0.34, so an unmeasured sound
    // ranks below an exact match without being excluded.
    EXPECT_NEAR(unknown.score, 0.12 * f + 0.5 * 0.34 + 0.1 + 0.04, 1e-12);
    EXPECT_EQ(unknown.notes.back(), E::matchNoteText("match.note.noLengthEvidence"));
    // A length that is not a number counts as unknown.
    EXPECT_EQ(scoreOfPair(scoredItem("/a/x/Alpha.wav", std::nan("")), bravo).lengthEvidence, false);
}

TEST(PairScoreTest, ProgrammeAfterABlackLeadIn) {
    MatchItem picture = scoredItem("/p/Bravo_Spot.mov", 31);
    picture.edgeTrims = EdgeTrims{1.0, 0};
    // Keeps the length and the trims and drops the word Spot, which leaves the pair below with no
    // word in common.
    MatchItem bare = picture;
    bare.url = "/p/Bravo.mov";

    // 31 s less 1 s of black equals the sound's 30 s, but without a shared word that is weak
    // proof: the class stays unknown and the term is 0.4, less than the neutral 0.5 of a pair
    // without lengths.
    const E::PairScore alone = scoreOfPair(scoredItem("/p/Alpha.wav", 30), bare);
    EXPECT_EQ(alone.durationClass, E::DurationClass::unknown);
    EXPECT_TRUE(alone.lengthEvidence);
    EXPECT_TRUE(scoreHasNote(alone, "match.note.programNeedsAttribute"));
    EXPECT_NEAR(alone.score, 0.12 + 0.4 * 0.34 + 0.1 + 0.04, 1e-12);  // same folder, nothing shared

    // The same lengths again, now with Spot in both names, which is enough to raise the class to
    // exact.
    const E::PairScore shared = scoreOfPair(scoredItem("/p/Alpha_Spot.wav", 30), picture);
    EXPECT_EQ(shared.durationClass, E::DurationClass::exact);
    EXPECT_TRUE(scoreHasNote(shared, "match.note.programAfterBlack"));
    EXPECT_TRUE(scoreHasNote(shared, "match.note.exactLength"));
}

TEST(PairScoreTest, RolesBonusesAndPenalties) {
    const MatchItem picture = scoredItem("/p/film/Spot.mov", 30);
    const MatchItem stem = scoredItem("/p/stems/Spot.wav", 30), mix = scoredItem("/p/mix/Spot.wav", 30);
    // The file names are equal, so the roles come from the folders stems and mix. Both folders sit
    // beside film, so the folder term cancels in the difference of 0.4.
    ASSERT_EQ(FileProfile(stem).role, AudioRole::stem);
    ASSERT_EQ(FileProfile(mix).role, AudioRole::fullMix);
    const E::PairScore stemScore = scoreOfPair(stem, picture), mixScore = scoreOfPair(mix, picture);
    EXPECT_NEAR(mixScore.score - stemScore.score, 0.4, 1e-12);
    EXPECT_TRUE(scoreHasNote(stemScore, "match.note.stem"));
    EXPECT_TRUE(scoreHasNote(mixScore, "match.note.fullMix"));

    // Missing motif words of the picture push the score below zero: reported as 0, still allowed.
    E::ScoringInputs motifs;
    // The sound names none of the four motifs and the picture names all of them. That costs
    // points, whereas two sides naming different motifs, as in the first test, exclude the pair.
    motifs.motifTokens = {"alpha", "bravo", "charlie", "delta"};
    const E::PairScore penalised = scoreOfPair(stem, scoredItem("/p/film/Alpha_Bravo_Charlie_Delta.mov", 30), motifs);
    EXPECT_FALSE(penalised.excluded);
    EXPECT_EQ(penalised.score, 0);

    // The same episode.
    E::ScoringInputs numbered;
    numbered.instanceWords = {"e"};
    const MatchItem episode = scoredItem("/p/Show_Folge_2.wav", 30), episodePicture = scoredItem("/p/Show_Folge_2.mov", 30);
    const E::PairScore anchored = scoreOfPair(episode, episodePicture, numbered);
    EXPECT_TRUE(scoreHasNote(anchored, "match.note.instanceAnchor"));
    // The same two items scored without instance words serve as the baseline, so the 0.08 is the
    // anchor's share alone.
    EXPECT_NEAR(anchored.score - scoreOfPair(episode, episodePicture).score, 0.08, 1e-12);

    // The same pre-roll.
    MatchItem prerollAudio = scoredItem("/p/Alpha.wav", 30), prerollPicture = scoredItem("/p/Bravo.mov", 30.001);
    // Must be taken before the trims are set on these same items. The lengths differ by 0.001 s,
    // which passes without any tolerance, and the lead-ins set next lie 0.03 s apart.
    const E::PairScore before = scoreOfPair(prerollAudio, prerollPicture);
    prerollAudio.edgeTrims = EdgeTrims{0.50, 0};
    prerollPicture.edgeTrims = EdgeTrims{0.53, 0};
    const E::PairScore preroll = scoreOfPair(prerollAudio, prerollPicture);
    EXPECT_TRUE(scoreHasNote(preroll, "match.note.prerollMatch"));
    EXPECT_NEAR(preroll.score - before.score, 0.06, 1e-12);

    // A slate says much, but supporting evidence counts at most 0.08; one word of it 0.025 x confidence.
    MatchItem slated = scoredItem("/p/Bravo.mov", 30);
    const MatchItem slateAudio = scoredItem("/p/Brand_Summer_Beach_Sun_Sea_v2_30s_de.wav", 30);
    const double unslated = scoreOfPair(slateAudio, slated).score;
    // Words, length, language and version all agree with the sound's name. At 0.025 a word the
    // five words alone would come to 0.125, so the cap is what the result shows.
    slated.visualSlateEvidence = VisualSlateEvidence{{"brand", "summer", "beach", "sun", "sea"}, 1.0, "30s", "de", "v2"};
    EXPECT_NEAR(scoreOfPair(slateAudio, slated).score - unslated, 0.08, 1e-12);
    // Replaces the evidence as a whole, so the unslated score is still the right baseline: one
    // word at confidence 0.8 gives 0.025 x 0.8 = 0.02.
    slated.visualSlateEvidence = VisualSlateEvidence{{"brand"}, 0.8, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_NEAR(scoreOfPair(slateAudio, slated).score - unslated, 0.02, 1e-12);
}

TEST(PairScoreTest, FingerprintsAndSharedWords) {
    // A fixed seed repeats the same noise on each run. Noise resembles itself at no shift but
    // zero, which makes the expected offset clear.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 1);
    std::vector<float> values(8 * 200);
    for (float& v : values) v = noise(random);
    MatchItem audio = scoredItem("/p/Brand_Spot.wav", 30), picture = scoredItem("/p/Brand_Spot.mov", 30);
    const double without = scoreOfPair(audio, picture).score;
    audio.audioFingerprint = picture.audioFingerprint = AudioSpectralFingerprint(8, values, 0.1);
    const E::PairScore with = scoreOfPair(audio, picture);
    EXPECT_TRUE(with.fingerprintDecisive);
    // Both optionals are asserted, not just expected, because the offset is dereferenced next.
    ASSERT_TRUE(with.evaluatedFingerprint);
    ASSERT_TRUE(with.fingerprintOffset);
    EXPECT_NEAR(*with.fingerprintOffset, 0, 1e-9);
    EXPECT_NEAR(with.score - without, 0.25, 1e-12);
    EXPECT_TRUE(scoreHasNote(with, "match.note.fingerprintMatchNoOffset"));
    // Brand and Spot are the two shared words; the count of 1 also guards against the note being
    // added twice.
    EXPECT_EQ(std::count(with.notes.begin(), with.notes.end(), localizedFormat("match.note.sharedName", {std::int64_t{2}})),
              1);
    EXPECT_FALSE(with.learnedEvidence);  // no rules outside a pass
}

TEST(PairScoreTest, TableLookups) {
    const MatchItem audio = scoredItem("/p/Spot.wav", 30), picture = scoredItem("/p/Spot.mov", 30);
    // The mix at position 1, the picture at 2; the table grows to a mix kept later.
    E::PairScoreTable table(1);
    // The table was made for one row, so position 1 lies beyond it; the lookup must answer with
    // the excluded score and not read past the end.
    EXPECT_EQ(E::storedPairScore(1, 2, table), E::emptyExcludedScore());
    // No row: scored afresh. A row without the picture: excluded.
    EXPECT_EQ(E::cachedPairScore(audio, FileProfile(audio), 1, picture, FileProfile(picture), 2, table, {}),
              scoreOfPair(audio, picture));
    // An empty row says that the sound was dealt with and nothing was kept. The same call that
    // scored the pair a moment ago must now return the excluded score without scoring.
    table.addRow(1);
    EXPECT_EQ(E::cachedPairScore(audio, FileProfile(audio), 1, picture, FileProfile(picture), 2, table, {}),
              E::emptyExcludedScore());
    E::PairScore stored, other;
    stored.score = 0.7;
    other.score = 0.8;
    table.keep(1, 2, stored);
    table.keep(1, 0, other);
    EXPECT_EQ(E::storedPairScore(1, 2, table), stored);
    EXPECT_EQ(E::storedPairScore(1, 0, table), other);
    // Picture 1 lies between the kept 0 and 2, so a search in the row must check the position it
    // lands on and not hand back a neighbour.
    EXPECT_EQ(E::storedPairScore(1, 1, table), E::emptyExcludedScore());
    EXPECT_EQ(E::storedPairScore(0, 2, table), E::emptyExcludedScore());
    ASSERT_EQ(table.row(1).size(), 2u);
    EXPECT_EQ(table.row(1).front().first, 0u);  // ascending whatever order they were kept in
    // With 0, the ger further back is found and given as de. With 1, the de that leads the name no
    // longer counts, as with the shared lead in the first test.
    EXPECT_EQ(E::languageCode(FileProfile(MatchItem{"/p/Spot_ger_v2.wav"}), 0), "de");
    EXPECT_EQ(E::languageCode(FileProfile(MatchItem{"/p/de_Spot.wav"}), 1), std::nullopt);
}

}  // namespace
}  // namespace tarvello
