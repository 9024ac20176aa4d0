/*
 * Pins down which stretches of two file names are marked as evidence, of what kind and with what
 * weight. Most tests send a pair of paths through evidenceOf, which profiles both and asks the
 * engine for the spans of each name; the last one hands spans straight to the merging step. A span
 * holds its kind, start, end and weight, with the end exclusive and positions counted from the
 * start of the file name, not of the path.
 */
#include <gtest/gtest.h>

#include "Matching/MatchingFixtures.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;
using testing::profileOf;
using Kind = MatchHighlightKind;
using Spans = std::vector<MatchHighlightSpan>;

// The items carry only their paths and no duration, so whatever is marked comes from the names.
MatchNameEvidence evidenceOf(const std::string& audio, const std::string& video) {
    const FileProfile a = profileOf(audio), b = profileOf(video);
    return E::nameEvidence(MatchItem{a.item.url}, a, MatchItem{b.item.url}, b);
}

TEST(NameEvidenceTest, SharedWordsVersionsDateAndTechnicalTokens) {
    const auto evidence = evidenceOf("/a/Brand_Spot_30s_DE_v2.wav", "/v/Brand_Spot_30s_DE_v3_20240115.mov");
    EXPECT_EQ(evidence.audioName, "Brand_Spot_30s_DE_v2.wav");
    EXPECT_EQ(evidence.videoName, "Brand_Spot_30s_DE_v3_20240115.mov");
    // "Brand" fills 0 to 5, the underscore at 5 belongs to no span, and "Spot" starts at 6. The
    // version is marked although v2 and v3 differ.
    EXPECT_EQ(evidence.audioSpans, (Spans{{Kind::sharedTerm, 0, 5, 0.34},
                                          {Kind::sharedTerm, 6, 10, 0.34},
                                          {Kind::technical, 11, 14, 0.12},
                                          {Kind::technical, 15, 17, 0.12},
                                          {Kind::version, 18, 20, 0.2}}));
    // The eight digits of the date are marked at 21 to 29 even though the audio name has no date.
    EXPECT_EQ(evidence.videoSpans, (Spans{{Kind::sharedTerm, 0, 5, 0.34},
                                          {Kind::sharedTerm, 6, 10, 0.34},
                                          {Kind::technical, 11, 14, 0.12},
                                          {Kind::technical, 15, 17, 0.12},
                                          {Kind::version, 18, 20, 0.2},
                                          {Kind::date, 21, 29, 0.16}}));
}

TEST(NameEvidenceTest, JoinedWordsOnEitherSide) {
    // One word on the video side answers two on the audio side, whatever the case of the N. "Mix"
    // is marked as technical without a counterpart in the other name.
    const auto apart = evidenceOf("/a/Brand_Nova_Mix.wav", "/v/Brandnova.mov");
    EXPECT_EQ(apart.audioSpans, (Spans{{Kind::sharedTerm, 0, 5, 0.34}, {Kind::sharedTerm, 6, 10, 0.34},
                                       {Kind::technical, 11, 14, 0.12}}));
    EXPECT_EQ(apart.videoSpans, (Spans{{Kind::sharedTerm, 0, 9, 0.34}}));
    // The same words with the sides exchanged, so that joining is not tied to the audio or the
    // video name.
    const auto together = evidenceOf("/a/Brandnova.wav", "/v/Brand_Nova.mov");
    EXPECT_EQ(together.audioSpans, (Spans{{Kind::sharedTerm, 0, 9, 0.34}}));
    EXPECT_EQ(together.videoSpans, (Spans{{Kind::sharedTerm, 0, 5, 0.34}, {Kind::sharedTerm, 6, 10, 0.34}}));
}

TEST(NameEvidenceTest, NoSharedWordsAndEmptyProfiles) {
    // Both titles have six letters, so v2 lies at 7 to 9 in each name. The titles themselves get
    // no span.
    const auto unrelated = evidenceOf("/a/Sommer_v2_EN.wav", "/v/Winter_v2.mov");
    EXPECT_EQ(unrelated.audioSpans, (Spans{{Kind::version, 7, 9, 0.2}, {Kind::technical, 10, 12, 0.12}}));
    EXPECT_EQ(unrelated.videoSpans, (Spans{{Kind::version, 7, 9, 0.2}}));
    // With default-made profiles the names still come from the items' paths, while the spans stay
    // empty.
    const FileProfile empty;
    const auto none = E::nameEvidence(MatchItem{"/a/x.wav"}, empty, MatchItem{"/v/y.mov"}, empty);
    EXPECT_EQ(none.audioName, "x.wav");
    EXPECT_EQ(none.videoName, "y.mov");
    EXPECT_TRUE(none.audioSpans.empty());
    EXPECT_TRUE(none.videoSpans.empty());
}

// The second argument is the length of the name, and the result is ordered by start. In the first
// case the version at 4 to 8 loses to the shared term at 3 to 6; once dropped it no longer blocks
// the technical span at 6 to 9, which it also overlapped.
TEST(NameEvidenceTest, Merging) {
    // The heavier span wins an overlap; one that only touches it survives.
    EXPECT_EQ(E::mergedSpans({{Kind::version, 4, 8, 0.2}, {Kind::sharedTerm, 3, 6, 0.34}, {Kind::technical, 6, 9, 0.12}}, 20),
              (Spans{{Kind::sharedTerm, 3, 6, 0.34}, {Kind::technical, 6, 9, 0.12}}));
    // Cut at the name's end; past it, gone; twice the same, once.
    EXPECT_EQ(E::mergedSpans({{Kind::technical, 8, 14, 0.12}, {Kind::technical, 12, 15, 0.12}, {Kind::date, 0, 2, 0.16},
                              {Kind::date, 0, 2, 0.16}, {Kind::date, -3, 0, 0.16}},
                             10),
              (Spans{{Kind::date, 0, 2, 0.16}, {Kind::technical, 8, 10, 0.12}}));
    // Of two spans alike but for their end, the longer one stays.
    EXPECT_EQ(E::mergedSpans({{Kind::sharedTerm, 2, 4, 0.34}, {Kind::sharedTerm, 2, 7, 0.34}}, 10),
              (Spans{{Kind::sharedTerm, 2, 7, 0.34}}));
    // A negative length leaves no room for a span, so the result is empty.
    EXPECT_EQ(E::mergedSpans({{Kind::sharedTerm, 2, 7, 0.34}}, -1), Spans{});
}

}  // namespace
}  // namespace tarvello
