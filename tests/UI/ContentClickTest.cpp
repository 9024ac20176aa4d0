/*
 * Clicking into a content view shown in a main window must ask for an empty search to collapse,
 * while the control under the pointer still receives its click. The test counts the shared
 * collapse signal and the clicks of an inner button side by side, then changes the search query in
 * the state to see when the signal stays out. An expected signal is awaited by spinning until the
 * count is reached; an absent one is checked after a fixed pause.
 */
#include <chrono>

#include <QtTest/QTest>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include "Tarvello/App/MainView/ContentView.h"
#include "Tarvello/App/MainWindow/MainWindowShortcuts.h"
#include "UI/MainWindowFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

class ContentClickTest : public testing::MainWindowFixture {};

TEST_F(ContentClickTest, AClickIntoTheContentCollapsesAnEmptySearchAndInnerControlsStillGetTheirClicks) {
    auto* content = new ContentView(*state_, ActionBarView::Operations{});
    auto* inner = new QPushButton(QStringLiteral("inner"), content->workspaceColumn());
    inner->setGeometry(10, 10, 80, 24);
    inner->show();
    int innerClicks = 0;
    QObject::connect(inner, &QPushButton::clicked, [&] { ++innerClicks; });
    open(nullptr, content);
    ASSERT_TRUE(testing::becomesActive(window_));

    int collapses = 0;
    QWidget* collapsedFor = nullptr;
    const auto connection = QObject::connect(&MainWindowMessages::shared(), &MainWindowMessages::collapseEmptySearch,
                                             [&](QWidget* window) {
                                                 ++collapses;
                                                 collapsedFor = window;
                                             });

    QTest::mouseClick(inner, Qt::LeftButton);
    EXPECT_EQ(innerClicks, 1) << "the click is watched, not taken";
    EXPECT_TRUE(testing::spinUntil([&] { return collapses == 1; }, 5s));
    EXPECT_EQ(collapsedFor, window_.data());

    // A click on the content itself, and one whose release travels up through parents, each count once.
    QTest::mouseClick(content->workspaceColumn(), Qt::LeftButton, {}, QPoint(300, 300));
    EXPECT_TRUE(testing::spinUntil([&] { return collapses == 2; }, 5s));
    // The predicate never holds, so this waits out the full 50 ms; a second signal for the same
    // click would show as 3.
    testing::spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(collapses, 2);

    // With text in the search, nothing collapses; blanks alone count as empty.
    state_->dropZoneSearchQuery.set(QStringLiteral(" Take 3 "));
    const int before = collapses;
    QTest::mouseClick(inner, Qt::LeftButton);
    testing::spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(collapses, before);
    EXPECT_EQ(innerClicks, 2);

    state_->dropZoneSearchQuery.set(QStringLiteral(" \n"));
    testing::spinUntil([] { return false; }, 50ms);
    // Read after the query change has had time to settle, so the checks below measure the clicks
    // alone.
    const int afterBlank = collapses;
    QTest::mouseClick(inner, Qt::RightButton);
    testing::spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(collapses, afterBlank) << "only the primary button is a tap";
    QTest::mouseClick(inner, Qt::LeftButton);
    EXPECT_TRUE(testing::spinUntil([&] { return collapses == afterBlank + 1; }, 5s));
    // The lambda holds references to locals while the sender is shared, so the connection has to
    // end before they go out of scope.
    QObject::disconnect(connection);
}

}  // namespace
}  // namespace tarvello
