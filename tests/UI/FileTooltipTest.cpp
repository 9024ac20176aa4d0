/*
 * Checks when a file tooltip asks its provider for text, which of several nested tips is shown,
 * and that the tip leaves clicks and empty widgets alone. The tests share a window with an outer
 * row and an inner row inside it. They attach tips to these and send tooltip events through hover,
 * which hands back the text on display, or an empty string when no tip is visible.
 */
#include <memory>

#include <QtGui/QHelpEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QToolTip>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

#include "Tarvello/App/Primitives/FileTooltip.h"
#include "UiFixture.h"

namespace tarvello {
namespace {

// Counts the clicks that reach it, to show the tip takes none.
class Row : public QWidget {
public:
    using QWidget::QWidget;
    int presses = 0;

protected:
    // The base handler is not called, so the press stays accepted and does not go on to a parent
    // Row, which would count it too.
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class FileTooltipTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application must exist before the first widget is made.
        testing::uiApplication();
        window = std::make_unique<QWidget>();
        window->resize(400, 200);
        outer = new Row(window.get());
        outer->setGeometry(10, 10, 300, 60);
        inner = new Row(outer);
        inner->setGeometry(5, 5, 100, 30);
        window->show();
    }
    // The tip belongs to the whole application, not to the window, so one left showing could be
    // read by the next test.
    void TearDown() override { QToolTip::hideText(); }

    // Asks `target` for its tip as the platform does on hover; returns the shown text.
    static QString hover(QWidget* target, QPoint at = {2, 2}) {
        // The platform's tip fades out on a timer; take it down at once.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == QStringLiteral("qtooltip_label")) top->hide();
        QHelpEvent event(QEvent::ToolTip, at, target->mapToGlobal(at));
        // Sent directly and handled before the call returns, so the tip can be read on the next
        // line without waiting.
        QApplication::sendEvent(target, &event);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }

    std::unique_ptr<QWidget> window;
    Row* outer = nullptr;
    Row* inner = nullptr;
};

TEST_F(FileTooltipTest, TextIsAskedForWhenTheTipShowsAndTheHintKeepsTheLastEvaluation) {
    QString name = QStringLiteral("~/Mixes/Spot A.wav");
    int asked = 0;
    auto* tip = FileTooltip::attach(outer, [&] {
        ++asked;
        return name;
    });
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(outer->accessibleDescription(), name);
    // Attaching may ask the provider too, as it fills the description, so the checks below count
    // from here.
    const int askedAtAttach = asked;

    EXPECT_EQ(hover(outer), name);
    name = QStringLiteral("~/Mixes/Spot Ü.wav");
    EXPECT_EQ(hover(outer), name) << "no update of the widget between the two hovers";
    EXPECT_EQ(asked, askedAtAttach + 2);
    // Hovering asked for the new name twice, yet the description keeps the one from attaching
    // until refreshHint is called.
    EXPECT_EQ(outer->accessibleDescription(), QStringLiteral("~/Mixes/Spot A.wav"));
    tip->refreshHint();
    EXPECT_EQ(outer->accessibleDescription(), name);

    const int askedBefore = asked;
    tip->setProvider([] { return QStringLiteral("/other"); });
    EXPECT_EQ(asked, askedBefore) << "a new provider is not asked until shown";
    EXPECT_EQ(hover(outer), QStringLiteral("/other"));
}

TEST_F(FileTooltipTest, OnlyTheOutermostOfANestedSetShowsItsTip) {
    // Inner first, then the outer one: the inner tip defers from then on.
    ASSERT_NE(FileTooltip::attach(inner, [] { return QStringLiteral("inner"); }), nullptr);
    EXPECT_EQ(hover(inner), QStringLiteral("inner"));
    ASSERT_NE(FileTooltip::attach(outer, [] { return QStringLiteral("outer"); }), nullptr);
    // The event goes to the inner row, which still has its own tip, but the outer row's text is
    // what shows.
    EXPECT_EQ(hover(inner), QStringLiteral("outer"));

    // A widget made inside a covered one gets neither tip nor hint.
    auto* innermost = new Row(inner);
    innermost->setGeometry(0, 0, 20, 20);
    innermost->show();
    EXPECT_EQ(FileTooltip::attach(innermost, [] { return QStringLiteral("innermost"); }), nullptr);
    EXPECT_TRUE(innermost->accessibleDescription().isEmpty());
    EXPECT_EQ(hover(innermost), QStringLiteral("outer"));
    EXPECT_EQ(FileTooltip::attach(outer, [] { return QStringLiteral("again"); }), nullptr) << "one tip a widget";
}

TEST_F(FileTooltipTest, ClicksReachTheContentAndEmptyWidgetsOrTextsShowNoTip) {
    FileTooltip::attach(outer, [] { return QStringLiteral("tip"); });
    // The inner row ends at x = 105, so (200, 30) lies on the outer row alone.
    QTest::mouseClick(outer, Qt::LeftButton, {}, QPoint(200, 30));
    EXPECT_EQ(outer->presses, 1);

    auto* empty = new Row(window.get());
    empty->setGeometry(0, 150, 0, 0);
    empty->show();
    FileTooltip::attach(empty, [] { return QStringLiteral("later"); });
    // The default point (2, 2) would lie outside a widget of size zero, so the corner is used.
    EXPECT_TRUE(hover(empty, {0, 0}).isEmpty());
    empty->resize(50, 20);
    EXPECT_EQ(hover(empty), QStringLiteral("later")) << "once it has a positive size";

    auto* blank = new Row(window.get());
    blank->setGeometry(320, 10, 50, 20);
    blank->show();
    FileTooltip::attach(blank, [] { return QString(); });
    EXPECT_TRUE(hover(blank).isEmpty());
}

}  // namespace
}  // namespace tarvello
