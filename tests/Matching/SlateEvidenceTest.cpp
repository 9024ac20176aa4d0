/*
 * Checks what text lines read off a slate yield: name tokens, length, language and version, or no
 * evidence at all.
 */
#include <gtest/gtest.h>

#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;

TEST(SlateEvidenceTest, LinesReadLikeAName) {
    const auto evidence = E::slateEvidence({"BRAND / SPOT 30s", "DE: V2"});
    ASSERT_TRUE(evidence);
    EXPECT_EQ(*evidence, (VisualSlateEvidence{{"brand", "spot"}, 0.85, "30s", "de", "v2"}));

    const auto timecode = E::slateEvidence({"TC: 10:00:00:00", "\t"});
    ASSERT_TRUE(timecode);
    // The digits of a timecode give neither a token nor a spot length, so just its label is left.
    EXPECT_EQ(timecode->tokens, std::set<std::string>{"tc"});
    EXPECT_EQ(timecode->spotLength, std::nullopt);

    // Only a language or a version is evidence too.
    EXPECT_EQ(E::slateEvidence({"ENG"})->language, "en");
    EXPECT_EQ(E::slateEvidence({"v3"})->version, "v3");
}

TEST(SlateEvidenceTest, NothingToRead) {
    EXPECT_FALSE(E::slateEvidence({}));
    EXPECT_FALSE(E::slateEvidence({" / ", "::", "\r\n", ""}));
    // Three readable words still make no evidence: none of them names an item, a language or a
    // version.
    EXPECT_FALSE(E::slateEvidence({"MIX", "FINAL", "HD"}));
    // Path-like lines never leave the made-up folder.
    const auto path = E::slateEvidence({"../../etc/Passwd", ".."});
    ASSERT_TRUE(path);
    EXPECT_EQ(path->tokens, (std::set<std::string>{"etc", "passwd"}));
}

}  // namespace
}  // namespace tarvello
