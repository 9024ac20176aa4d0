/*
 * Pins down the scores by which names and folders are compared, from single characters up to whole
 * sets of files. Edit distance feeds the likeness of two words, and that feeds the score of two
 * word sets. Beside these stand the checks on numbered instances, which need the whole set of
 * pictures first to learn which words vary, and on motif words, which need counts from both sides.
 * Exact comparisons are used where a score is a fixed value, and a tolerance where it comes from a
 * division or a logarithm.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Matching/MatchingFixtures.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;
using testing::profileOf;
using Counts = std::map<std::string, std::int64_t>;
using Words = std::set<std::string>;

TEST(SimilarityTest, WeightedNameSimilarity) {
    const auto weighted = [](const std::string& audio, const std::string& video, const Counts& counts = {},
                             std::int64_t files = 2) {
        return E::weightedNameSimilarity(profileOf(audio), profileOf(video), counts, files);
    };
    EXPECT_DOUBLE_EQ(weighted("/a/Brand_Sommer.wav", "/b/brand-sommer.mov"), 1.0);
    // A word in every one of nine files weighs ln(10/9)/ln(10); a word in one file weighs 1.
    const double common = std::log(10.0 / 9.0) / std::log(10.0);
    // The word haus, found everywhere, weighs only about 0.046, so missing it costs little: 1 /
    // 1.046 is about 0.956, where equal weights would give 0.5.
    EXPECT_NEAR(weighted("/a/Haus_Garten.wav", "/b/Garten.mov", {{"haus", 9}, {"garten", 1}}, 9), 1.0 / (1.0 + common),
                1e-12);
    // One edit in ten letters gives 0.9, and the near match is credited at that value. In the next
    // check one letter of four differs, a ratio of 0.75, and nothing is credited.
    EXPECT_NEAR(weighted("/a/Kommerzial.wav", "/b/Komerzial.mov"), 0.9, 1e-12);
    EXPECT_EQ(weighted("/a/Spot.wav", "/b/Shot.mov"), 0.0);
    // Words written apart against one word, both ways.
    EXPECT_EQ(weighted("/a/Brand_Nova.wav", "/b/Brandnova.mov"), 1.0);
    EXPECT_EQ(weighted("/a/Brandnova.wav", "/b/Brand Nova.mov"), 1.0);
    EXPECT_EQ(weighted("/a/Mix_v2.wav", "/b/Brand.mov"), 0.0);  // no core words
    EXPECT_EQ(weighted("/a/Brand.wav", "/b/Brand.mov", {}, -5), 1.0);  // a file count below 1 counts as 1
}

TEST(SimilarityTest, TokenSimilarityAndEditDistance) {
    // One word of two is shared, hence 0.5; the score is not taken over the three distinct words,
    // which would give a third.
    EXPECT_EQ(E::tokenSimilarity({"a", "b"}, {"a", "c"}), (E::TokenSim{0.5, 1}));
    EXPECT_EQ(E::tokenSimilarity({}, {"a"}), (E::TokenSim{0, 0}));
    EXPECT_EQ(E::tokenSimilarity({"a"}, {}), (E::TokenSim{0, 0}));
    EXPECT_NEAR(E::tokenSimilarity({"kommerzial"}, {"komerzial"}).similarity, 0.9, 1e-12);
    // A near match raises the similarity but is not counted as shared, which takes equal words.
    EXPECT_EQ(E::tokenSimilarity({"kommerzial"}, {"komerzial"}).shared, 0);
    // One picture word serves one audio word; on a tie the word that sorts first.
    const E::TokenSim tie = E::tokenSimilarity({"abcdefghij1", "abcdefghij2"}, {"abcdefghij3", "abcdefghij4"});
    // Both audio words find a partner at one edit in eleven characters. If only one of them were
    // served, the score would be halved.
    EXPECT_NEAR(tie.similarity, 10.0 / 11.0, 1e-12);

    // Two replacements and one added letter make 3.
    EXPECT_EQ(E::editDistance("kitten", "sitting"), 3u);
    EXPECT_EQ(E::editDistance("", "abc"), 3u);
    EXPECT_EQ(E::editDistance("same", "same"), 0u);
    EXPECT_EQ(E::editDistance("\U0001F468\u200D\U0001F469\u200D\U0001F467a", "a"), 1u);  // one character
    // The letter and its combining accent are one character, so this is a single replacement.
    EXPECT_EQ(E::editDistance("cafe\u0301", "cafe"), 1u);

    // Long words stay quick: only the band that can still reach 0.82 is filled.
    std::string a(10000, 'a'), b = a;
    for (std::size_t i = 0; i < b.size(); i += 10) b[i] = 'b';
    // Every tenth letter differs: 1000 edits in 10000 give 0.9.
    EXPECT_NEAR(E::tokenSimilarity({a}, {b}).similarity, 0.9, 1e-12);
    // Starting at 5 hits letters not yet changed, so the edits double to 2000. That is 0.8, below
    // the limit, and the score drops to 0 instead of 0.8.
    for (std::size_t i = 5; i < b.size(); i += 10) b[i] = 'b';
    EXPECT_EQ(E::tokenSimilarity({a}, {b}).similarity, 0.0);
}

TEST(SimilarityTest, FoldersAndCommonPrefix) {
    const auto folders = [](const char* a, const char* b) { return E::folderSimilarity(profileOf(a), profileOf(b)); };
    EXPECT_EQ(folders("/Job/Sound/Mix.wav", "/Job/Sound/Film.mov"), 1.0);
    EXPECT_EQ(folders("/JOB/sound/Mix.wav", "/job/Sound/Film.mov"), 1.0);
    // At 0.15 for each shared level, root included, four levels would give 0.5 + 0.6 = 1.1. The
    // score is held at 0.95, so only the same folder reaches 1.0.
    EXPECT_NEAR(folders("/a/b/c/d/Mix.wav", "/a/b/c/e/Film.mov"), 0.95, 1e-12);
    EXPECT_NEAR(folders("/a/Mix.wav", "/b/Film.mov"), 0.5 + 0.15, 1e-12);  // only the root is shared
    // A bare file name has no folder to compare and scores below two paths that share just the
    // root.
    EXPECT_EQ(folders("Mix.wav", "/a/Film.mov"), 0.3);

    EXPECT_EQ(E::commonTokenPrefixLength(profileOf("/a/Brand_Spot_A.wav"), profileOf("/b/brand spot b.mov")), 2);
    EXPECT_EQ(E::commonTokenPrefixLength(profileOf("/a/___.wav"), profileOf("/b/x.mov")), 0);
}

TEST(SimilarityTest, InstancesAndMotifs) {
    const std::vector<E::ProfiledItem> pictures = {testing::profiled(MatchItem{"/v/Serie_Folge_1.mov"}),
                                                   testing::profiled(MatchItem{"/v/Serie_Folge_2.mov"}),
                                                   testing::profiled(MatchItem{"/v/Serie_Teil_3.mov"})};
    const Words varying = E::varyingStructuralWords(pictures);
    // Folge comes with two numbers, 1 and 2, and is listed under the key e; Teil comes with a
    // single number and adds nothing.
    EXPECT_EQ(varying, Words{"e"});
    const auto relation = [&](const char* audio, const char* video) {
        return E::instanceRelation(profileOf(audio), profileOf(video), varying);
    };
    EXPECT_EQ(relation("/a/Serie_Folge_2.wav", "/v/Serie_Folge_3.mov"), E::InstanceRelation::conflict);
    // Numbers are compared without leading zeros, so 02 and 2 agree.
    EXPECT_EQ(relation("/a/Serie_Folge_02.wav", "/v/Serie_Folge_2.mov"), E::InstanceRelation::anchor);
    EXPECT_EQ(relation("/a/Serie_Folge_2.wav", "/v/Serie.mov"), E::InstanceRelation::neutral);
    // The same names that conflict above are neutral here, because a number counts only if its
    // word is in the varying set.
    EXPECT_EQ(E::instanceRelation(profileOf("/a/Serie_Folge_2.wav"), profileOf("/v/Serie_Folge_3.mov"), {}),
              E::InstanceRelation::neutral);

    const Counts pictureCounts = {{"brand", 3}, {"sommer", 1}, {"winter", 2}, {"musik", 1}, {"nurbild", 1}};
    const Counts audioCounts = {{"brand", 2}, {"sommer", 1}, {"winter", 2}, {"musik", 1}, {"nurton", 1}};
    // brand is on every file, musik a role word, the last two on one side only.
    EXPECT_EQ(E::motifTokens(pictureCounts, 3, audioCounts, 2), (Words{"sommer", "winter"}));
    // A word is dropped for being common only when it is on every file of both sides. Here brand
    // is on all three pictures but on one of two sounds, so it stays, as winter does above with
    // two of three pictures.
    EXPECT_EQ(E::motifTokens(pictureCounts, 3, {{"brand", 1}}, 2), Words{"brand"});
}

}  // namespace
}  // namespace tarvello
