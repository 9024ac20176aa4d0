#include <gtest/gtest.h>

#include <limits>

#include "Tarvello/App/MainWindow/MainWindowFrameRules.h"

namespace tarvello {
namespace {

using namespace MainWindowFrameRules;

DisplayArea display(ScreenRect visible) { return {visible, visible}; }

TEST(MainWindowFrameRules, PanelFramesGrowFromTheTopLeftCorner) {
    const ScreenSize minimum{824, 681};
    const ScreenSize chrome{0, 52};
    // Inspector: 301 to the right, same top-left.
    EXPECT_EQ(panelFrame(100, 900, {1000, 800}, minimum, {301, 0}, chrome), (ScreenRect{100, 100, 1301, 800}));
    // Job list: 221 downward.
    EXPECT_EQ(panelFrame(100, 900, {1000, 800}, minimum, {0, 221}, chrome), (ScreenRect{100, -121, 1000, 1021}));
    // Never below the minimum content plus chrome and panels.
    EXPECT_EQ(panelFrame(0, 800, {500, 400}, minimum, {301, 0}, chrome), (ScreenRect{0, 67, 1125, 733}));
}

TEST(MainWindowFrameRules, ClampingKeepsTheLeftAndTopEdges) {
    const ScreenRect visible{0, 0, 1920, 1200};
    struct Case {
        ScreenRect frame;
        ScreenRect expected;
    };
    const Case cases[] = {
        {{100, 100, 1000, 800}, {100, 100, 1000, 800}},      // inside
        {{100, -121, 1000, 1021}, {100, 0, 1000, 1021}},     // below the bottom: moved up
        {{100, -300, 1000, 1400}, {100, 0, 1000, 1200}},     // taller: the visible height
        {{1500, 100, 1000, 800}, {920, 100, 1000, 800}},     // beyond the right edge: moved left
        {{-50, 100, 3000, 800}, {0, 100, 1920, 800}},        // wider: the visible width
        {{100, 900, 1000, 800}, {100, 400, 1000, 800}},      // above the top: moved down
    };
    for (const auto& c : cases) EXPECT_EQ(clampFrameToVisibleFrame(c.frame, visible), c.expected);
}

TEST(MainWindowFrameRules, PlausibilityAndBestScreen) {
    const std::vector<DisplayArea> laptop{display({0, 0, 1440, 900})};
    EXPECT_FALSE(isPlausibleWindowFrame({0, 0, 5000, 800}, laptop));
    EXPECT_TRUE(isPlausibleWindowFrame({0, 0, 2880, 1800}, laptop));
    EXPECT_FALSE(isPlausibleWindowFrame({0, 0, 2881, 800}, laptop));
    const std::vector<DisplayArea> small{display({0, 0, 800, 600})};
    EXPECT_TRUE(isPlausibleWindowFrame({0, 0, 2000, 1500}, small));
    EXPECT_FALSE(isPlausibleWindowFrame({0, 0, 2001, 800}, small));
    EXPECT_TRUE(isPlausibleWindowFrame({0, 0, 90000, 90000}, {}));

    const std::vector<DisplayArea> two{{{0, 0, 1920, 1200}, {0, 0, 1920, 1170}},
                                       {{1920, 0, 1280, 1024}, {1920, 0, 1280, 1000}}};
    EXPECT_EQ(bestVisibleFrame({1800, 100, 800, 600}, two, std::nullopt), two[1].visibleFrame);
    EXPECT_EQ(bestVisibleFrame({1000, 100, 800, 600}, two, std::nullopt), two[0].visibleFrame);
    // Off every screen: the fallback, or nothing.
    const ScreenRect fallback{1, 2, 3, 4};
    EXPECT_EQ(bestVisibleFrame({9000, 9000, 800, 600}, two, fallback), fallback);
    EXPECT_EQ(bestVisibleFrame({9000, 9000, 800, 600}, two, std::nullopt), std::nullopt);
    // Touching is not overlapping.
    EXPECT_EQ(bestVisibleFrame({-800, 0, 800, 600}, two, std::nullopt), std::nullopt);
}

TEST(MainWindowFrameRules, StoredBaseFrames) {
    const std::vector<DisplayArea> screens{display({0, 0, 1440, 900})};
    struct Case {
        const char* text;
        std::optional<ScreenRect> expected;
    };
    const Case cases[] = {
        {"100,900,1000,800", ScreenRect{100, 900, 1000, 800}},
        {"100,,900,1000,800", ScreenRect{100, 900, 1000, 800}},   // empty pieces dropped
        {",100,900,1000,800,", ScreenRect{100, 900, 1000, 800}},
        {"100,x,900,1000,800", ScreenRect{100, 900, 1000, 800}},  // non-numbers dropped
        {"-40.5,+900,1000,800", ScreenRect{-40.5, 900, 1000, 800}},
        {"100,900,100,800", std::nullopt},                       // width must exceed 100
        {"100,900,1000,100", std::nullopt},
        {"100,900,1000", std::nullopt},                          // three numbers
        {"a,b,c,d", std::nullopt},
        {"100,900,1000,800,5", std::nullopt},
        {"100,900,inf,800", std::nullopt},
        {"100,nan,1000,800", std::nullopt},
        {"100,900,5000,800", std::nullopt},                      // wider than twice 1440
        {"100,900,1000,1801", std::nullopt},
        {"100, 900,1000,800", std::nullopt},                     // " 900" is no number
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseBaseFrame(c.text, screens), c.expected) << c.text;
    EXPECT_EQ(parseBaseFrame("100,900,1000,800", {}), std::nullopt);  // no screen

    EXPECT_EQ(formatBaseFrame(100.4, 899.6, 1000, 800.5), "100,900,1000,800");
    EXPECT_EQ(parseBaseFrame(formatBaseFrame(-1200, 1050, 1301, 1021), screens),
              (ScreenRect{-1200, 1050, 1301, 1021}));
}

TEST(MainWindowFrameRules, MinimumContentSizes) {
    const ScreenSize base{824, 681};
    const ScreenSize chrome{0, 52};
    // The window's minimum is this plus the chrome: 824 × 733, with the inspector 1125 × 733.
    EXPECT_EQ(screenCappedMinimumContentSize(base, {}, ScreenRect{0, 0, 1920, 1200}, chrome), (ScreenSize{824, 681}));
    EXPECT_EQ(screenCappedMinimumContentSize(base, {301, 0}, ScreenRect{0, 0, 1920, 1200}, chrome),
              (ScreenSize{1125, 681}));
    // A small screen caps it at its visible size minus chrome.
    EXPECT_EQ(screenCappedMinimumContentSize(base, {301, 221}, ScreenRect{0, 0, 1024, 700}, chrome),
              (ScreenSize{1024, 648}));
    EXPECT_EQ(screenCappedMinimumContentSize(base, {}, ScreenRect{0, 0, 10, 20}, {40, 52}), (ScreenSize{1, 1}));
    EXPECT_EQ(fieldwiseMinimum({301, 0}, {0, 221}), (PanelExtents{0, 0}));
}

TEST(MainWindowFrameRules, PixelGridAndFlippedCoordinates) {
    EXPECT_EQ(pixelRounded({100.3, 99.8, 1300.74, 0.1}, 2), (ScreenRect{100.5, 100, 1300.5, 1}));
    EXPECT_EQ(pixelRounded({100.3, 99.8, 1300.74, 800}, std::numeric_limits<double>::quiet_NaN()),
              (ScreenRect{100, 100, 1301, 800}));
    EXPECT_TRUE(MainWindowFrameRules::framesMatchWithinPixel({0, 0, 100, 100}, {0.5, 0, 100, 100}, 2));
    EXPECT_FALSE(MainWindowFrameRules::framesMatchWithinPixel({0, 0, 100, 100}, {0.75, 0, 100, 100}, 2));
    // A window 800 high whose top is 300 below the top of a 1200 high screen.
    const ScreenRect up = fromTopLeftOrigin(100, 300, 1000, 800, 1200);
    EXPECT_EQ(up, (ScreenRect{100, 100, 1000, 800}));
    EXPECT_EQ(up.maxY(), 900);
    EXPECT_EQ(topLeftOriginTop(up, 1200), 300);
}

}  // namespace
}  // namespace tarvello
