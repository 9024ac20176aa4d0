/*
 * Checks how buildEvidence turns two items, their profiles and a finished score into the list of
 * evidence for the pair: which kinds appear, in what order, with what state and text. An
 * EvidencePair holds the items and profiles; tests set names, lengths or profile fields, call
 * build() and pick entries from the list by kind. The texts depend on a global language override,
 * which the fixture sets to English before each test and resets afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Matching/DeduzEzuruEvidenceLabels.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;
using EvKind = MatchEvidenceKind;
using EvState = MatchEvidenceState;

// Without a duration the item counts as unmeasured, and a running time can then come only from a
// length written in the file name.
MatchItem evidenceItem(const std::string& path, std::optional<double> duration = std::nullopt) {
    MatchItem item;
    item.url = path;
    item.duration = duration;
    return item;
}

// Fills 8 * 200 = 1,600 values. The varying form follows a fixed sine formula, so it has structure
// to compare and is the same in each run; the other form is 1.0 throughout and has no pattern to
// match.
AudioSpectralFingerprint evidenceFingerprint(bool varying) {
    std::vector<float> values(8 * 200);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = varying ? static_cast<float>(std::sin(0.37 * static_cast<double>(i * i % 101))) : 1.0f;
    return AudioSpectralFingerprint(8, std::move(values), 0.1);
}

// The evidence of two items, each with its analysed profile.
struct EvidencePair {
    // The items must stay declared before the profiles: members are initialised in order of
    // declaration, and each profile is built from its item. Later changes to an item do not reach
    // its profile, so tests set whichever of the two the entry is read from.
    MatchItem audioItem;
    MatchItem videoItem;
    FileProfile audio{audioItem};
    FileProfile video{videoItem};
    // The fingerprint argument hands in a comparison already made; left empty, the builder has to
    // go by what the two items hold.
    std::vector<MatchEvidence> build(const E::PairScore& score,
                                     const std::optional<E::FingerprintEvidence>& fingerprint = std::nullopt) const {
        return E::buildEvidence(audioItem, audio, videoItem, video, score, fingerprint);
    }
};

// Points into the given list, which must outlive the pointer; a temporary list lasts until the end
// of the expression that uses it. Null means the list has no entry of that kind.
const MatchEvidence* evidenceOf(const std::vector<MatchEvidence>& list, EvKind kind) {
    for (const auto& evidence : list)
        if (evidence.kind == kind) return &evidence;
    return nullptr;
}

// Keeps order and repeats, so a comparison also catches an entry that is doubled or out of place.
std::vector<EvKind> kindsOf(const std::vector<MatchEvidence>& list) {
    std::vector<EvKind> kinds;
    for (const auto& evidence : list) kinds.push_back(evidence.kind);
    return kinds;
}

// TearDown runs after a failed assertion too, so a test that switches to German does not leave it
// to the next one.
class EvidenceLabelsTest : public ::testing::Test {
protected:
    void SetUp() override { setLanguageOverride("en"); }
    void TearDown() override { setLanguageOverride(""); }
};

TEST_F(EvidenceLabelsTest, KindsAndStatesHaveTitlesInBothLanguages) {
    for (const char* language : {"en", "de"}) {
        setLanguageOverride(language);
        // A title that merely repeats its key counts as missing.
        for (EvKind kind : allMatchEvidenceKinds)
            EXPECT_NE(localizedTitle(kind), "match.evidence." + std::string(rawValue(kind))) << language;
        for (EvState state : {EvState::supports, EvState::neutral, EvState::conflicts})
            EXPECT_FALSE(localizedTitle(state).starts_with("match.")) << language;
    }
    // English titles would pass the loop above as well; two fixed German words prove that the
    // override takes effect.
    setLanguageOverride("de");
    EXPECT_EQ(localizedTitle(EvKind::version), "Fassung");
    EXPECT_EQ(localizedTitle(EvState::conflicts), "Spricht dagegen");
}

TEST_F(EvidenceLabelsTest, TheListHoldsItsKindsInOrder) {
    EvidencePair pair{evidenceItem("/mix/Spot_A_v2_DE.wav"), evidenceItem("/pic/Promo_B_v3_FR.mov")};
    E::PairScore plain;
    // 0.424 shows as 42 percent, and the name supports the pair even below one half.
    plain.nameSimilarity = 0.424;
    const auto list = pair.build(plain);
    EXPECT_EQ(kindsOf(list), (std::vector<EvKind>{EvKind::duration, EvKind::name, EvKind::version, EvKind::language, EvKind::role,
                                                EvKind::fingerprint}));
    EXPECT_EQ(evidenceOf(list, EvKind::duration)->detail, "Nothing to compare");
    EXPECT_EQ(*evidenceOf(list, EvKind::name), (MatchEvidence{EvKind::name, EvState::supports, "42 % alike", false}));
    // The last field tells whether this kind blocked the pair. Version and language conflict here
    // but block nothing, because blockingEvidence is unset.
    EXPECT_EQ(*evidenceOf(list, EvKind::version), (MatchEvidence{EvKind::version, EvState::conflicts, "v2 \u2194 v3", false}));
    EXPECT_EQ(*evidenceOf(list, EvKind::language),
              (MatchEvidence{EvKind::language, EvState::conflicts, "German \u2194 French", false}));

    // An excluded pair has no name result to show, so the name reads "Not evaluated". The motif
    // gets an entry because it blocked the pair, and without notes in the score that entry falls
    // back to a general text.
    E::PairScore blocked;
    blocked.excluded = true;
    blocked.blockingEvidence = EvKind::motif;
    blocked.folderSimilarity = 0.61;
    // A negative learned value makes the entry neutral, not a conflict; the positive 0.12 below
    // supports.
    blocked.learnedEvidence = E::LearnedEvidence{-0.12, "taken back"};
    const auto full = pair.build(blocked);
    EXPECT_EQ(kindsOf(full), (std::vector<EvKind>{EvKind::duration, EvKind::name, EvKind::version, EvKind::language, EvKind::motif,
                                                EvKind::role, EvKind::fingerprint, EvKind::context, EvKind::learned}));
    EXPECT_EQ(*evidenceOf(full, EvKind::motif),
              (MatchEvidence{EvKind::motif, EvState::conflicts, "Compared without agreement", true}));
    EXPECT_EQ(evidenceOf(full, EvKind::name)->detail, "Not evaluated");
    EXPECT_EQ(*evidenceOf(full, EvKind::learned), (MatchEvidence{EvKind::learned, EvState::neutral, "taken back", false}));

    blocked.blockingEvidence = EvKind::instance;
    // With notes present, the first explains the block and the second is left out of that entry.
    blocked.notes = {"Episode 2 \u2194 episode 3", "more"};
    blocked.folderSimilarity = 0.6;
    blocked.learnedEvidence = E::LearnedEvidence{0.12, "assigned"};
    const auto instance = pair.build(blocked);
    EXPECT_EQ(evidenceOf(instance, EvKind::instance)->detail, "Episode 2 \u2194 episode 3");
    EXPECT_FALSE(evidenceOf(instance, EvKind::context)) << "0.6 is not above 0.6";
    EXPECT_EQ(evidenceOf(instance, EvKind::learned)->state, EvState::supports);
}

TEST_F(EvidenceLabelsTest, NameVersionAndLanguageCases) {
    E::PairScore score;
    // The names differ only in case and extension. The score's similarity is not set, so the text
    // must come from comparing the names themselves.
    const auto exact = EvidencePair{evidenceItem("/mix/Spot_A_v2.wav"), evidenceItem("/pic/spot_a_v2.mov")}.build(score);
    EXPECT_EQ(*evidenceOf(exact, EvKind::name), (MatchEvidence{EvKind::name, EvState::supports, "Same file name", false}));

    struct NameCase {
        double similarity;
        std::string detail;
        EvState state;
    };
    // The share is rounded and held within 0 to 100: 0.005 is half a percent and shows as 1, 1.7
    // shows as 100, -0.3 as 0. A share above 0 supports, the others stay neutral. NaN has to be
    // caught before it is turned into an integer, since C++ leaves that conversion undefined.
    for (const auto& c : std::vector<NameCase>{{-0.3, "0 % alike", EvState::neutral},
                                                {0, "0 % alike", EvState::neutral},
                                                {0.005, "1 % alike", EvState::supports},
                                                {1.7, "100 % alike", EvState::supports},
                                                {std::nan(""), "0 % alike", EvState::neutral}}) {
        score.nameSimilarity = c.similarity;
        const auto list = EvidencePair{evidenceItem("/mix/Spot.wav"), evidenceItem("/pic/Promo.mov")}.build(score);
        EXPECT_EQ(evidenceOf(list, EvKind::name)->detail, c.detail) << c.similarity;
        EXPECT_EQ(evidenceOf(list, EvKind::name)->state, c.state) << c.similarity;
    }

    // Versions and languages are written straight into the profiles, so these cases do not depend
    // on how names are parsed.
    EvidencePair versions{evidenceItem("/mix/Spot.wav"), evidenceItem("/pic/Spot.mov")};
    versions.audio.version = "final";
    versions.video.version = "approved";
    EXPECT_EQ(*evidenceOf(versions.build(score), EvKind::version),
              (MatchEvidence{EvKind::version, EvState::supports, "final \u2194 approved", false}))
        << "two versions without a number are equal";
    versions.audio.version = "v2";
    // The identity decides and the text is only shown: 2 against 3 conflicts, while final and
    // approved, both without an identity, agreed.
    versions.audio.versionIdentity = VersionIdentity{2, std::nullopt, std::nullopt};
    versions.video.version = "v3";
    versions.video.versionIdentity = VersionIdentity{3, std::nullopt, std::nullopt};
    score.blockingEvidence = EvKind::version;
    EXPECT_EQ(*evidenceOf(versions.build(score), EvKind::version),
              (MatchEvidence{EvKind::version, EvState::conflicts, "v2 \u2194 v3", true}));
    // One missing version text is enough for nothing to compare, although both identities and the
    // block in the score are still set.
    versions.video.version.reset();
    EXPECT_EQ(evidenceOf(versions.build(score), EvKind::version)->detail, "Nothing to compare");

    versions.audio.language = "de";
    versions.video.language = "de";
    setLanguageOverride("de");
    EXPECT_EQ(*evidenceOf(versions.build(score), EvKind::language),
              (MatchEvidence{EvKind::language, EvState::supports, "Deutsch \u2194 Deutsch", false}));
    // The codes de and zz differ, but the entry stays neutral instead of reporting a conflict it
    // cannot name.
    versions.video.language = "zz";
    EXPECT_EQ(evidenceOf(versions.build(score), EvKind::language)->state, EvState::neutral) << "a code without a name";

    // A region is named, and tells two languages apart only where both sides write one.
    setLanguageOverride("en");
    struct RegionCase {
        const char* audio;
        const char* video;
        EvState state;
        const char* detail;
    };
    for (const auto& c : std::vector<RegionCase>{
             {"en", "pt-br", EvState::conflicts, "English \u2194 Portuguese (Brazil)"},
             {"pt", "pt-br", EvState::supports, "Portuguese \u2194 Portuguese (Brazil)"},
             {"pt-pt", "pt-br", EvState::conflicts, "Portuguese (Portugal) \u2194 Portuguese (Brazil)"},
             {"es-419", "es-419", EvState::supports, "Spanish (Latin America) \u2194 Spanish (Latin America)"}}) {
        versions.audio.language = c.audio;
        versions.video.language = c.video;
        const auto list = versions.build(score);
        const auto language = evidenceOf(list, EvKind::language);
        EXPECT_EQ(language->state, c.state) << c.audio << " " << c.video;
        EXPECT_EQ(language->detail, c.detail) << c.audio << " " << c.video;
    }
}

TEST_F(EvidenceLabelsTest, RunningTimesComparePreferablyMeasuredLengths) {
    E::PairScore score;
    MatchItem trimmed = evidenceItem("/pic/Promo.mov", 31.5);
    // The trims come off the picture's length: 31.5 - 0.8 - 0.5 = 30.2 s, so the difference is
    // 0.20 s and not 1.50 s. The state stays neutral until the score has length evidence.
    trimmed.edgeTrims = EdgeTrims{0.8, 0.5};
    const auto measured = EvidencePair{evidenceItem("/mix/Spot.wav", 30.0), trimmed}.build(score);
    EXPECT_EQ(*evidenceOf(measured, EvKind::duration), (MatchEvidence{EvKind::duration, EvState::neutral, "Differs by 0.20 s", false}));

    score.lengthEvidence = true;
    // The picture has no measured length, so the 30 s in its name are used: 30 - 29.5 = 0.50 s.
    const auto nominal = EvidencePair{evidenceItem("/mix/Spot.wav", 29.5), evidenceItem("/pic/Spot_30s.mov")}.build(score);
    EXPECT_EQ(*evidenceOf(nominal, EvKind::duration), (MatchEvidence{EvKind::duration, EvState::supports, "Differs by 0.50 s", false}));
    score.blockingEvidence = EvKind::duration;
    // A list is a snapshot and keeps its state when the score changes. The new build sees the
    // block, which outweighs the length evidence that is still set.
    EXPECT_EQ(evidenceOf(nominal, EvKind::duration)->state, EvState::supports);
    EXPECT_EQ(*evidenceOf(EvidencePair{evidenceItem("/mix/Spot.wav", 29.5), evidenceItem("/pic/Spot_30s.mov")}.build(score),
                          EvKind::duration),
              (MatchEvidence{EvKind::duration, EvState::conflicts, "Differs by 0.50 s", true}));
}

TEST_F(EvidenceLabelsTest, RoleAndFingerprintCases) {
    E::PairScore score;
    EvidencePair pair{evidenceItem("/mix/Spot.wav"), evidenceItem("/pic/Spot.mov")};
    const std::string notMeasured = "Not measured";
    EXPECT_EQ(*evidenceOf(pair.build(score), EvKind::fingerprint), (MatchEvidence{EvKind::fingerprint, EvState::neutral, notMeasured, false}));
    // Fingerprints are read from the items, so setting them after the profiles were built takes
    // effect.
    pair.audioItem.audioFingerprint = evidenceFingerprint(true);
    EXPECT_EQ(evidenceOf(pair.build(score), EvKind::fingerprint)->detail, notMeasured) << "only one side measured";
    pair.videoItem.audioFingerprint = evidenceFingerprint(false);
    EXPECT_EQ(evidenceOf(pair.build(score), EvKind::fingerprint)->detail, "Compared without agreement");

    // The tier picks the text: supportive gives the general note of similarity, decisive the note
    // with its offset of 1.5.
    E::FingerprintEvidence supportive{E::FingerprintTier::supportive, 0, 0.75, false};
    EXPECT_EQ(evidenceOf(pair.build(score, supportive), EvKind::fingerprint)->detail, E::noteText("match.note.fingerprintSimilar"));
    E::FingerprintEvidence decisive{E::FingerprintTier::decisive, 1.5, 0.95, true};
    EXPECT_EQ(*evidenceOf(pair.build(score, decisive), EvKind::fingerprint),
              (MatchEvidence{EvKind::fingerprint, EvState::supports, E::fingerprintNote(1.5), false}));
    // An excluded pair was never compared by the score: the builder compares it.
    pair.videoItem.audioFingerprint = pair.audioItem.audioFingerprint;
    // Both items now hold the same varying fingerprint, so the comparison finds agreement.
    score.excluded = true;
    EXPECT_EQ(evidenceOf(pair.build(score), EvKind::fingerprint)->state, EvState::supports);

    struct RoleCase {
        AudioRole role;
        EvState state;
        std::string detail;
    };
    // Only the three kinds of mix speak for the pair. A stem stays neutral but has a text of its
    // own. The score is still marked excluded, which does not change the role entry.
    for (const auto& c : std::vector<RoleCase>{{AudioRole::stem, EvState::neutral, E::noteText("match.note.stem")},
                                                {AudioRole::webMix, EvState::supports, E::noteText("match.note.fullMix")},
                                                {AudioRole::broadcastMix, EvState::supports, E::noteText("match.note.fullMix")},
                                                {AudioRole::fullMix, EvState::supports, E::noteText("match.note.fullMix")},
                                                {AudioRole::bareTitle, EvState::neutral, "Nothing to compare"},
                                                {AudioRole::neutral, EvState::neutral, "Nothing to compare"}}) {
        pair.audio.role = c.role;
        EXPECT_EQ(*evidenceOf(pair.build(score), EvKind::role), (MatchEvidence{EvKind::role, c.state, c.detail, false}))
            << static_cast<int>(c.role);
    }
}

}  // namespace
}  // namespace tarvello
