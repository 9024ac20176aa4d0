#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "Tarvello/Matching/MatchDataModel.h"

namespace tarvello {
namespace {

TEST(MatchDataModelTest, RawValuesRoundTrip) {
    EXPECT_EQ(matchHighlightKind(0), MatchHighlightKind::technical);
    EXPECT_EQ(matchHighlightKind(3), MatchHighlightKind::sharedTerm);
    EXPECT_FALSE(matchHighlightKind(4));
    EXPECT_FALSE(matchHighlightKind(-1));
    EXPECT_LT(MatchHighlightKind::date, MatchHighlightKind::version);
    for (auto kind : allMatchEvidenceKinds) EXPECT_EQ(matchEvidenceKind(rawValue(kind)), kind);
    EXPECT_EQ(rawValue(MatchEvidenceKind::fingerprint), "fingerprint");
    EXPECT_FALSE(matchEvidenceKind("Duration"));
    EXPECT_EQ(displayLabel(PictureFinishStage::unknown), "unbekannt");
    EXPECT_EQ(displayLabel(PictureFinishStage::online), "ONLINE");
    EXPECT_EQ(rawValue(RuntimeSource::nominal), "nominal");
    EXPECT_LT(MatchConfidence::low, MatchConfidence::high);
}

TEST(MatchDataModelTest, EvidenceIdentityIsItsKind) {
    const MatchEvidence a{MatchEvidenceKind::name, MatchEvidenceState::supports, "x", false};
    const MatchEvidence b{MatchEvidenceKind::name, MatchEvidenceState::conflicts, "y", true};
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
}

TEST(MatchDataModelTest, VersionIdentityComparesNumberAndSuffix) {
    const VersionIdentity twoB{2, "b", std::nullopt}, two{2, std::nullopt, std::nullopt}, threeB{3, "b", std::nullopt};
    EXPECT_NE(twoB, two);
    EXPECT_NE(twoB, threeB);
    EXPECT_EQ(two, (VersionIdentity{2, std::nullopt, std::nullopt}));
}

TEST(MatchDataModelTest, PairsAndSpansHashByValue) {
    std::unordered_set<MatchPair, MatchPairHash> pairs{{"/a.wav", "/v.mov"}, {"/a.wav", "/v.mov"}, {"/v.mov", "/a.wav"}};
    EXPECT_EQ(pairs.size(), 2u);
    const MatchHighlightSpan zero{MatchHighlightKind::date, 1, 4, 0.0}, negativeZero{MatchHighlightKind::date, 1, 4, -0.0};
    EXPECT_EQ(hashValue(zero), hashValue(negativeZero));
    EXPECT_NE(hashValue(zero), hashValue(MatchHighlightSpan{MatchHighlightKind::version, 1, 4, 0.0}));
}

TEST(MatchDataModelTest, ResultsCompareEveryField) {
    MatchResult a, b;
    a.pairs = b.pairs = {{"/a.wav", "/v.mov"}};
    EXPECT_EQ(a, b);
    b.videoRetention["/v.mov"] = DeduzEzuruEngine::VideoRetentionReason::currentRevision;
    EXPECT_NE(a, b);
    b = a;
    b.unmatchedAudio.push_back(UnmatchedAudio{"/x.wav", UnmatchedReason{UnmatchedReason::Ambiguous{{"/v.mov"}}}, {}, {}, {}});
    a.unmatchedAudio.push_back(UnmatchedAudio{"/x.wav", UnmatchedReason{UnmatchedReason::NoLengthMatch{}}, {}, {}, {}});
    EXPECT_NE(a, b);
}

TEST(MatchDataModelTest, ItemsCarryFingerprintsByValue) {
    MatchItem a;
    a.url = "/a.wav";
    MatchItem b = a;
    a.audioFingerprint = AudioSpectralFingerprint(3, std::vector<float>(10, 0.5f), 0.1);
    b.audioFingerprint = AudioSpectralFingerprint(3, std::vector<float>(10, 0.5f), 0.2);
    EXPECT_EQ(a.audioFingerprint->frameCount(), 3);
    EXPECT_NE(a.audioFingerprint->digest(), b.audioFingerprint->digest());
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarvello
