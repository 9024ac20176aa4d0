/*
 * Checks how UTF-8 text splits into the characters a reader sees, and that bytes which are not
 * UTF-8 still give defined clusters.
 */
#include <gtest/gtest.h>

#include "Platform/Text/GraphemeClusters.h"

namespace tarvello {
namespace {

using Characters = std::vector<std::string>;

TEST(GraphemeClustersTest, UserPerceivedCharacters) {
    EXPECT_EQ(unicode::graphemes("ab"), (Characters{"a", "b"}));
    EXPECT_EQ(unicode::graphemes("a\r\nb"), (Characters{"a", "\r\n", "b"}));
    EXPECT_EQ(unicode::graphemes("e\u0301\u0302x"), (Characters{"e\u0301\u0302", "x"}));
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string flag = "\U0001F1E9\U0001F1EA";
    EXPECT_EQ(unicode::graphemes(family + flag + "\u00E9"), (Characters{family, flag, "\u00E9"}));
    EXPECT_EQ(unicode::graphemes("\uAC00\u11A8"), Characters{"\uAC00\u11A8"});  // a Hangul syllable and a jamo
    EXPECT_TRUE(unicode::graphemes("").empty());
    // Without any cluster, the starts still hold one 0.
    EXPECT_EQ(unicode::graphemeClusters("").starts, std::vector<std::size_t>{0});
}

TEST(GraphemeClustersTest, BytesThatAreNoUTF8ReadAsReplacementCharacters) {
    // The literal is split after \xFF because a hex escape takes in each hex digit that follows,
    // and b is one.
    EXPECT_EQ(unicode::graphemes("a\xFF" "b\xC3"), (Characters{"a", "\uFFFD", "b", "\uFFFD"}));
    const auto clusters = unicode::graphemeClusters("\xE2\x82x\U0001F600");
    EXPECT_EQ(clusters.count(), 3u);
    EXPECT_EQ(clusters.utf8Characters(0, 3), "\uFFFDx\U0001F600");
    // The arguments are two bounds, not start and length, which would give the emoji here; a
    // reversed pair gives an empty text.
    EXPECT_EQ(clusters.utf8Characters(2, 1), "");
}

TEST(GraphemeClustersTest, LongTextsOfStackedMarks) {
    std::string stacked = "a";
    for (int i = 0; i < 10000; ++i) stacked += "\u0301";
    stacked += "b";
    const auto clusters = unicode::graphemeClusters(stacked);
    ASSERT_EQ(clusters.count(), 2u);
    // The size counts one for the letter and one for each mark; UTF-8 bytes would give 20001.
    EXPECT_EQ(clusters.character(0).size(), 10001u);
}

}  // namespace
}  // namespace tarvello
