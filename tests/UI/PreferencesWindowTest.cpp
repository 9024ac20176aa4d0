#include <gtest/gtest.h>

#include <chrono>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtTest/QTest>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/PlumageField.h"
#include "Tarvello/App/Geometry/AuxiliaryWindowFrame.h"
#include "Tarvello/App/Preferences/PreferencesView.h"
#include "UI/PreferencesFixture.h"
#include "UI/ReferenceImages.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

void settlePreferences(std::chrono::milliseconds time = 20ms) { testing::spinUntil([] { return false; }, time); }

// A pane that reports a height only when told, never by measuring itself.
class StubPane : public PreferencePane {
public:
    explicit StubPane(PreferencesEnvironment environment) : PreferencePane(std::move(environment)) {}
    void report(std::optional<int> height) {
        if (onHeightChanged) onHeightChanged(height);
    }

protected:
    bool event(QEvent* event) override {
        switch (event->type()) {
            case QEvent::LayoutRequest:
            case QEvent::Resize:
            case QEvent::Show:
                return QWidget::event(event);
            default:
                return PreferencePane::event(event);
        }
    }
};

struct PreferencesWindowTest : testing::PreferencesFixture {
    std::unique_ptr<PreferencesView> makeView(bool stubbed) {
        auto view = std::make_unique<PreferencesView>(environment());
        if (stubbed) {
            view->makePane = [this](PrefsTab, const PreferencesEnvironment& env) {
                auto* pane = new StubPane(env);
                lastStub = pane;
                return pane;
            };
            // The pane made in the constructor is replaced at once by a stub.
            view->select(PrefsTab::display);
            view->select(PrefsTab::general);
        }
        view->setReduceMotion(true);
        return view;
    }
    int panesAlive(const PreferencesView& view) {
        testing::flushDeletes();
        return static_cast<int>(view.findChildren<PreferencePane*>().size());
    }
    QPointer<StubPane> lastStub;
};

TEST_F(PreferencesWindowTest, NineTabsAndOnlyTheSelectedPaneExists) {
    auto view = makeView(false);
    ASSERT_EQ(view->tabBar()->count(), 9);
    const char* labels[] = {"prefs.tab.general", "prefs.tab.display", "prefs.tab.checks",
                            "prefs.tab.automation", "prefs.tab.routing", "prefs.tab.saving",
                            "prefs.tab.tags", "prefs.tab.aaf", "prefs.tab.vadezi"};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(view->tabBar()->tabText(i), QString::fromStdString(localized(labels[i])));
    EXPECT_EQ(view->selection(), PrefsTab::general);
    EXPECT_EQ(view->width(), 620);
    view->show();
    settlePreferences();
    EXPECT_EQ(panesAlive(*view), 1);

    // Each visit builds the pane anew: its view state starts afresh.
    view->tabBar()->setCurrentIndex(3);
    EXPECT_EQ(view->selection(), PrefsTab::automation);
    QPointer<PreferencePane> first = view->currentPane();
    view->selectNeighbour(-1);
    EXPECT_EQ(view->selection(), PrefsTab::checks);
    view->selectNeighbour(1);
    EXPECT_NE(view->currentPane(), first.data());
    EXPECT_EQ(panesAlive(*view), 1);
    view->select(PrefsTab::cinema);
    view->selectNeighbour(1);
    EXPECT_EQ(view->selection(), PrefsTab::general) << "round the end";
    EXPECT_EQ(view->tabBar()->currentIndex(), 0);
}

// All nine tabs are in view in either language, with no scroll arrows; Escape closes the window.
TEST_F(PreferencesWindowTest, TheTabsFitTheWindowAndEscapeClosesIt) {
    for (const char* language : {"en", "de"}) {
        setLanguageOverride(language);
        auto view = makeView(false);
        view->show();
        settlePreferences();
        QTabBar* tabs = view->tabBar();
        EXPECT_EQ(view->width(), PreferencesView::paneWidth);
        EXPECT_GE(tabs->width(), tabs->sizeHint().width()) << language;
        const QRect inView(tabs->mapTo(view.get(), QPoint()), tabs->size());
        EXPECT_TRUE(view->rect().contains(inView)) << language;
        for (int i = 0; i < tabs->count(); ++i)
            EXPECT_TRUE(tabs->rect().contains(tabs->tabRect(i))) << language << " tab " << i;
        for (QWidget* arrow : tabs->findChildren<QToolButton*>()) EXPECT_FALSE(arrow->isVisible()) << language;

        ASSERT_TRUE(testing::becomesActive(view.get()));
        QTest::keyClick(view.get(), Qt::Key_Escape);
        EXPECT_FALSE(view->isVisible()) << language;
    }
}

TEST_F(PreferencesWindowTest, WindowTakesTheDefaultThenTheMeasuredHeightAndKeepsItPerTab) {
    auto view = makeView(true);
    EXPECT_EQ(view->frameHeight(), 530);
    EXPECT_EQ(view->shownFrameHeight(), 530);
    const int chrome = view->height() - 530;
    EXPECT_GT(chrome, 0) << "the tab bar sits above the pane";

    lastStub->report(std::nullopt);
    EXPECT_TRUE(view->measuredHeights().empty()) << "an empty report changes nothing";
    lastStub->report(410);
    EXPECT_EQ(view->frameHeight(), 410);
    EXPECT_EQ(view->height(), chrome + 410);

    view->select(PrefsTab::routing);
    EXPECT_EQ(view->frameHeight(), 710) << "first visit: the default";
    lastStub->report(640);
    view->select(PrefsTab::general);
    EXPECT_EQ(view->frameHeight(), 410) << "a revisited tab opens at its last measurement";
    EXPECT_EQ(view->measuredHeights().size(), 2u);
}

TEST_F(PreferencesWindowTest, ResizingAnimatesUnlessMotionIsReduced) {
    auto view = makeView(true);
    view->setReduceMotion(false);
    view->show();
    settlePreferences();
    const int chrome = view->height() - view->shownFrameHeight();
    view->select(PrefsTab::routing);
    EXPECT_EQ(view->frameHeight(), 710);
    EXPECT_LT(view->shownFrameHeight(), 710) << "on its way";
    ASSERT_TRUE(testing::spinUntil([&] { return view->shownFrameHeight() == 710; }, 3s));
    EXPECT_EQ(view->height(), chrome + 710);
}

TEST_F(PreferencesWindowTest, ScrollingPaneStaysOnTheScreen) {
    auto view = makeView(true);
    view->select(PrefsTab::aaf);
    lastStub->report(1400);
    EXPECT_EQ(view->frameHeight(), 1400) << "before the window is known, the full height";
    view->show();
    settlePreferences();
    QScreen* screen = view->windowHandle()->screen();
    const QRect usable = screen->availableGeometry();
    view->move(usable.left() + 100, usable.top() + 200);
    view->updateAvailablePaneHeight();
    settlePreferences();
    ASSERT_TRUE(view->availablePaneHeight());
    const QRect outer = view->frameGeometry();
    EXPECT_LE(outer.bottom(), usable.bottom() + 1) << "outer " << outer.bottom() << " usable " << usable.bottom();
    EXPECT_LT(view->frameHeight(), 1400);
    EXPECT_TRUE(view->currentPane()->parentWidget() && dynamic_cast<QScrollArea*>(view->currentPane()->parentWidget()->parentWidget()))
        << "the AAF pane scrolls";

    // Other tabs are not limited.
    view->select(PrefsTab::routing);
    lastStub->report(1300);
    EXPECT_EQ(view->frameHeight(), 1300);
}

// A settings window that opens low, or grows below the screen's bottom, is
// lifted until its whole frame, title bar included, is on the usable area.
TEST_F(PreferencesWindowTest, TheWholeFrameStaysOnTheScreen) {
    auto view = makeView(true);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect usable = screen->availableGeometry();
    view->move(usable.left() + 100, usable.bottom() - 200);
    view->show();
    settlePreferences();
    const auto frame = [&] { return windowFrame(view.get()); };
    const QMargins margins = expectedFrameMargins(view.get());
    EXPECT_FALSE(margins.isNull()) << "the screen's windows are framed";
    EXPECT_EQ(frame().bottom(), QRectF(usable).bottom()) << "lifted just enough";
    EXPECT_EQ(frame().left(), usable.left() + 100);

    // A taller tab lifts it again; a pane taller than the screen keeps the top on it.
    view->select(PrefsTab::routing);
    lastStub->report(usable.height() - 100);
    settlePreferences();
    EXPECT_LE(frame().bottom(), QRectF(usable).bottom());
    EXPECT_GE(frame().top(), usable.top());
    lastStub->report(usable.height() + 300);
    settlePreferences();
    EXPECT_EQ(frame().top(), usable.top());

    // A window not yet framed counts with the decoration seen before.
    QWidget fresh;
    EXPECT_EQ(expectedFrameMargins(&fresh), margins);
    EXPECT_EQ(windowFrame(&fresh), QRectF(fresh.geometry().marginsAdded(margins)));
    QWidget frameless(nullptr, Qt::FramelessWindowHint);
    EXPECT_TRUE(expectedFrameMargins(&frameless).isNull());
    QWidget popup(nullptr, Qt::Popup);
    EXPECT_TRUE(expectedFrameMargins(&popup).isNull());
}

// Every pane, in both appearances and both languages, against its reference.
TEST_F(PreferencesWindowTest, EveryPaneMatchesItsReferences) {
    for (const char* language : {"en", "de"}) {
        setLanguageOverride(language);
        for (PrefsTab tab : PrefsTabs::all()) {
            for (auto [appearance, shade] : {std::pair{Appearance::light, "light"}, std::pair{Appearance::dark, "dark"}}) {
                QWidget host;
                setAppearance(&host, appearance);
                auto* stack = new QVBoxLayout(&host);
                stack->setContentsMargins(0, 0, 0, 0);
                PreferencePane* pane = PreferencesView::makeStandardPane(tab, environment());
                stack->addWidget(pane);
                host.setFixedWidth(PreferencesView::paneWidth);
                for (PlumageField* field : host.findChildren<PlumageField*>()) field->setReduceMotion(true);
                const std::string name = std::string("prefs-") + std::string(PrefsTabs::rawValue(tab)) + "-" + shade + "-" + language;
                testing::expectMatchesReference(testing::renderForReference(host), name);
            }
        }
    }
}

}  // namespace
}  // namespace tarvello
