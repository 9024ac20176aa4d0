#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftNameDisplay.h"
#include "Tarvello/NameShift/NameShiftText.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using NameShiftElision::Segment;

// One point per character: widths in the tests are character counts.
double countWidth(const std::vector<Segment>& segments) {
    double width = 0;
    for (const auto& segment : segments) width += static_cast<double>(NameShiftText::characterCount(segment.text));
    return width;
}


TEST(NameShiftElision, FittingNameComesBackWithItsExtensionAndClampedMarks) {
    const auto fitted = NameShiftElision::fit("Mix_v2", "wav", {{4, 99}}, 100, countWidth);
    EXPECT_EQ(fitted.text, "Mix_v2.wav");
    EXPECT_EQ(fitted.marked, (NameShiftElision::Ranges{{4, 6}}));
    EXPECT_EQ(NameShiftElision::fit("Mix_v2", "", {}, 0, countWidth).text, "Mix_v2");
    EXPECT_EQ(NameShiftElision::fit("Mix_v2", "wav", {}, -5, countWidth).text, "Mix_v2.wav");
}

TEST(NameShiftElision, SegmentsClampSkipAndSplitOverlaps) {
    const auto segments = NameShiftElision::segments("abcdefgh", {{6, 20}, {2, 4}, {3, 5}, {3, 4}, {1, 1}});
    const std::vector<Segment> expected{{"ab", false}, {"cd", true}, {"e", true}, {"f", false}, {"gh", true}};
    EXPECT_EQ(segments, expected);
    EXPECT_TRUE(NameShiftElision::segments("", {{0, 3}}).empty());
}

TEST(NameShiftElision, ShortenedCutsInTheMiddleOrAtASeparator) {
    const auto interview = NameShiftText::characters("Interview_Final_Mix");
    EXPECT_EQ(NameShiftElision::shortened(interview, 12, NameShiftElision::Cut::middle), "Interv\u2026al_Mix");
    EXPECT_EQ(NameShiftElision::shortened(interview, 5, NameShiftElision::Cut::middle), "\u2026");
    EXPECT_EQ(NameShiftElision::shortened(interview, 6, NameShiftElision::Cut::middle), "Int\u2026Mix");
    const auto take = NameShiftText::characters("Take_02_final");
    EXPECT_EQ(NameShiftElision::shortened(take, 7, NameShiftElision::Cut::start), "\u2026_final");
    EXPECT_EQ(NameShiftElision::shortened(take, 2, NameShiftElision::Cut::start), "\u2026");
    EXPECT_EQ(NameShiftElision::shortened(take, 13, NameShiftElision::Cut::start), "Take_02_final");
}

TEST(NameShiftElision, NarrowWidthsShortenUnmarkedPartsFirstAndKeepTheExtension) {
    // 19 characters and ".wav": 12 kept plus the ellipsis and 4 fit in 17.
    EXPECT_EQ(NameShiftElision::fit("Interview_Final_Mix", "wav", {}, 17, countWidth).text, "Interv\u2026al_Mix.wav");
    EXPECT_EQ(NameShiftElision::fit("Interview_Final_Mix", "wav", {}, 3, countWidth).text, "\u2026.wav");

    // "Scene_" unmarked, "NEW" marked, "_take_final" unmarked.
    const auto fitted = NameShiftElision::fit("Scene_NEW_take_final", "", {{6, 9}}, 10, countWidth);
    EXPECT_NE(fitted.text.find("NEW"), std::string::npos) << fitted.text;
    ASSERT_EQ(fitted.marked.size(), 1u);
    EXPECT_LE(NameShiftText::characterCount(fitted.text), 10u);

    // Marked characters go only once no unmarked part has two characters left.
    const auto tight = NameShiftElision::fit("ab_NEWMARKED_cd", "", {{3, 12}}, 9, countWidth);
    EXPECT_EQ(tight.text, "\u2026NEW\u2026KED\u2026") << tight.text;
}

TEST(NameShiftElision, ANameThatCannotFitEndsAsEllipsesWithItsExtension) {
    const auto fitted = NameShiftElision::fit("Long_name_here", "wav", {{5, 9}}, 1, countWidth);
    EXPECT_EQ(fitted.text, "\u2026\u2026\u2026.wav");
    EXPECT_EQ(fitted.marked, (NameShiftElision::Ranges{{1, 2}}));
}

TEST(NameShiftElision, LongNameOfManyBytesElidesInTheMiddleWithRealFontWidths) {
    testing::uiApplication();
    std::string base;
    for (int i = 0; i < 83; ++i) base += "\u00E4";  // 166 bytes
    base += std::string(85, 'x');                     // 251 bytes
    const auto full = NameShiftElision::segmentWidth({{base + ".wav", false}});
    const auto fitted = NameShiftElision::fit(base, "wav", {}, full / 3, NameShiftElision::segmentWidth);
    EXPECT_LE(NameShiftElision::segmentWidth({{fitted.text, false}}), full / 3);
    EXPECT_EQ(fitted.text.substr(fitted.text.size() - 4), ".wav");
    const auto ellipsis = fitted.text.find("\u2026");
    ASSERT_NE(ellipsis, std::string::npos);
    EXPECT_EQ(fitted.text.substr(0, 2), "\u00E4");
    EXPECT_EQ(fitted.text.substr(fitted.text.size() - 5, 1), "x");
}

TEST(NameShiftInvisibles, RevealReplacesSingleScalarInvisiblesOnly) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"a b\tc", "a\u00B7b\u21E5c"},
        {"a\u00A0b\u2007c\u202Fd", "a\u237Db\u237Dc\u237Dd"},
        {"line\nbreak", "line\u25A1break"},
        {"zero\u200Bwidth", "zero\u25A1width"},
        {"\u202Ebidi\u200F", "\u25A1bidi\u25A1"},
        {"e\u0301", "e\u0301"},
        {"cr\r\nlf", "cr\r\nlf"},
    };
    for (const auto& c : cases) EXPECT_EQ(NameShiftInvisibles::revealed(c.name), c.shown) << c.name;
    EXPECT_FALSE(NameShiftInvisibles::kind("a"));
}

TEST(NameShiftInvisibles, NotesComeInOrderEachCodeOnce) {
    setLanguageOverride("en");
    EXPECT_TRUE(NameShiftInvisibles::notes("").empty());
    EXPECT_EQ(NameShiftInvisibles::notes(" A  B "),
              (std::vector<std::string>{localized("nameShift.invisible.leading"),
                                        localized("nameShift.invisible.trailing"),
                                        localized("nameShift.invisible.double")}));
    EXPECT_EQ(NameShiftInvisibles::notes(" ").size(), 2u);
    EXPECT_EQ(NameShiftInvisibles::notes("\ta\u200Bb\u200B\u00ADc\u00A0"),
              (std::vector<std::string>{localized("nameShift.invisible.noBreakSpace"),
                                        localized("nameShift.invisible.tab"), "Invisible character U+200B",
                                        "Invisible character U+00AD"}));
    EXPECT_EQ(NameShiftInvisibles::legend(),
              "\u00B7 Space   \u237D No-break space   \u21E5 Tab   \u25A1 Other invisible character");
}

}  // namespace
}  // namespace tarvello
