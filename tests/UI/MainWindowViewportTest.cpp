#include <gtest/gtest.h>

#include "Tarvello/App/Windows/MainWindowViewport.h"

namespace tarvello {
namespace {

using Layout = HauptfensterWurzelrahmen::Layout;

TEST(MainWindowRootFrame, ScrollsOnlyBelowTheWorkspaceMinimumPlusPanels) {
    const WindowPanelGeometry inspector{301, 0};
    struct Case {
        MainWindowViewportGeometry geometry;
        QSizeF offered;
        Layout expected;
    };
    const std::vector<Case> cases{
        // Before the first report nothing scrolls.
        {{std::nullopt, inspector}, {500, 400}, {false, {500, 400}, {780, 540}}},
        {{QSizeF(1000, 700), inspector}, {1000, 700}, {true, {1081, 700}, {780, 540}}},
        {{QSizeF(1200, 700), inspector}, {1200, 700}, {false, {1200, 700}, {780, 540}}},
        {{QSizeF(1081, 540), inspector}, {1081, 540}, {false, {1081, 540}, {780, 540}}},
        {{QSizeF(900, 700), {0, 221}}, {900, 700}, {true, {900, 761}, {780, 540}}},
        {{QSizeF(600, 400), {}}, {600, 400}, {true, {780, 540}, {600, 400}}},
    };
    for (const auto& c : cases) {
        const Layout layout = HauptfensterWurzelrahmen::layout(c.geometry, c.offered);
        EXPECT_EQ(layout.scrolls, c.expected.scrolls) << c.offered.width();
        EXPECT_EQ(layout.contentSize, c.expected.contentSize) << c.offered.width();
        EXPECT_EQ(layout.minimumSize, c.expected.minimumSize) << c.offered.width();
    }
}

TEST(MainWindowRootFrame, ReportsWithoutAnAvailableSizeAreIgnored) {
    MainWindowViewportGeometry value;
    reduceViewportGeometry(value, {QSizeF(1000, 700), {301, 0}});
    reduceViewportGeometry(value, {std::nullopt, {0, 221}});
    EXPECT_EQ(value, (MainWindowViewportGeometry{QSizeF(1000, 700), {301, 0}}));
    reduceViewportGeometry(value, {QSizeF(900, 600), {0, 221}});
    EXPECT_EQ(value, (MainWindowViewportGeometry{QSizeF(900, 600), {0, 221}}));
}

}  // namespace
}  // namespace tarvello
