// Plain ASCII takes shortcuts past the Unicode tables; these cases sit on the
// edges of those shortcuts (line break pairs, case, non-ASCII neighbours).
#include <gtest/gtest.h>

#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftText.h"

namespace tarvello {
namespace {

TEST(NameShiftText, AsciiShortcutsAgreeWithCharacterRules) {
    using V = std::vector<std::string>;
    EXPECT_EQ(NameShiftText::characters("Ab_1"), (V{"A", "b", "_", "1"}));
    EXPECT_EQ(NameShiftText::characters("a\r\nb"), (V{"a", "\r\n", "b"}));
    EXPECT_EQ(NameShiftText::characters("a\rb"), (V{"a", "\r", "b"}));
    EXPECT_EQ(NameShiftText::characters("e\u0301x"), (V{"e\u0301", "x"}));

    struct Case {
        const char* text;
        const char* part;
        bool prefix, suffix, contains, containsIgnoringCase;
    };
    const Case cases[] = {
        {"DE_Spot_v01", "DE_", true, false, true, true},
        {"DE_Spot_v01", "de_", false, false, false, true},
        {"Spot_v01", "_V01", false, false, false, true},
        {"Spot_v01", "_v01", false, true, true, true},
        // A line break pair is one character: half of it matches nothing.
        {"a\r\nb", "a\r", false, false, false, false},
        {"a\r\nb", "\nb", false, false, false, false},
        {"a\r\nb", "a\r\n", true, false, true, true},
        // An accent joined to a letter keeps it from matching the bare letter.
        {"Cafe\u0301", "Cafe", false, false, false, false},
        {"Cafe\u0301", "Caf", true, false, true, true},
        {"x", "longer", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.part);
        EXPECT_EQ(NameShiftText::hasPrefix(c.text, c.part), c.prefix);
        EXPECT_EQ(NameShiftText::hasSuffix(c.text, c.part), c.suffix);
        EXPECT_EQ(NameShiftText::contains(c.text, c.part, false), c.contains);
        EXPECT_EQ(NameShiftText::contains(c.text, c.part, true), c.containsIgnoringCase);
    }

    for (const char* letter : {"a", "Z", "\u00E9"}) EXPECT_TRUE(NameShiftText::isLetterCharacter(letter)) << letter;
    for (const char* other : {"_", "1", " ", "@", "["}) EXPECT_FALSE(NameShiftText::isLetterCharacter(other)) << other;
    for (const char* number : {"0", "9", "\u00B2"}) EXPECT_TRUE(NameShiftText::isNumberCharacter(number)) << number;
    for (const char* other : {"a", "/", ":"}) EXPECT_FALSE(NameShiftText::isNumberCharacter(other)) << other;

    EXPECT_EQ(NameShiftEngine::highlightTokens("Take_01 b"), (V{"Take", "_", "01", " ", "b"}));
    EXPECT_EQ(NameShiftEngine::highlightTokens("x\r\ny"), (V{"x", "\r\n", "y"}));
}

}  // namespace
}  // namespace tarvello
